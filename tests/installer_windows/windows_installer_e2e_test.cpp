// End-to-end tests of the Windows installer stub under Wine: setup files built by the real
// pondrelc.exe over the real stub (Pondrel-windows.hdr), run as programs in temporary folders.
// Message boxes cannot be answered here: the question is answered by --yes or /S, and /S keeps
// what a HAS prompt would ask about.

#include <windows.h>

#include <gtest/gtest.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "compress/utf8_path.h"
#include "stub.h"
#include "tests/e2e/inputs.h"
#include "tests/e2e/process.h"
#include "tests/support/setup_bytes.h"

namespace pondrel::e2e {
namespace {

namespace fs = std::filesystem;

// Runs setup programs as child processes and compares exit status, console text, files, registry
// entries and .lnk files with what their scripts ask for. A test puts inputs into a Project,
// receives the path of setup.exe from a build and starts it in a temporary folder, mostly with
// --root so that the results stay below that folder. The expected statuses are 0 for done, 1 for a
// refused name or place, 2 for bad options, 3 for a damaged file and 4 for a failed rename. Tests
// that install without a root can reach the user's own shell folders and registry, so they create
// the cleanup objects before the install, and the destructors tidy up even when an assertion ends
// the test early.
const std::string kPondrelc = PONDRELC_PATH;
const std::string kStub = PONDREL_WINDOWS_STUB_PATH;

// The bytes are taken over unchanged, so a CR LF in a log stays part of the comparison.
std::string S(const Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Script lines, each ended by CR LF as a project file's are.
std::string Script(const std::vector<std::string>& lines) {
    // The output name is fixed here because Project::Setup() expects the build to leave setup.exe.
    // With the one line "INPUT=a" the result is "EXE=setup.exe\r\nINPUT=a\r\n".
    std::string text = "EXE=setup.exe\r\n";
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// A file's bytes, by a path that may hold any name (the test program's code page is not UTF-8).
Bytes Read(const fs::path& path) {
    // The stream is opened by the path itself, not by a narrow string made from it, so a name such
    // as café needs no conversion through the code page.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // The name goes into the message as UTF-8 bytes, whatever the code page is.
        const std::u8string name = path.u8string();
        throw std::runtime_error("cannot open " + std::string(name.begin(), name.end()));
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file below `root`, relative to it, sorted ('/' between parts).
std::vector<std::string> Files(const fs::path& root) {
    // A root that does not exist gives an empty list instead of an exception, so tests can use
    // this to show that nothing was written. Folders are not listed: a test that must notice an
    // empty folder left behind checks it with fs::exists or uses Left().
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (it->is_regular_file())
            files.push_back(it->path().lexically_relative(root).generic_string());
    // The order in which a folder is walked is unspecified, and callers compare the list with a
    // fixed one.
    std::sort(files.begin(), files.end());
    return files;
}

// A project folder: inputs, a script, and the setup program built from them.
class Project {
  public:
    // The name is also what an INPUT line gives, since pondrelc runs in this folder.
    void Add(const std::string& name, const Bytes& bytes) { WriteFile(dir_ / name, bytes); }

    // Builds setup.exe over the Windows stub; returns its path.
    std::string Build(const std::string& script) { return BuildOver(kStub, script); }

    // Builds setup.exe as a builder that knows no stub rules would: over a copy of the stub that
    // pondrelc cannot tell as one (its "MZ" changed), which then gets its "MZ" back. The stub's
    // own refusals are tested on names that pondrelc refuses too.
    std::string BuildUnchecked(const std::string& script) {
        // One changed byte is enough for pondrelc to treat the header as unknown, so it applies no
        // Windows name rules and the build succeeds with names it would otherwise refuse.
        Bytes header = ReadFile(kStub);
        header[0] = 'X';
        WriteFile(dir_ / "unknown.hdr", header);
        const std::string setup = BuildOver(dir_ / "unknown.hdr", script);
        // The setup file begins with the header's bytes, so offset 0 is the byte that was changed.
        // With 'M' back in place Windows can load the file as a program again.
        Bytes bytes = ReadFile(setup);
        bytes[0] = 'M';
        WriteFile(setup, bytes);
        return setup;
    }
    // All builds of a project share this path: a path kept from an earlier build names whatever
    // was built last.
    std::string Setup() const { return dir_ / "setup.exe"; }

    std::string BuildOver(const std::string& header, const std::string& script) {
        const RunResult r = RunBuild(header, script);
        // A function that returns a value cannot use ASSERT, so a failed build is recorded here
        // and the test goes on with the path of a setup program that may not exist.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return Setup();
    }
    // pondrelc build of `script` over `header`, whatever it says.
    RunResult RunBuild(const std::string& header, const std::string& script) {
        // The setup program of the previous build goes first. Otherwise a refused build would
        // leave the old one in place, and a test that builds several times in one project could
        // run it by mistake. That no such file exists yet is no error.
        std::error_code ec;
        fs::remove(Setup(), ec);
        WriteFile(dir_ / "setup.prj", B(script));
        return RunIn(dir_.Path(), kPondrelc, {"build", "--header", header, "setup.prj"});
    }
    const TempDir& Dir() const { return dir_; }

  private:
    // The setup program lies in this folder, so the Project has to outlive each run of it; Built
    // keeps its project as a member for that reason.
    TempDir dir_;
};

// Counts line ends, not lines: "a\n" gives 1 and "a" gives 0. A test that expects one line of
// error text therefore also requires that the line is ended.
int LineCount(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The registration of a setup installed without a root, read back from the registry.
struct Registration {
    // The name of the subkey below kUninstall, not a full registry path; ~RegistrationsRemoved
    // puts the two together.
    std::wstring key;
    // A value that is missing or is not text is held as an empty string, so at() finds all four
    // names that RegistrationsAt reads.
    std::map<std::wstring, std::wstring> values;
};

// Asks for the size first and then reads into a buffer of that size. A missing value, a value of
// another type or a failed read gives an empty string, which callers cannot tell from a value that
// is empty.
std::wstring RegistryText(HKEY key, const wchar_t* name) {
    DWORD bytes = 0;
    if (::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS)
        return {};
    // The size is in bytes and counts the ending null: "setup" takes 12 bytes, which makes 6
    // characters here.
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, text.data(), &bytes) !=
        ERROR_SUCCESS)
        return {};
    // Cuts the ending null off. With it the string would be one character longer than the literal
    // it is compared with, and unequal to it.
    text.resize(wcslen(text.c_str()));
    return text;
}

// Relative to HKEY_CURRENT_USER, where a user may write without being an administrator. Opening
// and deleting both start from this path.
constexpr wchar_t kUninstall[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The Pondrel registrations whose install location is `location`.
std::vector<Registration> RegistrationsAt(const fs::path& location) {
    // Walks the subkeys by index and collects copies, so the result stays valid after the keys are
    // closed. Without the Uninstall key the list is empty, which the tests read as not registered.
    std::vector<Registration> found;
    HKEY all = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kUninstall, 0, KEY_READ, &all) != ERROR_SUCCESS)
        return found;
    // Room for the longest name a registry key can have, 255 characters, and its ending null.
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        // The call takes the buffer's size in this variable and returns the name's length in it.
        // Without setting it again, a short name would leave too little room for a longer one
        // after it.
        DWORD length = 256;
        if (::RegEnumKeyExW(all, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        // The prefix has 8 characters, the dot included. Entries of other programs are passed over
        // before their keys are opened.
        if (std::wstring_view(name).substr(0, 8) != L"Pondrel.") continue;
        HKEY key = nullptr;
        if (::RegOpenKeyExW(all, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        Registration r{name, {}};
        for (const wchar_t* value :
             {L"DisplayName", L"UninstallString", L"QuietUninstallString", L"InstallLocation"})
            r.values[value] = RegistryText(key, value);
        ::RegCloseKey(key);
        // Compared as paths, part by part: '/' and '\\' count as the same separator, but a
        // difference in upper and lower case makes the paths unequal.
        if (fs::path(r.values[L"InstallLocation"]) == location) found.push_back(r);
    }
    ::RegCloseKey(all);
    return found;
}

// Removes what a failed test left registered below its folders.
class RegistrationsRemoved {
  public:
    // To be created before the install, so that the destructor also runs when an ASSERT leaves the
    // test early. After a test that has removed its registration it finds nothing to do.
    explicit RegistrationsRemoved(fs::path location) : location_(std::move(location)) {}
    ~RegistrationsRemoved() {
        // RegistrationsAt has finished its walk and closed its keys before the first deletion.
        // Deleting during the walk would shift the indexes and could skip a key.
        for (const Registration& r : RegistrationsAt(location_))
            ::RegDeleteKeyW(HKEY_CURRENT_USER, (std::wstring(kUninstall) + L"\\" + r.key).c_str());
    }
    RegistrationsRemoved(const RegistrationsRemoved&) = delete;
    RegistrationsRemoved& operator=(const RegistrationsRemoved&) = delete;

  private:
    fs::path location_;
};

// --- installing ---------------------------------------------------------------------------

// /S answers the setup's question with yes.
TEST(WindowsSetup, InstallsEveryFileBelowTheRootEqualToItsInput) {
    Project project;
    const Bytes text = Text(60'000, 1), random = Random(30'000, 2);
    project.Add("text.txt", text);
    project.Add("random.bin", random);
    // An input without bytes: there is nothing to write, yet the file has to appear at its place.
    project.Add("empty.txt", {});
    // The four outputs cover four ways to name a place: a drive with backslashes, a drive with
    // slashes, the user's profile by ~, and a name relative to the current folder.
    const std::string setup = project.Build(Script({
        "QUESTION=Install the demo?",
        "INPUT=text.txt",
        "OUTPUT=c:\\Program Files\\Demo\\text.txt",  //
        "INPUT=random.bin",
        "OUTPUT=C:/Program Files/Demo/bin/random.bin",
        "INPUT=empty.txt",
        "OUTPUT=~\\Documents\\empty.txt",  //
        "INPUT=text.txt",
        "OUTPUT=caf\xC3\xA9\\t.txt",
    }));
    // The current folder and the root are kept apart, so a file that escapes the root through the
    // relative name would show up in `work`.
    TempDir work;
    TempDir stage;
    // This folder does not exist yet; the installation has to make it.
    const fs::path root = fs::path(stage.Path()) / "root";
    const RunResult r = RunIn(work.Path(), setup, {"/S", "--root", root.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // One line for each of the four files and one for the summary.
    EXPECT_EQ(LineCount(r.out), 5) << r.out;
    EXPECT_NE(r.out.find("\n4 files installed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("caf\xC3\xA9\\t.txt (60000 bytes)"), std::string::npos)
        << "names reach the console as UTF-8: " << r.out;

    const winstub::Places places = winstub::Places::FromSystem();
    const fs::path demo = root / "Program Files" / "Demo";
    EXPECT_EQ(ReadFile((demo / "text.txt").string()), text);
    EXPECT_EQ(ReadFile((demo / "bin" / "random.bin").string()), random);
    EXPECT_EQ(
        ReadFile((root / PathFromUtf8(places.profile).relative_path() / "Documents" / "empty.txt")
                     .string()),
        Bytes{});
    // A relative name is first placed below the current folder and then moved below the root. From
    // C:\tmp\w the file becomes root\tmp\w\café\t.txt.
    const fs::path cafe = root / fs::path(work.Path()).relative_path() / fs::path(u8"caf\u00e9");
    EXPECT_EQ(Read(cafe / "t.txt"), text);
    EXPECT_EQ(Files(root).size(), 4u) << "no temporary left beside the files";
    EXPECT_TRUE(work.List().empty());
}

TEST(WindowsSetup, YesAnswersTheQuestionAndRelativeNamesGoBelowTheCurrentFolder) {
    Project project;
    project.Add("a.txt", B("alpha"));
    // Both entries have the same input, so this shows that one file results, under the spelling of
    // the first entry, but not whose bytes win.
    const std::string setup = project.Build(Script({
        "QUESTION=Install the demo?", "INPUT=a.txt", "OUTPUT=demo\\a.txt",  //
        "INPUT=a.txt", "OUTPUT=DEMO\\A.TXT",  // the same file to Windows: written in turn
    }));
    TempDir work;
    // There is no root here, so the files go directly below the current folder. The question is
    // answered by --yes, and --quiet leaves the output empty.
    const RunResult r = RunIn(work.Path(), setup, {"--yes", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Files(work.Path()), std::vector<std::string>{"demo/a.txt"})
        << "names of the current folder are not registered";
    EXPECT_EQ(S(ReadFile(work / "demo\\a.txt")), "alpha");
}

TEST(WindowsSetup, SilentKeepsWhatNeverAndHasProtectAndWritesTheRest) {
    Project project;
    project.Add("new.txt", B("new"));
    // The entries cover NEVER with an old file, HAS with an old file, NEVER with no file in the
    // way, and no condition with an old file. The first two are kept and the last two written,
    // which gives the "2 files installed, 2 kept" expected below.
    const std::string setup = project.Build(Script({
        "INPUT=new.txt",
        "NEVER=",
        "OUTPUT=c:\\app\\never.txt",  //
        "INPUT=new.txt",
        "HAS=Replace it?",
        "OUTPUT=c:\\app\\has.txt",  //
        "INPUT=new.txt",
        "NEVER=",
        "OUTPUT=c:\\app\\fresh.txt",  //
        "INPUT=new.txt",
        "OUTPUT=c:\\app\\always.txt",
    }));
    TempDir stage;
    // The root is the stage folder itself, so c:\app becomes app directly below it. fresh.txt is
    // left out of the old files on purpose: NEVER protects a file that exists and does not stop a
    // new one.
    const fs::path app = fs::path(stage.Path()) / "app";
    fs::create_directory(app);
    for (const char* name : {"never.txt", "has.txt", "always.txt"})
        WriteFile((app / name).string(), B("old"));
    const RunResult r = RunIn(stage.Path(), setup, {"/S", "--root", stage.Path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(S(ReadFile((app / "never.txt").string())), "old");
    EXPECT_EQ(S(ReadFile((app / "has.txt").string())), "old");
    EXPECT_EQ(S(ReadFile((app / "fresh.txt").string())), "new");
    EXPECT_EQ(S(ReadFile((app / "always.txt").string())), "new");
    // Kept files are told of on the error stream, one line for each, although the status is 0.
    EXPECT_EQ(LineCount(r.err), 2) << r.err;
    EXPECT_NE(r.err.find("never.txt: kept"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("has.txt: kept"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("2 files installed, 2 kept"), std::string::npos) << r.out;
}

// A damaged block found after the replace decisions refuses the run in its one line: the files
// it would have kept are not told of.
TEST(WindowsSetup, ARefusedInstallTellsOnlyWhy) {
    Project project;
    project.Add("new.txt", B("new"));
    // Random bytes do not shrink, so the block is stored as it is and can be found in the setup
    // program by searching for the input.
    const Bytes stored = Random(800, 16);
    project.Add("stored.bin", stored);
    const std::string setup = project.Build(Script({
        "INPUT=new.txt",
        "NEVER=",
        "OUTPUT=c:\\app\\never.txt",  //
        "INPUT=new.txt",
        "HAS=Replace it?",
        "OUTPUT=c:\\app\\has.txt",  //
        "INPUT=stored.bin",
        "OUTPUT=c:\\app\\stored.bin",
    }));
    Bytes bytes = ReadFile(setup);
    const auto at = std::search(bytes.begin(), bytes.end(), stored.begin(), stored.end());
    // If the block had been coded, the search would fail here instead of damaging some other
    // place. The flipped bit lies in the middle of the 800 bytes.
    ASSERT_NE(at, bytes.end());
    *(at + 400) ^= 0x01;
    WriteFile(setup, bytes);
    TempDir stage;
    const fs::path app = fs::path(stage.Path()) / "app";
    fs::create_directory(app);
    for (const char* name : {"never.txt", "has.txt"}) WriteFile((app / name).string(), B("old"));
    const RunResult r = RunIn(stage.Path(), setup, {"/S", "--root", stage.Path()});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    // The two old files would have given two "kept" lines in a good run; the one line here is the
    // refusal, which names stored.bin.
    EXPECT_EQ(LineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("stored.bin"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("kept"), std::string::npos) << r.err;
    // The old files are still there, with neither stored.bin nor a temporary beside them.
    EXPECT_EQ(Files(app), (std::vector<std::string>{"has.txt", "never.txt"}));
}

// A rename that fails part-way (the last target is open in a program that does not share its
// deletion, as a running program is) puts every file back as it was: the replaced ones with
// their old bytes, the new ones and the folders made for them gone, no temporary; for an
// installation and for --extract alike.
TEST(WindowsSetup, AFailedRenamePutsEveryOldFileBack) {
    Project project;
    project.Add("new.txt", B("new"));
    // The entry that fails stands last. Before it come a replaced file, a new file and a new file
    // in a new folder, so all three kinds have to be taken back when z.txt cannot be replaced.
    const std::string setup = project.Build(Script({
        "INPUT=new.txt",
        "OUTPUT=c:\\app\\a.txt",
        "INPUT=new.txt",
        "OUTPUT=c:\\app\\fresh.txt",
        "INPUT=new.txt",
        "OUTPUT=c:\\app\\made\\c.txt",
        "INPUT=new.txt",
        "OUTPUT=c:\\app\\z.txt",
    }));
    for (const bool extract : {false, true}) {
        SCOPED_TRACE(extract ? "--extract" : "install");
        TempDir stage;
        const fs::path app = fs::path(stage.Path()) / "app";
        fs::create_directory(app);
        WriteFile((app / "a.txt").string(), B("old a"));
        WriteFile((app / "z.txt").string(), B("old z"));
        const std::vector<std::string> before = Files(stage.Path());
        // Sharing for reading but not for deletion lets the installer open and read z.txt, while
        // renaming another file over it fails as long as this handle is open.
        const HANDLE held = ::CreateFileW((app / "z.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        // Both modes put c:\app\z.txt at the same place below the stage, so the same old files and
        // the same held file serve for both.
        const RunResult r = extract ? RunIn(stage.Path(), setup, {"--extract", stage.Path()})
                                    : RunIn(stage.Path(), setup, {"/S", "--root", stage.Path()});
        ::CloseHandle(held);
        EXPECT_EQ(r.status, 4) << r.out << r.err;
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("z.txt: cannot replace: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("; every file put back as it was"), std::string::npos) << r.err;
        // The list taken before the run covers new files and temporaries at once. It holds names
        // alone, so the old contents and the folder `made` are checked separately below.
        EXPECT_EQ(Files(stage.Path()), before);
        EXPECT_FALSE(fs::exists(app / "made"));
        EXPECT_EQ(S(ReadFile((app / "a.txt").string())), "old a");
        EXPECT_EQ(S(ReadFile((app / "z.txt").string())), "old z");
    }
}

// --- names Windows cannot keep --------------------------------------------------------------

struct BadNames {
    // When `shortcut` is set this name is a good one, so the shortcut is the one reason for the
    // refusal.
    const char* output;    // the second entry's output name
    const char* shortcut;  // or its shortcut line
    bool at_build = true;  // the build over the stub refuses it too
};

// In order: a device name, a colon inside a name, a dot at the end, a wildcard, a step up, a drive
// without a root folder, a network path, and a byte that is not valid UTF-8. \xE9 alone opens a
// sequence of three bytes, but a '.' or the end of the name follows it.
const BadNames kBadNames[] = {
    {"c:\\app\\nul.txt", nullptr},
    {"c:\\app\\a:b.txt", nullptr},
    {"c:\\app\\dot.", nullptr},
    {"c:\\app\\a?b.txt", nullptr},
    {"c:\\app\\..\\up.txt", nullptr},
    {"c:rel.txt", nullptr},
    {"\\\\server\\share\\f.txt", nullptr},
    {"c:\\app\\caf\xE9.txt", nullptr},
    // The first entry's file as a folder, in another case: the plan's refusal, not a name's.
    {"c:\\APP\\FIRST.TXT\\x", nullptr, false},
    {"c:\\app\\b.txt", "SHORTCUT=desktop=a:b"},
    {"c:\\app\\b.txt", "SHORTCUT=programs=..\\up"},
    {"c:\\app\\b.txt", "SHORTCUT=sendto=caf\xE9"},
};

TEST(WindowsSetup, NamesWindowsCannotKeepRefuseTheWholeSetupBeforeWriting) {
    Project project;
    project.Add("a.txt", B("alpha"));
    for (const BadNames& c : kBadNames) {
        // The first entry is sound. If names were checked while writing, first.txt would be in
        // place by the time the second entry is refused.
        std::vector<std::string> lines = {"INPUT=a.txt", "OUTPUT=c:\\app\\first.txt",
                                          "INPUT=a.txt"};
        // In the scripts here the OUTPUT line ends an entry, so the shortcut line has to come
        // before it.
        if (c.shortcut != nullptr) lines.push_back(c.shortcut);
        lines.push_back(std::string("OUTPUT=") + c.output);
        // First the normal build, which refuses the name unless the case says otherwise, then the
        // unchecked one of the same script, which has to succeed so that the stub can be asked.
        // For FIRST.TXT\x both builds succeed and the stub alone refuses.
        const RunResult build = project.RunBuild(kStub, Script(lines));
        EXPECT_EQ(build.status, c.at_build ? 1 : 0) << c.output << "\n" << build.out << build.err;
        const std::string setup = project.BuildUnchecked(Script(lines));
        TempDir stage;
        const fs::path root = fs::path(stage.Path()) / "root";
        const RunResult r = RunIn(stage.Path(), setup, {"/S", "--root", root.string()});
        EXPECT_EQ(r.status, 1) << c.output << "\n" << r.out << r.err;
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("nothing installed"), std::string::npos) << r.err;
        // The root did not exist before the run, so this also rules out a folder made before the
        // refusal.
        EXPECT_FALSE(fs::exists(root)) << c.output;
    }
}

TEST(WindowsSetup, AFolderWhereAFileGoesRefusesTheSetup) {
    Project project;
    project.Add("a.txt", B("alpha"));
    const std::string setup = project.Build(Script({
        "INPUT=a.txt",
        "OUTPUT=c:\\app\\first.txt",  //
        "INPUT=a.txt",
        "OUTPUT=c:\\app\\taken",
    }));
    TempDir stage;
    // The folder stands exactly where the second file has to go, while the first file's place is
    // free.
    fs::create_directories(fs::path(stage.Path()) / "app" / "taken");
    const RunResult r = RunIn(stage.Path(), setup, {"/S", "--root", stage.Path()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("is a folder"), std::string::npos) << r.err;
    // This lists files, so the folder `taken` does not count: an empty list means that first.txt
    // was not written either.
    EXPECT_EQ(Files(stage.Path()), std::vector<std::string>{});
}

// --- list, check, extract, damage -----------------------------------------------------------

struct Built {
    Project project;
    std::string setup;
    // Set before the constructor's body runs, which adds these bytes to the project. Tests compare
    // extracted files with it.
    Bytes text = Text(80'000, 3);

    Built() {
        // %~dp0 is the folder of the batch file itself. If it ever runs, it leaves a log.txt
        // beside it, and a test sees that as one file too many.
        project.Add("run.bat", B("@echo off\r\necho ran>>\"%~dp0log.txt\"\r\n"));
        project.Add("text.txt", text);
        // One entry would run a program and the other would make a shortcut. text.txt comes last
        // because the damage test finds its block by counting back from the end of the setup
        // program.
        setup = project.Build(Script({
            "QUESTION=Go?",
            "INPUT=run.bat",
            "RUN=now",
            "OUTPUT=c:\\app\\run.bat",  //
            "INPUT=text.txt",
            "SHORTCUT=desktop=Demo\\Text",
            "OUTPUT=c:\\app\\docs\\text.txt",
        }));
    }
};

TEST(WindowsSetup, ListCheckAndExtractRunNothing) {
    Built built;
    const RunResult list = e2e::Run(built.setup, {"--list"});
    ASSERT_EQ(list.status, 0) << list.err;
    // pondrelc reads the same setup program, and its listing has to match the stub's byte for
    // byte.
    const RunResult reference = e2e::Run(kPondrelc, {"list", built.setup});
    ASSERT_EQ(reference.status, 0) << reference.err;
    EXPECT_EQ(list.out, reference.out);
    EXPECT_EQ(LineCount(list.out), 3) << list.out;

    const RunResult check = e2e::Run(built.setup, {"--check"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find(": 2 entries, every block sound\n"), std::string::npos) << check.out;

    TempDir stage;
    const fs::path into = fs::path(stage.Path()) / "out";
    // The setup has a QUESTION, but neither /S nor --yes is given here, so --extract has to finish
    // without an answer.
    const RunResult extract = RunIn(stage.Path(), built.setup, {"--extract", into.string()});
    ASSERT_EQ(extract.status, 0) << extract.err;
    // The drive is left out of the extracted names: c:\app\run.bat becomes app/run.bat.
    EXPECT_EQ(Files(into), (std::vector<std::string>{"app/docs/text.txt", "app/run.bat"}));
    EXPECT_EQ(ReadFile((into / "app" / "docs" / "text.txt").string()), built.text);
    EXPECT_EQ(Files(stage.Path()).size(), 2u) << "nothing run, no shortcut made";
}

TEST(WindowsSetup, DamagedOrCutCopyIsRefusedInOneLineAndWritesNothing) {
    Built built;
    const Bytes whole = ReadFile(built.setup);
    Bytes flipped = whole;
    // Changes one byte and leaves the length as it was, so nothing but a check of the contents can
    // notice it.
    flipped[flipped.size() - 5 - 2000] ^= 0x5A;  // inside the coded block of text.txt
    const Bytes stub = ReadFile(kStub);
    // Takes 3000 bytes off the end, so the file is shorter than its own data says.
    const Bytes cut(whole.begin(),
                    whole.begin() + static_cast<std::ptrdiff_t>(whole.size() - 3000));

    // The third copy is the bare stub, which has no entries at all. It has to be refused with the
    // same status and in one line, not taken for an empty setup.
    for (const Bytes* copy : std::vector<const Bytes*>{&flipped, &cut, &stub}) {
        TempDir stage;
        // The copy gets this name because the error line is expected to name the file that was
        // run.
        const std::string setup = stage / "setup.exe";
        WriteFile(setup, *copy);
        const fs::path root = fs::path(stage.Path()) / "root";
        const fs::path out = fs::path(stage.Path()) / "out";
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"/S", "--root", root.string()},
              std::vector<std::string>{"--extract", out.string()},
              std::vector<std::string>{"--check"}}) {
            const RunResult r = RunIn(stage.Path(), setup, args);
            EXPECT_EQ(r.status, 3) << args[0] << "\n" << r.out << r.err;
            EXPECT_EQ(LineCount(r.err), 1) << r.err;
            EXPECT_NE(r.err.find("setup.exe"), std::string::npos) << r.err;
            EXPECT_EQ(stage.List(), std::vector<std::string>{"setup.exe"}) << args[0];
        }
    }
}

// A stored block has no sum: its digest finds the damage, for --check as for an installation.
TEST(WindowsSetup, AStoredBlockDamagedIsFoundByItsDigest) {
    Project project;
    const Bytes stored = Random(800, 17);
    project.Add("stored.bin", stored);
    const std::string setup = project.Build(Script({"INPUT=stored.bin", "OUTPUT=c:\\app\\s.bin"}));
    Bytes bytes = ReadFile(setup);
    // Found by its own bytes, which works because a block of random data is stored without coding.
    const auto at = std::search(bytes.begin(), bytes.end(), stored.begin(), stored.end());
    ASSERT_NE(at, bytes.end());
    *(at + 400) ^= 0x01;
    WriteFile(setup, bytes);
    TempDir stage;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--check"},
          std::vector<std::string>{"/S", "--root", stage.Path()}}) {
        SCOPED_TRACE(args[0]);
        const RunResult r = RunIn(stage.Path(), setup, args);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        // --check must not print a result line before it has found the damage.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("digest mismatch"), std::string::npos) << r.err;
    }
    // The root was the stage folder itself and the setup program lies elsewhere, so one written
    // file would be seen here.
    EXPECT_TRUE(stage.List().empty());
}

// --- running files and shortcuts, in the prefix's own shell folders -------------------------

// The shortcut folders of this user, and a fresh subfolder name for a test's shortcuts, removed
// from each of them when the test ends.
class ShortcutFolders {
  public:
    // A random name keeps runs at the same time, and leftovers of an earlier run, from touching
    // each other's shortcuts in folders that all programs of the user share.
    ShortcutFolders() {
        std::random_device device;
        // Two numbers of 8 hex digits each and the ending null make 17 characters.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%08x%08x", device(), device());
        tag_ = std::string("pondrel-test-") + hex;
    }
    ~ShortcutFolders() {
        // Errors are ignored: a test may not have used all of the folders, and an exception must
        // not leave a destructor.
        std::error_code ec;
        // An empty entry is a folder the system did not name. Joined with the tag it would become
        // a path relative to the current folder, so it is skipped.
        for (const std::string& folder : places_.shortcut_folders)
            if (!folder.empty()) fs::remove_all(PathFromUtf8(folder) / tag_, ec);
    }
    ShortcutFolders(const ShortcutFolders&) = delete;
    ShortcutFolders& operator=(const ShortcutFolders&) = delete;

    const std::string& Tag() const { return tag_; }
    // The enum's value is the index into the folder list; Desktop is 0, which another test uses
    // directly. The path is empty when the system has no such folder.
    fs::path Folder(ShortcutType type) const {
        return PathFromUtf8(places_.shortcut_folders[static_cast<int>(type)]);
    }

  private:
    winstub::Places places_ = winstub::Places::FromSystem();
    std::string tag_;
};

// The target and working folder a .lnk file names, read back through the shell's link object.
struct LinkTarget {
    // Both texts stay empty when the link cannot be read, so a caller's comparison fails instead
    // of passing on old data.
    std::wstring path;
    std::wstring folder;
};

LinkTarget ReadLink(const fs::path& link) {
    LinkTarget target;
    // A successful call has to be matched by CoUninitialize, also when COM was already started on
    // this thread. After a failed one there is nothing to undo, so this returns at once.
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return target;
    IShellLinkW* shell_link = nullptr;
    if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IShellLinkW, reinterpret_cast<void**>(&shell_link)))) {
        IPersistFile* file = nullptr;
        // The link object loads a file through its IPersistFile side. Both pointers are views of
        // one object, so what Load reads is what GetPath then returns.
        if (SUCCEEDED(
                shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
            wchar_t buffer[MAX_PATH] = {};
            if (SUCCEEDED(file->Load(link.c_str(), STGM_READ))) {
                if (SUCCEEDED(shell_link->GetPath(buffer, MAX_PATH, nullptr, 0)))
                    target.path = buffer;
                // The buffer is used again, but it is copied only after a successful call, so the
                // path cannot turn up as the folder.
                if (SUCCEEDED(shell_link->GetWorkingDirectory(buffer, MAX_PATH)))
                    target.folder = buffer;
            }
            file->Release();
        }
        // Both interfaces are released before CoUninitialize, which may unload the code behind
        // them.
        shell_link->Release();
    }
    ::CoUninitialize();
    return target;
}

TEST(WindowsSetup, RunsNowAfterEachRenameAndAtEndAfterTheShortcuts) {
    const ShortcutFolders shortcuts;
    const std::string tag = shortcuts.Tag();
    // Worked out before the build because end.cmd carries this path in its text to test whether
    // the shortcut exists.
    const fs::path desktop_link =
        shortcuts.Folder(ShortcutType::Desktop) / fs::path(tag) / "Readme.lnk";
    ASSERT_FALSE(shortcuts.Folder(ShortcutType::Desktop).empty());

    Project project;
    // No space stands before >>, since echo would write it into the log and the lines would not
    // match.
    const std::string log = ">>\"%~dp0log.txt\"";
    // now2.bat is a later entry. If it were already in place when now1 runs, the log would say
    // "now1 sees now2", so a plain "now1" proves that the program ran before the later renames.
    project.Add("now1.bat", B("@echo off\r\nif exist \"%~dp0now2.bat\" (echo now1 sees now2" + log +
                              ") else (echo now1" + log + ")\r\n"));
    project.Add("now2.bat", B("@echo off\r\necho now2" + log + "\r\n"));
    // Status 7 makes the program fail on purpose, to show that this is reported without changing
    // the setup's own status of 0.
    project.Add("end.cmd", B("@echo off\r\nif exist \"" + desktop_link.string() +
                             "\" (echo end after the shortcuts" + log +
                             ") else (echo end before the shortcuts" + log + ")\r\nexit /b 7\r\n"));
    project.Add("readme.txt", B("read me"));
    // end.cmd stands before now2.bat, so the log can have it last only if "AT END" really puts it
    // off and it does not run in script order.
    const std::string setup = project.Build(Script({
        "INPUT=now1.bat",
        "RUN=now",
        "OUTPUT=app\\now1.bat",  //
        "INPUT=end.cmd",
        "RUN=AT END",
        "OUTPUT=app\\end.cmd",  //
        "INPUT=now2.bat",
        "RUN=now",
        "OUTPUT=app\\now2.bat",                    //
        "INPUT=readme.txt",                        //
        "SHORTCUT=desktop=" + tag + "\\Readme",    //
        "SHORTCUT=startup=" + tag + "\\Readme",    //
        "SHORTCUT=programs=" + tag + "\\Readme",   //
        "SHORTCUT=startmenu=" + tag + "\\Readme",  //
        "SHORTCUT=sendto=" + tag + "\\Readme",     //
        "OUTPUT=app\\docs\\readme.txt",
    }));
    TempDir work;
    // Run without a root, so the shortcuts go into the user's real folders; `shortcuts` removes
    // them again.
    const RunResult r = RunIn(work.Path(), setup, {"/S"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(S(ReadFile(work / "app\\log.txt")), "now1\r\nnow2\r\nend after the shortcuts\r\n");
    // A program's failure is told, and the installation stays.
    EXPECT_NE(r.err.find("end.cmd: exited with status 7"), std::string::npos) << r.err;
    // One file carries five shortcut lines, and each is counted.
    EXPECT_NE(r.out.find("4 files installed, 5 shortcuts"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nnot registered for removal: \"app\\now1.bat\" is placed by the "
                         "current folder (or drive)"),
              std::string::npos)
        << r.out;

    const fs::path readme = fs::path(work.Path()) / "app" / "docs" / "readme.txt";
    for (ShortcutType type : {ShortcutType::Desktop, ShortcutType::Startup, ShortcutType::Programs,
                              ShortcutType::StartMenu, ShortcutType::SendTo}) {
        const fs::path link = shortcuts.Folder(type) / fs::path(tag) / "Readme.lnk";
        SCOPED_TRACE(link.string());
        const Bytes bytes = ReadFile(link.string());
        ASSERT_GE(bytes.size(), 4u);
        // The fixed first bytes of a shell link file, checked apart from the shell's own reading
        // of it below.
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{0x4C, 0x00, 0x00, 0x00}));
        const LinkTarget target = ReadLink(link);
        // Asks whether both paths lead to the same file, so a different spelling, such as another
        // case or a short name, does not fail the test.
        EXPECT_TRUE(fs::equivalent(target.path, readme)) << fs::path(target.path).string();
        EXPECT_TRUE(fs::equivalent(target.folder, readme.parent_path()))
            << fs::path(target.folder).string();
    }
}

TEST(WindowsSetup, ShortcutsBelowTheRootNameTheInstalledPath) {
    Project project;
    project.Add("a.txt", B("alpha"));
    // The names need more than ASCII: é and Å take two UTF-8 bytes each and the euro sign takes
    // three. All of them have to reach the file system as the right characters.
    const std::string setup = project.Build(Script({
        "INPUT=a.txt",
        "SHORTCUT=desktop=D\xC3\xA9mo\\\xC3\x85lpha \xE2\x82\xAC",
        "OUTPUT=c:\\app\\a.txt",
    }));
    TempDir stage;
    const RunResult r = RunIn(stage.Path(), setup, {"/S", "--root", stage.Path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const winstub::Places places = winstub::Places::FromSystem();
    // Index 0 is the desktop. Its folder is placed below the root without its drive, just as an
    // output name is.
    const fs::path link = fs::path(stage.Path()) /
                          PathFromUtf8(places.shortcut_folders[0]).relative_path() /
                          fs::path(u8"D\u00e9mo") / fs::path(u8"\u00c5lpha \u20ac.lnk");
    ASSERT_TRUE(fs::exists(link)) << r.out;
    // The link is stored below the stage, but its target is the path without the root, not the
    // place where the file lies now.
    EXPECT_EQ(fs::path(ReadLink(link).path), fs::path(L"c:\\app\\a.txt"));
    EXPECT_FALSE(fs::exists(stage / "log.txt"));
}

// --- uninstalling ----------------------------------------------------------------------------

const std::string kKept = ": kept: it does not hold what this setup installed there";

// Every file, link and empty folder below `root` (e2e::Tree), or none when it is gone.
std::vector<std::string> Left(const fs::path& root) {
    // Unlike Files(), this shows empty folders too, so a folder that an uninstall forgets makes
    // the comparison fail.
    return Tree(root);
}

// A setup of a coded and a stored file, two entries of one name and a shortcut, installed below
// a root that already held a folder of its own, changed as each case says, and uninstalled.
TEST(WindowsSetup, UninstallBelowTheRootLeavesOnlyWhatWasThereAndWhatChanged) {
    const Bytes text = Text(40'000, 41);    // coded
    const Bytes random = Random(3000, 42);  // stored
    struct Case {
        const char* name;
        // Runs the case with a setup program whose digest table was taken out, so a changed file
        // has to be recognised without it.
        bool without_table;
        const char* changed;  // below the root, a byte flipped in it; or none
        std::string summary;  // before ", N folders"
    } const cases[] = {
        {"untouched", false, nullptr, "4 files removed, 1 shortcut"},
        {"untouched, no digest table", true, nullptr, "4 files removed, 1 shortcut"},
        {"a stored file changed", false, "app/bin/r.bin", "3 files removed, 1 kept, 1 shortcut"},
        {"a coded file changed, no digest table", true, "app/docs/text.txt",
         "3 files removed, 1 kept, 1 shortcut"},
    };
    Project project;
    project.Add("text.txt", text);
    project.Add("r.bin", random);
    project.Add("one.txt", B("one"));
    project.Add("two.txt", B("two, the last"));
    // Five entries make four files: DUP.TXT is dup.txt to Windows. The file holds the bytes of the
    // later entry, and the uninstall has to compare it with those to remove it, which is why "4
    // files removed" is expected.
    const std::string setup = project.Build(Script({
        "INPUT=text.txt",
        "SHORTCUT=desktop=Demo\\Text",
        "OUTPUT=c:\\app\\docs\\text.txt",  //
        "INPUT=r.bin",
        "OUTPUT=c:\\app\\bin\\r.bin",  //
        "INPUT=one.txt",
        "OUTPUT=c:\\app\\dup.txt",  //
        "INPUT=two.txt",
        "OUTPUT=C:\\APP\\DUP.TXT",  //
        "INPUT=one.txt",
        "OUTPUT=c:\\app\\one.txt",
    }));
    const Bytes built = ReadFile(setup);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir stage;
        const std::string copy = stage / "setup.exe";
        WriteFile(copy, c.without_table ? test::WithoutDigestTable(built) : built);
        const fs::path root = fs::path(stage.Path()) / "root";
        fs::create_directories(root / "app");
        // A file that is not the setup's, inside a folder the setup also uses: `app` has to stay
        // because of it, while docs and bin may go.
        WriteFile((root / "app" / "keep.txt").string(), B("the user's"));
        const RunResult installed = RunIn(stage.Path(), copy, {"/S", "--root", root.string()});
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        EXPECT_EQ(installed.out.find("registered"), std::string::npos) << "nothing registered";
        std::vector<std::string> expected = {"app/keep.txt"};
        std::vector<std::string> said;
        if (c.changed != nullptr) {
            const fs::path file = root / c.changed;
            Bytes bytes = ReadFile(file.string());
            // The length stays the same, so the uninstall can notice the change by the contents
            // alone.
            bytes[bytes.size() / 2] ^= 0x20;
            WriteFile(file.string(), bytes);
            expected.push_back(c.changed);
            // root / "app/bin/r.bin" mixes both separators; make_preferred turns them into
            // backslashes, as the program prints them.
            said.push_back("setup.exe: " + (root / c.changed).make_preferred().string() + kKept);
        }
        const RunResult r =
            RunIn(stage.Path(), copy, {"--uninstall", "/S", "--root", root.string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // keep.txt was put in first, but app/bin/r.bin sorts before it, and Tree() returns its
        // names in order.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Left(root), expected);
        EXPECT_EQ(SplitLines(r.err), said);
        const std::vector<std::string> out = SplitLines(r.out);
        ASSERT_FALSE(out.empty());
        // Cuts the summary at its last comma: "3 files removed, 1 kept, 1 shortcut, 2 folders"
        // becomes "3 files removed, 1 kept, 1 shortcut". The number of folders is not compared.
        EXPECT_EQ(out.back().substr(0, out.back().rfind(", ")), c.summary) << r.out;
    }
}

TEST(WindowsSetup, AnInstallRegistersItsUninstallWhichRemovesEverythingAndTheRegistration) {
    const ShortcutFolders shortcuts;
    const std::string tag = shortcuts.Tag();
    TempDir work;
    const fs::path location = fs::path(work.Path()) / "app";
    Project project;
    project.Add("a.txt", Text(9000, 43));
    project.Add("b.bin", Random(500, 44));
    // The outputs are full paths into the temporary folder. Without a root, and with names that do
    // not depend on the current folder, the setup registers itself.
    const std::string setup = project.Build(Script({
        "INPUT=a.txt",
        "SHORTCUT=desktop=" + tag + "\\Readme",
        "OUTPUT=" + (location / "a.txt").string(),  //
        "INPUT=b.bin",
        "OUTPUT=" + (location / "sub" / "b.bin").string(),
    }));
    // Stands before the first install, so a failed assertion below leaves no entry in the user's
    // list of programs.
    const RegistrationsRemoved cleanup(location);
    const RunResult installed = RunIn(work.Path(), setup, {"/S"});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const fs::path copy = location / "uninstall-setup.exe";
    const std::vector<Registration> found = RegistrationsAt(location);
    ASSERT_EQ(found.size(), 1u) << installed.out;
    // Kept through the later installs: the check near the end expects a new registration to have
    // this same key.
    const Registration& r = found.front();
    EXPECT_EQ(r.key.substr(0, 14), L"Pondrel.setup.") << fs::path(r.key).string();
    // The prefix compared above has 14 characters and 8 more follow it.
    EXPECT_EQ(r.key.size(), 22u);
    EXPECT_EQ(r.values.at(L"DisplayName"), L"setup");
    // The quotes are part of the value, so a path with spaces still starts as one program.
    EXPECT_EQ(r.values.at(L"UninstallString"), L"\"" + copy.native() + L"\" --uninstall");
    EXPECT_EQ(r.values.at(L"QuietUninstallString"), L"\"" + copy.native() + L"\" --uninstall /S");
    EXPECT_NE(installed.out.find("registered for removal as " + fs::path(r.key).string() + ", by " +
                                 copy.string()),
              std::string::npos)
        << installed.out;
    EXPECT_EQ(ReadFile(copy.string()), ReadFile(setup)) << "the copy is the whole setup program";
    const fs::path link = shortcuts.Folder(ShortcutType::Desktop) / fs::path(tag) / "Readme.lnk";
    ASSERT_TRUE(fs::exists(link));

    // A second install keeps one registration.
    ASSERT_EQ(RunIn(work.Path(), setup, {"/S"}).status, 0);
    EXPECT_EQ(RegistrationsAt(location).size(), 1u);

    // The setup program itself removes everything, its copy and the registration included; a file
    // of the copy's name that is no copy of it stays.
    const RunResult direct = RunIn(work.Path(), setup, {"--uninstall", "/S"});
    EXPECT_EQ(direct.status, 0) << direct.out << direct.err;
    EXPECT_EQ(direct.err, "");
    EXPECT_NE(direct.out.find("removed " + copy.string() + "\n"), std::string::npos) << direct.out;
    EXPECT_TRUE(RegistrationsAt(location).empty());
    EXPECT_EQ(Left(work.Path()), std::vector<std::string>{});
    ASSERT_EQ(RunIn(work.Path(), setup, {"/S"}).status, 0);
    // Written after the install, so the setup finds its own file name in use by something else and
    // has to compare contents before deleting.
    WriteFile(copy.string(), B("another program"));
    const RunResult other = RunIn(work.Path(), setup, {"--uninstall", "/S"});
    EXPECT_EQ(other.status, 0) << other.out << other.err;
    EXPECT_EQ(other.err, "setup.exe: " + copy.string() +
                             ": kept: it is not a copy of this setup "
                             "program\n");
    // The folder stays too, since it still holds that file. The registration does not protect it.
    EXPECT_EQ(Left(work.Path()), std::vector<std::string>{"app/uninstall-setup.exe"});
    // Installs once more, which puts the real copy back over the other file; the next step runs
    // it.
    ASSERT_EQ(RunIn(work.Path(), setup, {"/S"}).status, 0);

    // The copy, as the list of installed programs starts it: it cannot remove itself.
    const RunResult removed = RunIn(work.Path(), copy.string(), {"--uninstall", "/S"});
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_TRUE(RegistrationsAt(location).empty());
    EXPECT_FALSE(fs::exists(link));
    EXPECT_FALSE(fs::exists(link.parent_path())) << "the shortcut's own folder goes too";
    EXPECT_TRUE(fs::exists(shortcuts.Folder(ShortcutType::Desktop)));
    EXPECT_NE(removed.out.find("removed the registration " + fs::path(r.key).string()),
              std::string::npos)
        << removed.out;
    // The copy reports under its own file name, where the runs above said "setup.exe".
    const std::string running = "uninstall-setup.exe: " + copy.string() + ": ";
    // Whether a running program's file can be deleted, now or at the next restart, depends on the
    // system and the user's rights. Three outcomes are accepted: no message, removal at the
    // restart, or not removed.
    EXPECT_TRUE(removed.err == "" ||
                removed.err == running +
                                   "removed at the next restart (it is the "
                                   "running program)\n" ||
                removed.err.starts_with(running + "not removed: it is the running program"))
        << removed.err;
    std::vector<std::string> left = Left(location);
    // Matches those outcomes: the folder is gone, or the copy is the one thing left in it.
    EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"uninstall-setup.exe"})
        << left.size();

    // The setup program itself then removes the copy and the folder: nothing is left.
    const RunResult again = RunIn(work.Path(), setup, {"--uninstall", "/S"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(Left(work.Path()), std::vector<std::string>{});
}

TEST(WindowsSetup, UninstallOfADamagedSetupRemovesNothing) {
    const Bytes text = Text(40'000, 45);
    Project project;
    project.Add("text.txt", text);
    const std::string setup = project.Build(Script({"INPUT=text.txt", "OUTPUT=c:\\app\\t.txt"}));
    // The two rounds share one build. Each starts from a fresh read of it, so the damage of the
    // first does not reach the second.
    for (const bool without_table : {false, true}) {
        SCOPED_TRACE(without_table ? "no digest table" : "digest table");
        TempDir stage;
        Bytes whole = ReadFile(setup);
        if (without_table) whole = test::WithoutDigestTable(whole);
        const std::string copy = stage / "setup.exe";
        WriteFile(copy, whole);
        const fs::path root = fs::path(stage.Path()) / "root";
        // The install uses the sound copy; the damage comes afterwards, so there are real files
        // that a careless uninstall could remove.
        ASSERT_EQ(RunIn(stage.Path(), copy, {"/S", "--root", root.string()}).status, 0);
        whole[whole.size() - 5 - 2000] ^= 0x5A;  // inside the coded block
        WriteFile(copy, whole);
        const RunResult r =
            RunIn(stage.Path(), copy, {"--uninstall", "/S", "--root", root.string()});
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        EXPECT_EQ(r.out, "");
        // The installed file itself is unchanged and would match, so it stays only because the
        // setup program is refused before anything is removed.
        EXPECT_EQ(Left(root), std::vector<std::string>{"app/t.txt"});
    }
}

// --- the program itself ---------------------------------------------------------------------

TEST(WindowsStub, OptionsAndResources) {
    // Run on the bare stub, which has no entries: help and version have to work without them,
    // while --check on the same file gives status 3.
    const RunResult help = e2e::Run(kStub, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("/S "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--uninstall"), std::string::npos) << help.out;
    const RunResult version = e2e::Run(kStub, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("(Pondrel installer for Windows) " PONDREL_VERSION),
              std::string::npos)
        << version.out;
    // An unknown option in both styles, two modes at once in two combinations, an option without
    // its value, and a bad option after a good one.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--list", "--check"},
          std::vector<std::string>{"--root"}, std::vector<std::string>{"/X"},
          std::vector<std::string>{"/S", "--bogus"},
          std::vector<std::string>{"--uninstall", "--extract", "x"}}) {
        const RunResult bad = e2e::Run(kStub, args);
        // Status 2, not the 3 that a stub without entries gives for its missing data: the options
        // are judged before the file is looked at.
        EXPECT_EQ(bad.status, 2) << args[0];
        EXPECT_EQ(LineCount(bad.err), 1) << bad.err;
    }
    // The manifest: no elevation asked, UTF-8 as the code page.
    const std::string bytes = S(ReadFile(kStub));
    // The manifest lies in the program as plain text, so a search through its bytes finds it
    // without reading the resource tables.
    EXPECT_NE(bytes.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(bytes.find(">UTF-8</activeCodePage>"), std::string::npos);
}

}  // namespace
}  // namespace pondrel::e2e
