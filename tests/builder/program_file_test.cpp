// Tests of the stub lookup: beside the program first, then the stub folder of an installed tree,
// else the place beside the program (which a message then names).

#include "builder/program_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "builder/script.h"
#include "tests/support/temp_dir.h"

namespace pondrel {
namespace {

namespace fs = std::filesystem;

TEST(FindStubTest, BesideFirstThenInstalledFolder) {
    struct Case {
        const char* what;
        bool beside;     // a stub beside the program
        bool installed;  // a stub in the installed stub folder
        bool found_beside;
    };
    const Case cases[] = {
        {"beside only", true, false, true},
        {"installed only", false, true, false},
        {"both", true, true, true},
        {"neither", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path bin = fs::path(dir.Path()) / "bin";
        const fs::path stubs = (bin / PONDREL_STUB_FOLDER).lexically_normal();
        fs::create_directories(bin);
        fs::create_directories(stubs);
        if (c.beside) std::ofstream(bin / kHeaderFileName) << "beside";
        if (c.installed) std::ofstream(stubs / kHeaderFileName) << "installed";
        const fs::path expected = c.found_beside ? bin / kHeaderFileName : stubs / kHeaderFileName;
        EXPECT_EQ(fs::path(FindStub(bin.string(), kHeaderFileName)), expected);
        // The program folder as the window holds it, ending in "/".
        EXPECT_EQ(fs::path(FindStub(bin.string() + "/", kHeaderFileName)).lexically_normal(),
                  expected);
    }
}

TEST(FindStubTest, OnlyFilesCountAndOtherNamesAreLookedUpAlike) {
    test::TempDir dir;
    const fs::path bin = fs::path(dir.Path()) / "usr" / "bin";
    const fs::path stubs = InstalledStubFolder(bin.string());
    fs::create_directories(stubs);
    fs::create_directories(bin / "Pondrel.hdr");  // a folder in the stub's place beside
    std::ofstream(stubs / "Pondrel.hdr") << "installed";
    std::ofstream(stubs / "Pondrel-windows.hdr") << "windows";
    EXPECT_EQ(fs::path(FindStub(bin.string(), "Pondrel.hdr")), stubs / "Pondrel.hdr");
    EXPECT_EQ(fs::path(FindStub(bin.string(), "Pondrel-windows.hdr")),
              stubs / "Pondrel-windows.hdr");
    EXPECT_EQ(fs::path(FindStub(bin.string(), "other.hdr")), bin / "other.hdr");
    // No program folder known: only the name itself, never a guess relative to the current folder.
    EXPECT_EQ(FindStub("", "Pondrel.hdr"), "Pondrel.hdr");
}

TEST(StubNameForTest, ExeInAnyCaseMeansTheWindowsStub) {
    struct Case {
        const char* setup_file;
        const char* stub;
    };
    const Case cases[] = {
        {"setup.exe", "Pondrel-windows.hdr"},
        {"out/Demo-Setup.EXE", "Pondrel-windows.hdr"},
        {"c:\\x\\s.ExE", "Pondrel-windows.hdr"},
        {".exe", "Pondrel-windows.hdr"},
        {"setup", "Pondrel.hdr"},
        {"setup.bin", "Pondrel.hdr"},
        {"setup.exe.bak", "Pondrel.hdr"},
        {"setupexe", "Pondrel.hdr"},
        {"exe", "Pondrel.hdr"},
        {"", "Pondrel.hdr"},
    };
    for (const Case& c : cases) EXPECT_EQ(StubNameFor(c.setup_file), c.stub) << c.setup_file;
}

}  // namespace
}  // namespace pondrel
