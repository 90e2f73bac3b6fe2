// Tests of the stub's own rules, apart from the setup file: where an output name goes, the names
// and texts of desktop entries, the folders of the shortcut kinds, and the command line of both
// stubs.

#include "installer/install.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "builder/stub_rules.h"
#include "installer/options.h"
#include "tests/e2e/process.h"

namespace pondrel::installer {
namespace {

namespace fs = std::filesystem;

// Checks the installer's naming and parsing rules in one process, without building or running a
// setup file. Most tests walk a local table of cases and pass each row to one function, with the
// row's input in the failure message. The path functions take the home, current folder and root
// from a Places value, so the tests fill one by hand; this helper gives the usual one, with the
// root left unset, and a test changes its own copy. Refusals arrive in two ways: InstallPath
// throws ERefused, while OutputNameFault and ParseOptions return a text that is empty or absent
// when the input is accepted.
Places Sample() {
    Places p;
    p.cwd = "/current";
    p.home = "/home/ann";
    return p;
}

// Names come in three kinds: absolute ones stay where they are, "~/" ones go below the home, and
// the rest go below the current folder. Empty and "." parts drop out on the way, so
// "//opt//./app/tool" becomes "/opt/app/tool".
TEST(InstallPath, PlacesPosixNames) {
    struct Case {
        const char* name;
        const char* path;
    } const cases[] = {
        {"/opt/app/tool", "/opt/app/tool"},
        {"//opt//./app/tool", "/opt/app/tool"},
        {"~/bin/tool", "/home/ann/bin/tool"},
        {"~/./.config/app.ini", "/home/ann/.config/app.ini"},
        {"tool", "/current/tool"},
        {"./sub/tool", "/current/sub/tool"},
        {"~tool", "/current/~tool"},          // only "~/" is the home
        {"/~/tool", "/~/tool"},               // a folder named "~" at the top stays one
        {"ab:c/tool", "/current/ab:c/tool"},  // a colon after a word is no drive
    };
    // Comparing fs::path values goes part by part and so overlooks doubled slashes; the next test
    // compares the exact text.
    for (const Case& c : cases)
        EXPECT_EQ(InstallPath(c.name, Sample()), fs::path(c.path)) << c.name;
}

// The folders that names go below need not be lexically normal; the paths are.
TEST(InstallPath, PlacesBelowFoldersInAnyForm) {
    // The folder and the name are joined and then normalized as one. "/a/./b/../c" with
    // "sub//tool" gives "/a/c/sub/tool", since ".." cancels "b". At the top, ".." has nothing to
    // cancel and vanishes, so "/.." acts as "/", but the leading ".." of the relative "../x/" has
    // to stay.
    struct Case {
        const char* cwd;
        const char* home;
        const char* name;
        const char* path;
    } const cases[] = {
        {"/current/", "/home/ann/", "tool", "/current/tool"},
        {"/current/", "/home/ann/", "~/bin/tool", "/home/ann/bin/tool"},
        {"/a/./b/../c", "/h//x/.", "sub//tool", "/a/c/sub/tool"},
        {"/a/./b/../c", "/h//x/.", "~/tool", "/h/x/tool"},
        {"/", "/", "tool", "/tool"},
        {"/..", "/x/..", "~/tool", "/tool"},
        {"rel/..", "rel/", "tool", "tool"},  // a relative folder stays relative
        {"../x/", "rel/./y", "~/tool", "rel/y/tool"},
        {"../x/", "rel", "a/tool", "../x/a/tool"},
    };
    for (const Case& c : cases) {
        Places p;
        p.cwd = c.cwd;
        p.home = c.home;
        // native() compares the strings themselves, so a leftover "//" or "/./" fails here
        // although equal paths could hide it.
        EXPECT_EQ(InstallPath(c.name, p).native(), c.path)
            << c.cwd << " " << c.home << " " << c.name;
    }
}

// A missing home or current folder matters just to the names that need it, so each of the last two
// rows clears one of them and uses a name that goes below it.
TEST(InstallPath, RefusesWhatItCannotPlace) {
    Places no_home = Sample();
    no_home.home.clear();
    Places no_cwd = Sample();
    no_cwd.cwd.clear();
    struct Case {
        const char* name;
        Places places;
        const char* said;
    } const cases[] = {
        {"c:\\app\\tool.exe", Sample(), "Windows path"},
        {"Z:tool.exe", Sample(), "Windows path"},
        {"app\\tool", Sample(), "Windows path"},
        {"../tool", Sample(), "leads out"},
        {"/opt/a/../../../etc/passwd", Sample(), "leads out"},
        {"~/..", Sample(), "leads out"},
        {"", Sample(), "names no file"},
        {"/", Sample(), "names no file"},
        {"~/", Sample(), "names no file"},
        {"opt/dir/", Sample(), "names no file"},
        {"~/tool", no_home, "HOME is not set"},
        {"tool", no_cwd, "cannot be told"},
    };
    for (const Case& c : cases) {
        try {
            InstallPath(c.name, c.places);
            // Reached when InstallPath did not throw; without it, a name wrongly accepted would
            // pass unnoticed.
            ADD_FAILURE() << c.name << " placed";
        } catch (const ERefused& e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
        }
    }
    // This name stands outside the table because the table holds C strings, which would end at the
    // NUL and test the plain name "a". The explicit length of 3 keeps the NUL inside.
    EXPECT_THROW(InstallPath(std::string_view("a\0b", 3), Sample()), ERefused);
}

// The build refuses, for the Linux stub, exactly the names that the stub refuses (where the stub
// has a HOME and a current folder), and says so in the same words.
TEST(InstallPath, AgreesWithTheBuildsCheck) {
    // Held as std::string, not as C strings, so that the name with a NUL byte keeps its full
    // length of 3.
    const std::string names[] = {
        "/opt/app/tool",
        "//opt//./app/tool",
        "~/bin/tool",
        "~/./.config/app.ini",
        "tool",
        "./sub/tool",
        "~tool",
        "/~/tool",
        "ab:c/tool",
        "c:\\app\\tool.exe",
        "Z:tool.exe",
        "app\\tool",
        "../tool",
        "/opt/a/../../../etc/passwd",
        "~/..",
        "",
        "/",
        "~/",
        "~",
        ".",
        "./",
        "opt/dir/",
        "opt/dir//",
        "/opt/./",
        "a/..b/c",
        "a/b../c",
        "...",
        "~/~/x",
        std::string("a\0b", 3),
        "1:x",
        "c:",
        "/opt/c:/x",
    };
    for (const std::string& name : names) {
        // PrintToString quotes and escapes the name, so that the empty one and the one with a NUL
        // can be told apart in a failure.
        SCOPED_TRACE(testing::PrintToString(name));
        // Stays empty when InstallPath accepts the name, which makes it comparable with the empty
        // fault of the build's check.
        std::string said;
        try {
            InstallPath(name, Sample());
        } catch (const ERefused& e) {
            said = e.what();
        }
        const std::string fault = OutputNameFault(StubKind::Linux, name);
        EXPECT_EQ(fault.empty(), said.empty()) << fault << " / " << said;
        // The messages need not be equal as a whole: each phrase must be in both or in neither.
        // This catches two refusals of the same name for different reasons. A new kind of refusal
        // needs its phrase added here.
        for (const char* words : {"Windows path", "NUL byte", "leads out", "names no file"})
            EXPECT_EQ(fault.find(words) != std::string::npos, said.find(words) != std::string::npos)
                << words << ": " << fault << " / " << said;
    }
}

// With no root the path comes back unchanged. With one, an absolute path must lose its leading "/"
// before it is joined, because the / operator of fs::path drops the left side when the right side
// is absolute: "/tmp/pkg" / "/opt/tool" would be "/opt/tool".
TEST(Rooted, PutsEveryPathBelowTheRoot) {
    Places p = Sample();
    EXPECT_EQ(Rooted("/opt/tool", p), fs::path("/opt/tool"));
    p.root = "/tmp/pkg";
    EXPECT_EQ(Rooted("/opt/tool", p), fs::path("/tmp/pkg/opt/tool"));
    EXPECT_EQ(Rooted("/home/ann/x", p), fs::path("/tmp/pkg/home/ann/x"));
}

// Slashes, backslashes and control bytes become "-", and each leading dot becomes "_", so
// "../../etc/x" turns into "__-..-etc-x". The stem is limited to 200 bytes before ".desktop" is
// added. In the last row the two-byte character would fill bytes 200 and 201, so the stem ends at
// 199.
TEST(DesktopFileName, IsASafeName) {
    struct Case {
        std::string shortcut;
        std::string file;
    } const cases[] = {
        {"Tool", "Tool.desktop"},
        {"My Tool 2", "My Tool 2.desktop"},
        {"Group\\Tool", "Group-Tool.desktop"},
        {"../../etc/x", "__-..-etc-x.desktop"},  // no "/" is left, so the dots are harmless
        {".hidden", "_hidden.desktop"},
        {"line\nbreak\x7f", "line-break-.desktop"},
        {"", "shortcut.desktop"},
        {std::string(300, 'a'), std::string(200, 'a') + ".desktop"},
        // Cut before a multi-byte character rather than inside it.
        {std::string(199, 'a') + "\xc3\xa9xyz", std::string(199, 'a') + ".desktop"},
    };
    for (const Case& c : cases) EXPECT_EQ(DesktopFileName(c.shortcut), c.file) << c.shortcut;
}

// The program goes through two layers of escaping, the quoting of Exec and then the escaping of a
// string value. One backslash becomes two and then four, and "$" becomes "\$" and then "\\$". The
// name has the second layer alone, so its backslash ends as two. A percent sign is doubled because
// Exec reads "%" as the start of a field code such as %F.
TEST(DesktopEntry, QuotesTheProgramAsTheExecKeyRequires) {
    struct Case {
        const char* name;
        const char* program;
        bool with_files;
        const char* name_value;
        const char* exec_value;
    } const cases[] = {
        {"Tool", "/opt/tool", false, "Tool", "\"/opt/tool\""},
        {"Tool", "/opt/my tool", true, "Tool", "\"/opt/my tool\" %F"},
        {"A\\B", "/opt/a\\b", false, "A\\\\B", "\"/opt/a\\\\\\\\b\""},
        {" lead", "/opt/$x`y`\"z\"", false, "\\slead", "\"/opt/\\\\$x\\\\`y\\\\`\\\\\"z\\\\\"\""},
        {"tab\there", "/opt/50%", false, "tab\\there", "\"/opt/50%%\""},
        {"new\nline", "/opt/new\nline", false, "new\\nline", "\"/opt/new\\nline\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DesktopEntry(c.name, c.program, c.with_files),
                  std::string("[Desktop Entry]\nType=Application\nName=") + c.name_value +
                      "\nExec=" + c.exec_value + "\nTerminal=false\n")
            << c.program;
}

// The result is read by position: 0 is the desktop, 1 autostart, 2 and 3 the applications folder,
// and 4 Send To. A user-dirs line that is commented out, relative, leads upwards or names another
// variable falls back to ~/Desktop; "$HOMEWORK/x" must not be read as $HOME followed by "WORK/x".
TEST(ShortcutFolders, FollowTheUserDirsAndXdgFolders) {
    e2e::TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home / ".config");
    struct Case {
        const char* user_dirs;  // nullptr: no file
        fs::path desktop;
    } const cases[] = {
        {nullptr, home / "Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home / "Schreibtisch"},
        {"  XDG_DESKTOP_DIR=\"/srv/desk\"  \r\n", "/srv/desk"},
        {"# XDG_DESKTOP_DIR=\"$HOME/no\"\nXDG_MUSIC_DIR=\"$HOME/m\"\n", home / "Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOME/\"\n", home / "Desktop"},  // switched off: the default
        {"XDG_DESKTOP_DIR=\"$HOME/../escape\"\n", home / "Desktop"},
        {"XDG_DESKTOP_DIR=relative\n", home / "Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOMEWORK/x\"\n", home / "Desktop"},
    };
    Places p;
    p.home = home;
    for (const Case& c : cases) {
        // Clears the file of the case before, so that a nullptr row really runs without one
        // wherever it stands in the table. Removing a missing file is no error.
        fs::remove(home / ".config/user-dirs.dirs");
        if (c.user_dirs)
            e2e::WriteFile((home / ".config/user-dirs.dirs").string(),
                           {c.user_dirs, c.user_dirs + std::strlen(c.user_dirs)});
        const auto folders = ShortcutFolders(p);
        EXPECT_EQ(folders[0], c.desktop) << (c.user_dirs ? c.user_dirs : "none");
        EXPECT_EQ(folders[1], home / ".config/autostart");
        EXPECT_EQ(folders[2], home / ".local/share/applications");
        EXPECT_EQ(folders[3], home / ".local/share/applications");
        EXPECT_EQ(folders[4], fs::path()) << "no Send To without a file manager that has one";
    }
    // With both XDG folders set, they replace ~/.config and ~/.local/share, and a known Send To
    // program is enough to give a folder for it.
    p.config_home = "/cfg";
    p.data_home = "/data";
    p.send_to_program = true;
    const auto folders = ShortcutFolders(p);
    EXPECT_EQ(folders[1], fs::path("/cfg/autostart"));
    EXPECT_EQ(folders[2], fs::path("/data/applications"));
    EXPECT_EQ(folders[4], fs::path("/data/Thunar/sendto"));
    // The XDG folders are still set at this point, yet every result must be empty: a missing home
    // outweighs them.
    p.home.clear();
    for (const fs::path& f : ShortcutFolders(p)) EXPECT_EQ(f, fs::path()) << "no home, no folders";
}

// The one parser of both stubs: each spelling's switches, values, and the refusals.
TEST(Options, BothSpellings) {
    // In rows with an error, the fields after it are fillers that the loop does not look at. "/S"
    // shows the difference between the spellings: a switch for Windows, in either case, and a
    // stray argument for Posix.
    struct Case {
        std::vector<std::string> args;
        Spelling spelling;
        const char* error;  // nullptr: accepted
        bool silent, uninstall, help;
        const char* root;
    } const cases[] = {
        {{"--uninstall", "--root=r", "-y"}, Spelling::Posix, nullptr, false, true, false, "r"},
        {{"/S", "--uninstall"}, Spelling::Windows, nullptr, true, true, false, ""},
        {{"/s", "/?"}, Spelling::Windows, nullptr, true, false, true, ""},
        {{"/S"}, Spelling::Posix, "unexpected argument \"/S\"", false, false, false, ""},
        {{"/X"}, Spelling::Windows, "unknown option /X", false, false, false, ""},
        {{"--uninstall", "--check"},
         Spelling::Posix,
         "--list, --check, --extract and --uninstall exclude each other",
         false,
         false,
         false,
         ""},
        {{"--uninstall", "--extract", "x"},
         Spelling::Windows,
         "--list, --check, --extract and --uninstall exclude each other",
         false,
         false,
         false,
         ""},
        {{"--uninstall=yes"},
         Spelling::Posix,
         "--uninstall takes no value",
         false,
         false,
         false,
         ""},
        {{"--root", "a", "--root", "b"},
         Spelling::Windows,
         "--root given twice",
         false,
         false,
         false,
         ""},
        {{"--root"}, Spelling::Posix, "--root needs a folder", false, false, false, ""},
    };
    for (const Case& c : cases) {
        // front() needs at least one argument, so a row with an empty list cannot be added without
        // changing this trace.
        SCOPED_TRACE(c.args.front());
        // Made anew for each row, so that no switch or root carries over, which would also upset
        // the "given twice" check.
        Options o;
        const std::optional<std::string> error = ParseOptions(c.args, c.spelling, o);
        if (c.error != nullptr) {
            // The whole message is compared here, not a fragment as for InstallPath, so rewording
            // an error means changing the table.
            EXPECT_EQ(error, std::optional<std::string>(c.error));
            continue;
        }
        ASSERT_EQ(error, std::nullopt);
        EXPECT_EQ(o.silent, c.silent);
        EXPECT_EQ(o.uninstall, c.uninstall);
        EXPECT_EQ(o.help, c.help);
        // An absent root and an empty one look the same after value_or, so this line does not tell
        // them apart.
        EXPECT_EQ(o.root.value_or(""), c.root);
    }
}

}  // namespace
}  // namespace pondrel::installer
