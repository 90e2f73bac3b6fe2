// End-to-end tests of what pondrelc must do alike on every system it is built for: the bytes it
// writes (the same setup file and block from the Linux and the Windows program), and file names
// beyond ASCII, in scripts and on the command line.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compress/utf8_path.h"
#include "inputs.h"
#include "process.h"
#include "tests/support/platform.h"
#include "tests/support/setup_bytes.h"

namespace pondrel::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kPondrelc = PONDRELC_PATH;

std::uint64_t Fnv1a64(const Bytes& bytes) {
    std::uint64_t hash = 0xCBF29CE484222325u;
    for (const std::uint8_t b : bytes) hash = (hash ^ b) * 0x100000001B3u;
    return hash;
}

// --- the bytes written ------------------------------------------------------------------------

// One script with every kind of entry (c:\ and ~\ names, all five shortcut kinds, RUN now and at
// the end, NEVER, HAS, a question), over inputs that give stored and coded blocks, one of them
// larger than the coder's window. The digests were taken from the Linux build; the Windows build
// must write the very same bytes. They change only with the setup file format or the coder.
const char kGoldenScript[] =
    "EXE=golden.exe\r\n"
    "QUESTION=Install the golden demo?\r\n"
    "INPUT=readme.txt\r\n"
    "RUN=end\r\n"
    "SHORTCUT=desktop=Golden Readme\r\n"
    "OUTPUT=c:\\program files\\golden\\readme.txt\r\n"
    "INPUT=text.txt\r\n"
    "SHORTCUT=startmenu=Golden\\Text\r\n"
    "SHORTCUT=programs=Golden Text\r\n"
    "SHORTCUT=startup=Golden Start\r\n"
    "SHORTCUT=sendto=Golden Send\r\n"
    "NEVER\r\n"
    "OUTPUT=text.txt\r\n"
    "INPUT=random.bin\r\n"
    "HAS=Replace the data?\r\n"
    "OUTPUT=data\\random.bin\r\n"
    "INPUT=zeros.bin\r\n"
    "RUN=now\r\n"
    "OUTPUT=~\\zeros.bin\r\n"
    "INPUT=empty\r\n"
    "OUTPUT=empty\r\n"
    "INPUT=mixed.bin\r\n"
    "OUTPUT=mixed.bin\r\n";

TEST(Golden, SetupFileAndBlockBytesAreTheSameOnEverySystem) {
    TempDir dir;
    Bytes header(300);
    for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(i * 7);
    WriteFile(dir / "stub.hdr", header);
    WriteFile(dir / "golden.prj", B(kGoldenScript));
    WriteFile(dir / "readme.txt", Text(2'000, 1));
    WriteFile(dir / "text.txt", Text(400'000, 2));
    WriteFile(dir / "random.bin", Random(60'000, 3));
    WriteFile(dir / "zeros.bin", Bytes(300'000, 0));
    WriteFile(dir / "empty", {});
    const Bytes mixed =
        Concat({Text(700'000, 4), Random(100'000, 5), Bytes(50'000, ' '), Text(300'000, 6)});
    WriteFile(dir / "mixed.bin", mixed);

    const RunResult build =
        RunIn(dir.Path(), kPondrelc, {"build", "--header", "stub.hdr", "golden.prj"});
    ASSERT_EQ(build.status, 0) << build.err;
    const Bytes setup = ReadFile(dir / "golden.exe");
    EXPECT_EQ(setup.size(), 429'415u);
    EXPECT_EQ(Fnv1a64(setup), 0x8015A67A5D4254E2u);
    // Without its digest table (244 bytes for six entries) the file is byte for byte what a
    // builder without digest tables wrote: the data and the trailer's layout are unchanged.
    const Bytes without = test::WithoutDigestTable(setup);
    EXPECT_EQ(without.size(), 429'171u);
    EXPECT_EQ(Fnv1a64(without), 0x7AE4BE082025F86Cu);

    const RunResult compress =
        e2e::Run(kPondrelc, {"compress", dir / "mixed.bin", dir / "mixed.blk"});
    ASSERT_EQ(compress.status, 0) << compress.err;
    const Bytes block = ReadFile(dir / "mixed.blk");
    EXPECT_EQ(block.size(), 291'438u);
    EXPECT_EQ(Fnv1a64(block), 0xE733B345E8562C95u);
}

// --- names beyond ASCII -----------------------------------------------------------------------

void WriteAt(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out) << "cannot write " << Utf8FromPath(path);
}

Bytes ReadAt(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The script, its inputs, the setup file, the project file named on the command line and the
// folder extract writes into all have names beyond ASCII (UTF-8 in the script and in arguments).
TEST(Names, BeyondAsciiInTheScriptAndOnTheCommandLine) {
    TempDir dir;
    const std::string input =
        "donn\xC3\xA9"
        "es/caf\xC3\xA9 \xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC.txt";
    const std::string output =
        "c:\\Programme\\Gr\xC3\xB6\xC3\x9F"
        "e\\\xCE\xB1\xCE\xB2.txt";
    const std::string setup = "install\xC3\xA9.bin";
    const std::string project = "projet \xC3\xA9t\xC3\xA9.prj";
    const std::string folder = "sortie \xC3\xBC";
    const Bytes contents = Text(5'000, 21);
    fs::create_directory(fs::path(dir.Path()) / PathFromUtf8("donn\xC3\xA9"
                                                             "es"));
    WriteAt(fs::path(dir.Path()) / PathFromUtf8(input), contents);
    WriteAt(fs::path(dir.Path()) / "stub.hdr", B("PSTUB"));
    WriteAt(fs::path(dir.Path()) / PathFromUtf8(project),
            B("EXE=" + setup + "\nINPUT=" + input + "\nOUTPUT=" + output + "\n"));
    const auto pondrelc = [&](const std::vector<std::string>& args) {
        return RunIn(dir.Path(), kPondrelc, args);
    };

    const RunResult build = pondrelc({"build", "--header", "stub.hdr", project});
    ASSERT_EQ(build.status, 0) << build.err;
    EXPECT_NE(build.out.find("Creating setup file: " + setup + "\n"), std::string::npos)
        << build.out;
    EXPECT_NE(build.out.find("Processing file: " + input + "\n"), std::string::npos) << build.out;
    EXPECT_TRUE(fs::is_regular_file(fs::path(dir.Path()) / PathFromUtf8(setup)));

    const RunResult list = pondrelc({"list", setup});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("  " + output + "\n"), std::string::npos) << list.out;
    const RunResult check = pondrelc({"check", setup});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, setup + ": 1 entry, every block sound\n");

    const RunResult extract = pondrelc({"extract", setup, folder});
    EXPECT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(ReadAt(fs::path(dir.Path()) / PathFromUtf8(folder + "/Programme/Gr\xC3\xB6\xC3\x9F"
                                                                  "e/"
                                                                  "\xCE\xB1\xCE\xB2.txt")),
              contents);
}

#ifdef _WIN32
// The manifest of pondrelc.exe: no elevation asked for, and UTF-8 as its ANSI code page.
TEST(WindowsProgram, CarriesItsManifest) {
    const Bytes program = ReadFile(kPondrelc);
    const std::string text(program.begin(), program.end());
    EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(text.find(">UTF-8</activeCodePage>"), std::string::npos);
}
#endif

}  // namespace
}  // namespace pondrel::e2e
