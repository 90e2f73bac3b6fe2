// The script language: splitting lines, the path helpers, and CheckScript's judgement of a script
// (the project it builds, and the build log lines, colours and replace questions on the way).

#include "builder/script.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "builder/stub_rules.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "compress/utf8_path.h"
#include "fake_front_end.h"
#include "tests/support/platform.h"

namespace pondrel {
namespace {

using builder_test::Ev;
using builder_test::FakeFrontEnd;
using builder_test::ReplaceAll;
using builder_test::TempDir;
namespace fs = std::filesystem;

// Builds runs of multi-byte characters, which the count constructor of std::string cannot do
// because it repeats a single byte. 300 copies of the two-byte "\xC3\xA9" give 600 bytes, and a
// cut to 255 characters must leave 510 of them. A count of zero or less gives an empty string.
std::string Repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// --- ParseMemo ----------------------------------------------------------------------------------

TEST(ParseMemo, SplitsTrimsAndCuts) {
    // 45 characters more than a value may have, so a value built from it shows the cut at 255.
    const std::string a300(300, 'a');
    struct Case {
        std::string line, key, value;
    };
    // The value is cut to 255 characters counted from just after the '=', and trimmed afterwards.
    // Ten blanks and 300 letters thus leave 245 letters. With 250 letters, ten blanks and "bbb",
    // the cut keeps the letters and five blanks, and trimming leaves 250 letters. The limit counts
    // characters and not bytes: 254 letters and a three-byte sign make 255 characters in 257
    // bytes, all kept. The row with NUL bytes passes a length, since a plain literal would end at
    // its first NUL.
    const Case cases[] = {
        {"EXE=out.exe", "EXE", "out.exe"},
        {" \t EXE \x01\x1f= \t out.exe \r\x1f", "EXE", "out.exe"},
        {std::string("\0 key \0=\0 v \0", 12), "key", "v"},  // NUL is trimmed too
        {"\x7fk\x7f=\x7f", "\x7fk\x7f", "\x7f"},             // 127 is not
        {"\xA0k=\xA0", "\xA0k", "\xA0"},                     // nor bytes above 127
        {"k = \xC3\xA9t\xC3\xA9 ", "k", "\xC3\xA9t\xC3\xA9"},
        {"a = b = c", "a", "b = c"},  // only the first '=' splits
        {"NEVER", "NEVER", ""},
        {"  NEVER \t ", "NEVER", ""},
        {"=x", "", "x"},
        {"", "", ""},
        {"k=   ", "k", ""},
        {"Q=" + a300, "Q", std::string(255, 'a')},
        {"Q=" + std::string(255, 'a'), "Q", std::string(255, 'a')},
        {"Q=" + std::string(256, 'a'), "Q", std::string(255, 'a')},
        // Counted before trimming: leading blanks use up the allowance.
        {"Q=" + std::string(10, ' ') + a300, "Q", std::string(245, 'a')},
        {"Q=" + std::string(250, 'a') + std::string(10, ' ') + "bbb", "Q", std::string(250, 'a')},
        // The cut never splits a UTF-8 sequence.
        {"Q=" + std::string(254, 'a') + "\xC3\xA9", "Q", std::string(254, 'a') + "\xC3\xA9"},
        {"Q=" + std::string(255, 'a') + "\xC3\xA9", "Q", std::string(255, 'a')},
        {"Q=" + std::string(254, 'a') + "\xE2\x82\xAC" + "x", "Q",
         std::string(254, 'a') + "\xE2\x82\xAC"},
        {"Q=" + std::string(254, 'a') + "\xF0\x9F\x98\x80" + "x", "Q",
         std::string(254, 'a') + "\xF0\x9F\x98\x80"},
        {"Q=" + Repeat("\xC3\xA9", 300), "Q", Repeat("\xC3\xA9", 255)},
        {std::string(300, 'K') + "=v", std::string(300, 'K'), "v"},  // keys are not cut
    };
    // PrintToString escapes control and non-ASCII bytes, so a failing row stays readable in the
    // test output although its line holds NULs or broken UTF-8.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.line));
        const ScriptLine parsed = ParseMemo(c.line);
        EXPECT_EQ(parsed.Key, c.key);
        EXPECT_EQ(parsed.Value, c.value);
    }
}

// Bytes that are not part of a UTF-8 sequence (such as Latin-1 text) are characters of their own:
// the cut must still keep a value to 255 characters, whatever bytes the line holds.
TEST(ParseMemo, MalformedUtf8DoesNotLiftTheCut) {
    // Latin-1 degree signs: each a stray continuation byte.
    EXPECT_EQ(ParseMemo("Q=" + std::string(300, '\xB0')).Value.size(), 255u);
    // The first line could pass as one endless character if a lead byte swallowed every
    // continuation byte after it, and the second as no characters at all if stray continuation
    // bytes went uncounted. Either way of counting would let a long value through the cut.
    const std::string lines[] = {
        "Q=\xC3" + std::string(300, '\x80'),  // a lead byte with far too many continuations
        "Q=" + std::string(70000, '\xA9'),    // would overflow a setup file's text field
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.size());
        // The bound is loose on purpose of the check: 255 characters of at most four bytes each
        // make 1020 bytes, however the malformed bytes are grouped into characters.
        EXPECT_LE(ParseMemo(line).Value.size(), 4u * 255u);
    }
}

// --- SplitScriptLines ---------------------------------------------------------------------------

TEST(SplitScriptLines, EveryLineBreakKind) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // A CR directly followed by LF is one break; other breaks count singly. So "\r\r\n" is a lone
    // CR and then a CR LF, giving two empty lines, and "\n\r" is two breaks as well. A break ends
    // the line before it and opens no new one at the end of the text: "a\n" gives one line, and
    // the empty text gives none. Blanks stay, since an error message quotes the line as it was
    // written.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb", {"a", "b"}},
        {"a\rb", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        {"a\n", {"a"}},
        {"a\r", {"a"}},
        {"a\r\n", {"a"}},
        {"\r\n", {""}},
        {"\n\r", {"", ""}},  // LF then CR: two breaks
        {"\r\r\n", {"", ""}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\n\r\n", {"a", ""}},
        {" x \t\r\n y", {" x \t", " y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(SplitScriptLines(c.text), c.lines);
    }
}

// --- path helpers -------------------------------------------------------------------------------

TEST(PathHelpers, SeparatorsAreBackslashColonAndSlash) {
    struct Case {
        std::string path, name, folder;
    };
    // The split is after the last of the three separators, whichever kind it is. In "a/b\\c:d"
    // that is the colon, so the name is "d" and the folder "a/b\\c:". The folder keeps its
    // separator, so folder and name joined give the path again, and a path without any separator
    // has an empty folder.
    const Case cases[] = {
        {"c:\\Src\\App.EXE", "App.EXE", "c:\\Src\\"},
        {"c:App.EXE", "App.EXE", "c:"},
        {"/tmp/App.EXE", "App.EXE", "/tmp/"},
        {"a/b\\c:d", "d", "a/b\\c:"},
        {"a\\b/c", "c", "a\\b/"},
        {"App.EXE", "App.EXE", ""},
        {"dir/", "", "dir/"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FileNamePart(c.path), c.name);
        EXPECT_EQ(FolderPart(c.path), c.folder);
    }
    // The signs '@', '[', '`' and '{' are the direct neighbours of the ASCII letter ranges, so a
    // range check that is off by one would change one of them. The two bytes of the accented
    // capital must come through untouched, as only ASCII letters are folded.
    EXPECT_EQ(LowerAscii("Demo-Setup.EXE \xC3\x80Z[@`{"), "demo-setup.exe \xC3\x80z[@`{");
}

// A link counts as what it leads to: the one to a file is found, the dangling one is not. A
// folder, a missing name and the empty name are plain "no" answers and not errors.
TEST(FileExists, OnlyFilesCount) {
    TempDir dir;
    const std::string file = dir.Write("f.txt", "x");
    fs::create_directory(dir.Path("sub"));
    if (!test::kWindows) {  // kNoSymlinks
        fs::create_symlink(file, dir.Path("link"));
        fs::create_symlink(dir.Path("nothing"), dir.Path("dangling"));
        EXPECT_TRUE(FileExists(dir.Path("link")));
        EXPECT_FALSE(FileExists(dir.Path("dangling")));
    }
    EXPECT_TRUE(FileExists(file));
    EXPECT_FALSE(FileExists(dir.Path("sub")));
    EXPECT_FALSE(FileExists(dir.Path("missing")));
    EXPECT_FALSE(FileExists(""));
}

// --- CheckScript --------------------------------------------------------------------------------

// Files that only POSIX systems can hold: '\', ':' and '|' in their names.
const char* const kPosixOnlyFiles[] = {"c:\\Src\\App.EXE", "x:App.EXE", "a|b.txt"};

// Whether a script names one of kPosixOnlyFiles: such a case is left out on Windows.
bool NamesPosixOnlyFiles(const std::vector<std::string>& script) {
    // Looks for the name right after "@/", so it must run on the script before In() puts the real
    // folder in. It finds only names written out in full: a mask such as "@/a|*" goes unnoticed,
    // and a case that uses one needs a mark of its own.
    for (const std::string& line : script)
        for (const char* name : kPosixOnlyFiles)
            if (line.find(std::string("@/") + name) != std::string::npos) return true;
    return false;
}

// In scripts and expectations, "@" stands for the test's temporary folder. The folder holds the
// files a.txt, b.txt, App.EXE, old1.exe and old2.exe, the folder sub, and (not on Windows) the
// kPosixOnlyFiles.
class CheckScriptTest : public ::testing::Test {
  protected:
    // The contents do not matter here, only that the files exist. App.EXE has capitals so that the
    // prompt made from its name shows the lower case, and old1.exe and old2.exe are there to be
    // asked about before they are replaced.
    void SetUp() override {
        for (const char* name : {"a.txt", "b.txt", "App.EXE", "old1.exe", "old2.exe"})
            dir_.Write(name, "data");
        // On POSIX systems '\\' and ':' are ordinary characters, so "c:\\Src\\App.EXE" is a single
        // file directly in the test folder and no path through folders.
        if (!test::kWindows)
            for (const char* name : kPosixOnlyFiles) dir_.Write(name, "data");
        fs::create_directory(dir_.Path("sub"));
        dir_.Write("sub/inside.txt", "x");
    }

    // Every "@" is replaced, so a script in these tests cannot use that sign for anything else.
    // Out() is the way back and lets the expected texts be constants although the folder differs
    // from run to run.
    std::string In(const std::string& s) const { return ReplaceAll(s, "@", dir_.Path()); }
    std::string Out(const std::string& s) const { return ReplaceAll(s, dir_.Path(), "@"); }

    // Lines are added to the script the front end already holds. A test that checks several
    // scripts must therefore put in a new FakeFrontEnd or clear both `script` and `events` before
    // each call, or the earlier lines would be checked again and line numbers would be off.
    SetupProject Check(const std::vector<std::string>& script) {
        for (const std::string& line : script) ui_.script.push_back(In(line));
        return CheckScript(ui_);
    }
    // The log, its colours and the replace questions, with "@" for the folder.
    std::vector<std::string> Trace() const {
        std::vector<std::string> out;
        // Only these four kinds of event are compared. An event of another kind would not show up
        // in the expected lists, so a test that cares about one has to look at ui_ itself.
        for (const std::string& s : ui_.Trace({Ev::Clear, Ev::Line, Ev::Colours, Ev::Ask}))
            out.push_back(Out(s));
        return out;
    }
    // Fields that are unset are left out, so a bare "open" or "#0" proves that nothing else was
    // set. The order is fixed by this code and not by the script: input, output, run option,
    // shortcuts, replace rule.
    static std::string Fields(const SetupEntry& e) {
        std::string s;
        if (!e.InputPath.empty()) s += " in=" + e.InputPath;
        if (!e.OutputName.empty()) s += " out=" + e.OutputName;
        if (e.RunOption == TRunOption::RunNow) s += " run=now";
        if (e.RunOption == TRunOption::RunAtEnd) s += " run=end";
        // Shortcuts come out in the order of kShortcutWords, wherever their lines stood in the
        // script. An empty name counts as no shortcut, which is how "SHORTCUT=desktop=" leaves no
        // trace.
        for (int k = 0; k < kShortcutTypes; ++k)
            if (!e.ShortcutNames[k].empty())
                s += " " + std::string(kShortcutWords[k]) + "=" + e.ShortcutNames[k];
        // A replace rule with an empty prompt means "never replace", one with a prompt means
        // "ask". NEVER and a HAS= that found no input name to use therefore give the same text.
        if (e.ReplaceRule) s += e.HasPrompt.empty() ? " never" : " has=\"" + e.HasPrompt + "\"";
        return s;
    }
    // Every field of the project as text, one line per entry; "open" is the entry under
    // construction.
    std::vector<std::string> Describe(const SetupProject& p) const {
        std::vector<std::string> out;
        out.push_back(Out("exe=" + p.SetupFileName));
        out.push_back(p.HasQuestion ? "question=" + p.Question : "no question");
        for (int k = 0; k < p.EntryCount; ++k)
            out.push_back(Out('#' + std::to_string(k) + Fields(p.Entries[k])));
        // The table holds one entry more than EntryCount: the one still under construction after
        // the last OUTPUT. EXPECT does not end the test, so the next line checks the size again
        // before it reads that entry.
        EXPECT_EQ(p.Entries.size(), static_cast<std::size_t>(p.EntryCount) + 1);
        if (p.Entries.size() > static_cast<std::size_t>(p.EntryCount))
            out.push_back(Out("open" + Fields(p.Entries[p.EntryCount])));
        return out;
    }

    TempDir dir_;
    FakeFrontEnd ui_;
};

// Accepted scripts and the project each builds.
TEST_F(CheckScriptTest, BuildsTheProject) {
    struct Case {
        const char* name;
        std::vector<std::string> script;
        std::vector<std::string> project;
    };
    // An OUTPUT line closes the entry under construction and opens an empty one; the other entry
    // lines may come in any order before it, and a later one of the same kind wins. An OUTPUT
    // without a folder takes the folder of the latest one: after "c:\\apps\\demo\\demo.exe",
    // "readme.txt" becomes "c:\\apps\\demo\\readme.txt". The 255 characters of a value include the
    // shortcut kind: "desktop=" uses 8, so 247 of the 300 letters are left. HAS= without a prompt
    // takes the input's name in lower case, but only if its INPUT came first.
    const Case cases[] = {
        {"spaces around key and value",
         {"  exe = @/out.exe \t", "OUTPUT=x.exe"},
         {"exe=@/out.exe", "no question", "#0 out=x.exe", "open"}},
        {"a key is its first letter",
         {"Extra=@/out.exe", "q=Go?", "i=@/a.txt", "r=now", "s=desktop=D", "h=P", "Ostrich=o.txt",
          "Input=@/b.txt", "Run", "Shortcut=SENDTO=T", "N", "out=p.txt"},
         {"exe=@/out.exe", "question=Go?", "#0 in=@/a.txt out=o.txt run=now desktop=D has=\"P\"",
          "#1 in=@/b.txt out=p.txt run=end sendto=T never", "open"}},
        {"blank lines, empty keys and comments",
         {"", "   ", "=value", " \t= x", ";comment=1", " ; INPUT=@/missing", "OUTPUT=x"},
         {"exe=", "no question", "#0 out=x", "open"}},
        {"only OUTPUT", {"OUTPUT=x.exe"}, {"exe=", "no question", "#0 out=x.exe", "open"}},
        {"shortcut kinds",
         {"SHORTCUT=Desktop=My App", "SHORTCUT=STARTUP=  S  ", "SHORTCUT=programs=P=Q",
          "SHORTCUT=StartMenu=M", "SHORTCUT= sendto=T", "OUTPUT=x",
          "SHORTCUT=desktop=", "OUTPUT=y"},
         {"exe=", "no question",
          "#0 out=x desktop=My App startup=S programs=P=Q startmenu=M sendto=T", "#1 out=y",
          "open"}},
        {"shortcut name within the value's 255 characters",
         {"SHORTCUT=desktop=" + std::string(300, 'n'), "OUTPUT=x"},
         {"exe=", "no question", "#0 out=x desktop=" + std::string(247, 'n'), "open"}},
        {"run options",
         {"RUN=now", "OUTPUT=a", "RUN=NOW", "OUTPUT=b", "RUN=Now", "OUTPUT=c", "RUN=", "OUTPUT=d",
          "RUN", "OUTPUT=e", "RUN = now ", "OUTPUT=f", "OUTPUT=g"},
         {"exe=", "no question", "#0 out=a run=now", "#1 out=b run=end", "#2 out=c run=end",
          "#3 out=d run=end", "#4 out=e run=end", "#5 out=f run=now", "#6 out=g", "open"}},
        {"never and has",
         {"NEVER", "OUTPUT=a", "NEVER=yes please", "OUTPUT=b", "HAS=Replace?", "NEVER", "OUTPUT=c",
          "NEVER", "HAS=Keep?", "OUTPUT=d", "HAS=", "INPUT=@/App.EXE", "OUTPUT=e",
          "INPUT=@/App.EXE", "HAS=", "OUTPUT=f"},
         {"exe=", "no question", "#0 out=a never", "#1 out=b never", "#2 out=c never",
          "#3 out=d has=\"Keep?\"",
          "#4 in=@/App.EXE out=e never",  // HAS= before INPUT: an empty prompt
          "#5 in=@/App.EXE out=f has=\"app.exe\"", "open"}},
        {"the prompt of HAS= is the name after the last '\\' or ':'",
         {"INPUT=@/c:\\Src\\App.EXE", "HAS=", "OUTPUT=g", "INPUT=@/x:App.EXE", "HAS", "OUTPUT=h"},
         {"exe=", "no question", "#0 in=@/c:\\Src\\App.EXE out=g has=\"app.exe\"",
          "#1 in=@/x:App.EXE out=h has=\"app.exe\"", "open"}},
        {"output folders are inherited",
         {"OUTPUT=first.txt", "OUTPUT=c:\\apps\\demo\\demo.exe", "OUTPUT=readme.txt", "OUTPUT=",
          "OUTPUT=/opt/demo/bin/tool", "OUTPUT=tool.conf", "OUTPUT=d:x.txt", "OUTPUT=y.txt"},
         {"exe=", "no question", "#0 out=first.txt", "#1 out=c:\\apps\\demo\\demo.exe",
          "#2 out=c:\\apps\\demo\\readme.txt", "#3 out=c:\\apps\\demo\\",
          "#4 out=/opt/demo/bin/tool", "#5 out=/opt/demo/bin/tool.conf", "#6 out=d:x.txt",
          "#7 out=d:y.txt", "open"}},
        {"options after the last OUTPUT stay in the open entry",
         {"INPUT=@/a.txt", "OUTPUT=a", "INPUT=@/b.txt", "RUN=now", "SHORTCUT=desktop=D", "NEVER"},
         {"exe=", "no question", "#0 in=@/a.txt out=a", "open in=@/b.txt run=now desktop=D never"}},
        {"later lines overwrite earlier ones",
         {"EXE=@/one.exe", "QUESTION=First?", "INPUT=@/a.txt", "RUN=now", "SHORTCUT=desktop=D1",
          "HAS=P", "EXE=@/two.exe", "QUESTION=", "INPUT=@/b.txt", "RUN=x", "SHORTCUT=desktop=D2",
          "NEVER", "OUTPUT=o"},
         {"exe=@/two.exe", "question=", "#0 in=@/b.txt out=o run=end desktop=D2 never", "open"}},
        {"a '|' may stand in paths that the setup file does not hold",
         {"EXE=@/my|setup.exe", "QUESTION=Go?", "INPUT=@/a|b.txt", "OUTPUT=x"},
         {"exe=@/my|setup.exe", "question=Go?", "#0 in=@/a|b.txt out=x", "open"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Left out before anything is checked: the named files were not made on Windows, so the
        // case would fail with a missing input.
        if (test::kWindows && NamesPosixOnlyFiles(c.script)) continue;  // kNoPosixNames
        // Check() adds to the script, so each case needs a front end without the lines and events
        // of the case before.
        ui_ = FakeFrontEnd();
        const SetupProject project = Check(c.script);
        // Nothing after the clearing of the log: an accepted script writes no line, asks nothing
        // here and leaves the colours normal.
        EXPECT_EQ(Trace(), (std::vector<std::string>{"<normal>", "<clear>"}));
        EXPECT_TRUE(project.Accepted);
        EXPECT_FALSE(project.Stopped);
        EXPECT_EQ(Describe(project), c.project);
    }
}

// Refused means that the whole script was read and faults were listed. Stopped means that the
// check ended at an EXE line, by a "No" or because of an earlier fault, and the lines after it
// were not read.
enum class Outcome { Accepted, Refused, Stopped };

// The log, colours and questions of a check, and how it ends.
TEST_F(CheckScriptTest, ReportsEveryFault) {
    // The start of the messages that name a script line; each row adds the number and the line as
    // written. The message about a question made from the setup file's name goes on with a colon,
    // as no single line is at fault, and is written out in its rows.
    const std::string bar = "ERROR: A \"|\" can not be stored in a setup file ";
    struct Case {
        const char* name;
        std::vector<std::string> script;
        std::vector<std::string> trace;  // after "<normal>", "<clear>"
        Outcome outcome;
        bool confirm = false;
        // One answer for each question, in order. Rows that expect questions but give no answers
        // rely on the front end saying yes: the row with two existing EXE files is asked twice and
        // still accepted.
        std::deque<bool> answers = {};
        // Null leaves the name unchecked, for rows where it does not matter.
        const char* exe = nullptr;  // the SetupFileName expected, when given
    };
    // A fault does not end the check, so one run lists them all, and "<failure>" closes the list.
    // The exception is an EXE line: after an earlier fault it stops the check there, without
    // "<failure>", though it still asks about an existing file first. A '|' is judged in the
    // finished name: "OUTPUT=y.exe" holds none, yet it inherits the folder "c:\\a|b\\" and is
    // refused under its own number. Faults known only at the end, such as the question taken from
    // the setup file's name and the lack of entries, follow the ones found line by line.
    const Case cases[] = {
        {"empty script", {}, {"No input files to process...", "<failure>"}, Outcome::Refused},
        {"INPUT= without a value",
         {"INPUT=", "OUTPUT=x"},
         {"ERROR: Can not find file: ", "<failure>"},
         Outcome::Refused},
        {"INPUT of a missing file or a folder",
         {"INPUT=@/missing.txt", "INPUT=@/sub", "OUTPUT=x"},
         {"ERROR: Can not find file: @/missing.txt", "ERROR: Can not find file: @/sub",
          "<failure>"},
         Outcome::Refused},
        {"unrecognised line 4, numbers count comments and blanks",
         {"; comment", "", "OUTPUT=x", "Xyz=1"},
         {"UNRECOGNIZED LINE (#4) \"Xyz=1\"", "<failure>"},
         Outcome::Refused},
        {"the line is quoted as written",
         {"OUTPUT=x", "   Xyz = 1 \t"},
         {"UNRECOGNIZED LINE (#2) \"   Xyz = 1 \t\"", "<failure>"},
         Outcome::Refused},
        {"keys that begin with no key letter",
         {"OUTPUT=x", "1=2", "#include", "-"},
         {"UNRECOGNIZED LINE (#2) \"1=2\"", "UNRECOGNIZED LINE (#3) \"#include\"",
          "UNRECOGNIZED LINE (#4) \"-\"", "<failure>"},
         Outcome::Refused},
        {"shortcut types",
         {"SHORTCUT=desktop =My App", "SHORTCUT=desktop", "SHORTCUT=Taskbar=T", "SHORTCUT==T",
          "SHORTCUT", "OUTPUT=x"},
         {"UNRECOGNIZED LINE (#1) \"SHORTCUT=desktop =My App\"",
          "UNRECOGNIZED LINE (#2) \"SHORTCUT=desktop\"",
          "UNRECOGNIZED LINE (#3) \"SHORTCUT=Taskbar=T\"", "UNRECOGNIZED LINE (#4) \"SHORTCUT==T\"",
          "UNRECOGNIZED LINE (#5) \"SHORTCUT\"", "<failure>"},
         Outcome::Refused},
        {"INPUT without OUTPUT",
         {"INPUT=@/a.txt", "RUN=now"},
         {"No input files to process...", "<failure>"},
         Outcome::Refused},
        {"two existing EXE files asked in order, the second wins",
         {"EXE=@/old1.exe", "EXE=@/old2.exe", "OUTPUT=x"},
         {"<ask Are you sure you want to replace:@/old1.exe>",
          "<ask Are you sure you want to replace:@/old2.exe>"},
         Outcome::Accepted,
         true,
         {},
         "@/old2.exe"},
        {"no question without Confirm Replace",
         {"EXE=@/old1.exe", "OUTPUT=x"},
         {},
         Outcome::Accepted,
         false,
         {},
         "@/old1.exe"},
        {"no question for a new file or a folder",
         {"EXE=@/sub", "EXE=@/new.exe", "OUTPUT=x"},
         {},
         Outcome::Accepted,
         true,
         {},
         "@/new.exe"},
        {"No stops the check, later lines unread",
         {"OUTPUT=x", "EXE=@/old1.exe", "Xyz", "INPUT=@/missing"},
         {"<ask Are you sure you want to replace:@/old1.exe>"},
         Outcome::Stopped,
         true,
         {false}},
        {"No to the second question",
         {"EXE=@/old1.exe", "EXE=@/old2.exe", "Xyz"},
         {"<ask Are you sure you want to replace:@/old1.exe>",
          "<ask Are you sure you want to replace:@/old2.exe>"},
         Outcome::Stopped,
         true,
         {true, false}},
        {"an EXE line after a fault stops in normal colours",
         {"Xyz", "EXE=@/new.exe", "INPUT=@/missing", "Abc"},
         {"UNRECOGNIZED LINE (#1) \"Xyz\""},
         Outcome::Stopped},
        {"an EXE line after a fault still asks, then stops",
         {"INPUT=@/missing", "EXE=@/old1.exe", "Xyz"},
         {"ERROR: Can not find file: @/missing",
          "<ask Are you sure you want to replace:@/old1.exe>"},
         Outcome::Stopped,
         true},
        {"a '|' in the question",
         {"QUESTION=Go|Stop?", "OUTPUT=x"},
         {bar + "(#1) \"QUESTION=Go|Stop?\"", "<failure>"},
         Outcome::Refused},
        {"a '|' in an output name, also when inherited",
         {"OUTPUT=c:\\a|b\\x.exe", "OUTPUT=y.exe", "OUTPUT=z|.exe"},
         {bar + "(#1) \"OUTPUT=c:\\a|b\\x.exe\"", bar + "(#2) \"OUTPUT=y.exe\"",
          bar + "(#3) \"OUTPUT=z|.exe\"", "<failure>"},
         Outcome::Refused},
        {"a '|' in a shortcut name",
         {"SHORTCUT=programs=A|B", "OUTPUT=x"},
         {bar + "(#1) \"SHORTCUT=programs=A|B\"", "<failure>"},
         Outcome::Refused},
        {"a '|' in a HAS prompt, given or from the input's name",
         {"HAS=Replace|Keep", "OUTPUT=x", "INPUT=@/a|b.txt", "HAS=", "OUTPUT=y"},
         {bar + "(#1) \"HAS=Replace|Keep\"", bar + "(#4) \"HAS=\"", "<failure>"},
         Outcome::Refused},
        {"a '|' in the question that stands for the setup file's name",
         {"EXE=@/my|setup.exe", "QUESTION=", "OUTPUT=x"},
         {"ERROR: A \"|\" can not be stored in a setup file: the question would be "
          "\"my|setup.exe\"",
          "<failure>"},
         Outcome::Refused},
        {"every fault is listed at once",
         {"INPUT=@/missing1", "Xyz", "SHORTCUT=desktop", "QUESTION=a|b", "INPUT=@/missing2",
          "SHORTCUT=startup=a|b"},
         {"ERROR: Can not find file: @/missing1", "UNRECOGNIZED LINE (#2) \"Xyz\"",
          "UNRECOGNIZED LINE (#3) \"SHORTCUT=desktop\"", bar + "(#4) \"QUESTION=a|b\"",
          "ERROR: Can not find file: @/missing2", bar + "(#6) \"SHORTCUT=startup=a|b\"",
          "No input files to process...", "<failure>"},
         Outcome::Refused},
        {"the question fault comes before the missing entries",
         {"EXE=@/my|setup.exe", "QUESTION="},
         {"ERROR: A \"|\" can not be stored in a setup file: the question would be "
          "\"my|setup.exe\"",
          "No input files to process...", "<failure>"},
         Outcome::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (test::kWindows && NamesPosixOnlyFiles(c.script)) continue;  // kNoPosixNames
        // The new front end has to come before the two settings below, as it would wipe them out.
        ui_ = FakeFrontEnd();
        ui_.confirm_replace = c.confirm;
        ui_.answers = c.answers;
        const SetupProject project = Check(c.script);
        std::vector<std::string> expected{"<normal>", "<clear>"};
        expected.insert(expected.end(), c.trace.begin(), c.trace.end());
        EXPECT_EQ(Trace(), expected);
        // Stopped is looked at first, so a project that was both stopped and accepted would pass
        // as stopped. The extra check below catches that.
        const Outcome outcome = project.Stopped    ? Outcome::Stopped
                                : project.Accepted ? Outcome::Accepted
                                                   : Outcome::Refused;
        EXPECT_EQ(outcome, c.outcome);
        if (c.outcome == Outcome::Stopped) {
            EXPECT_FALSE(project.Accepted);
        }
        if (c.exe) {
            // Out() turns the temporary folder back into "@", the form in which the table gives
            // the name.
            EXPECT_EQ(Out(project.SetupFileName), c.exe);
        }
    }
}

// A refused INPUT line leaves the entry's input as it was.
TEST_F(CheckScriptTest, InputsMissingOr2GiBOrMoreAreRefused) {
    dir_.Write("big.bin", "");
    dir_.Write("fits.bin", "");
    // 2147483648 bytes is the smallest size refused, and one byte less, as in fits.bin, the
    // largest accepted. The shift is done in 64 bits because 1 << 31 does not fit a signed 32-bit
    // int.
    fs::resize_file(dir_.Path("big.bin"), std::uint64_t{1} << 31);  // sparse: no space taken
    fs::resize_file(dir_.Path("fits.bin"), (std::uint64_t{1} << 31) - 1);
    // Entry 0 gets a good INPUT and then one that is too large, entry 1 a good one and then a
    // missing one, so each shows whether the refused line disturbed the path set before it. Entry
    // 2 has only the file just under the limit.
    const SetupProject project =
        Check({"INPUT=@/a.txt", "INPUT=@/big.bin", "OUTPUT=a", "INPUT=@/b.txt", "INPUT=@/missing",
               "OUTPUT=b", "INPUT=@/fits.bin", "OUTPUT=c"});
    EXPECT_EQ(Trace(),
              (std::vector<std::string>{"<normal>", "<clear>",
                                        "ERROR: File is too large (2 GiB or more): @/big.bin",
                                        "ERROR: Can not find file: @/missing", "<failure>"}));
    EXPECT_FALSE(project.Accepted);
    // The project is filled in even though it is refused, which lets the test see that a.txt and
    // b.txt survived the bad lines after them.
    EXPECT_EQ(Describe(project),
              (std::vector<std::string>{"exe=", "no question", "#0 in=@/a.txt out=a",
                                        "#1 in=@/b.txt out=b", "#2 in=@/fits.bin out=c", "open"}));
}

// Enough entries to make the table grow many times, with the values checked afterwards to show
// that growth loses nothing and mixes up no entries.
TEST_F(CheckScriptTest, EntryTableGrows) {
    std::vector<std::string> script;
    for (int k = 0; k < 1500; ++k) {
        // Odd entries take a.txt and even ones b.txt, so an entry that slid by one place would
        // show the wrong input.
        script.push_back(k % 2 ? "INPUT=@/a.txt" : "INPUT=@/b.txt");
        script.push_back("OUTPUT=f" + std::to_string(k));
    }
    // Stands after the last OUTPUT, so it belongs to the open entry, Entries[1500], and must not
    // reach back into entry 1499.
    script.push_back("RUN=now");
    const SetupProject project = Check(script);
    EXPECT_TRUE(project.Accepted);
    ASSERT_EQ(project.EntryCount, 1500);
    // ASSERT and not EXPECT: the checks below index up to 1500 and would read past the end of a
    // shorter table.
    ASSERT_EQ(project.Entries.size(), 1501u);
    // Both ends of the table and the places around 1000, where a limit of a thousand entries would
    // show.
    for (int k : {0, 998, 999, 1000, 1499}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(project.Entries[k].OutputName, "f" + std::to_string(k));
        EXPECT_EQ(Out(project.Entries[k].InputPath), k % 2 ? "@/a.txt" : "@/b.txt");
        EXPECT_EQ(project.Entries[k].RunOption, TRunOption::RunNone);
    }
    EXPECT_EQ(project.Entries[1500].RunOption, TRunOption::RunNow);
}

// --- folder and mask inputs ----------------------------------------------------------------

// "@/tree" holds, besides the fixture's files:
//   tree/b.txt  tree/a.txt  tree/.hidden  tree/z.txt  tree/z/deep/x.bin  tree/empty/
//   tree/docs/notes.txt  tree/docs/README.TXT  tree/docs/pic.png  tree/docs/old.txt/ (a folder)
class FolderInputTest : public CheckScriptTest {
  protected:
    void SetUp() override {
        CheckScriptTest::SetUp();
        // "old.txt" is a folder on purpose: its name fits the mask "*.txt", so a mask that went by
        // names alone would wrongly take it in. "empty" gives a folder input with no files at all.
        // The folders are made first, as the files below go into them.
        for (const char* name : {"tree/z/deep", "tree/empty", "tree/docs/old.txt"})
            fs::create_directories(dir_.Path(name));
        for (const char* name :
             {"tree/b.txt", "tree/a.txt", "tree/.hidden", "tree/z.txt", "tree/z/deep/x.bin",
              "tree/docs/notes.txt", "tree/docs/README.TXT", "tree/docs/pic.png"})
            dir_.Write(name, "data");
    }
};

TEST_F(FolderInputTest, OneEntryPerFileInNameOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> script;
        std::vector<std::string> project;
    };
    // On OUTPUT the entry turns into one entry per file, each with a copy of its replace rule. The
    // order is by the bytes of the relative path: README.TXT before notes.txt, since 'R' is 0x52
    // and 'n' 0x6E, and z.txt before z/deep/x.bin, since '.' is 0x2E and '/' 0x2F. The last
    // separator of the OUTPUT joins the rest: "c:\\app/z\\" and "deep/x.bin" give
    // "c:\\app/z\\deep\\x.bin". A later INPUT of a single file drops the folder input and leaves
    // one plain entry.
    const Case cases[] = {
        {"a folder: every file at every depth, dot files too, sorted by relative path",
         {"INPUT=@/tree/", "NEVER", "OUTPUT=/opt/app/", "INPUT=@/a.txt", "OUTPUT=a.txt"},
         {"exe=", "no question", "#0 in=@/tree/.hidden out=/opt/app/.hidden never",
          "#1 in=@/tree/a.txt out=/opt/app/a.txt never",
          "#2 in=@/tree/b.txt out=/opt/app/b.txt never",
          "#3 in=@/tree/docs/README.TXT out=/opt/app/docs/README.TXT never",
          "#4 in=@/tree/docs/notes.txt out=/opt/app/docs/notes.txt never",
          "#5 in=@/tree/docs/pic.png out=/opt/app/docs/pic.png never",
          "#6 in=@/tree/z.txt out=/opt/app/z.txt never",
          "#7 in=@/tree/z/deep/x.bin out=/opt/app/z/deep/x.bin never",
          // The OUTPUT folder is the latest folder: a.txt goes there.
          "#8 in=@/a.txt out=/opt/app/a.txt", "open"}},
        {"a mask: the files of one folder whose names match, in any case; no folders",
         {"INPUT=@/tree/docs/*.txt", "HAS=Replace it?", "OUTPUT=c:\\docs\\"},
         {"exe=", "no question",
          "#0 in=@/tree/docs/README.TXT out=c:\\docs\\README.TXT has=\"Replace it?\"",
          "#1 in=@/tree/docs/notes.txt out=c:\\docs\\notes.txt has=\"Replace it?\"", "open"}},
        {"the OUTPUT's '\\' joins the parts below the folder",
         {"INPUT=@/tree/z/", "OUTPUT=c:\\app/z\\"},
         {"exe=", "no question", "#0 in=@/tree/z/deep/x.bin out=c:\\app/z\\deep\\x.bin", "open"}},
        {"HAS= after a folder INPUT asks with each file's own name",
         {"INPUT=@/tree/docs/?otes.*", "HAS=", "OUTPUT=d:", "INPUT=@/tree/z/", "HAS=", "HAS=P",
          "OUTPUT=/z/"},
         {"exe=", "no question", "#0 in=@/tree/docs/notes.txt out=d:notes.txt has=\"notes.txt\"",
          "#1 in=@/tree/z/deep/x.bin out=/z/deep/x.bin has=\"P\"", "open"}},
        {"an empty OUTPUT is the latest folder; a later INPUT of a file wins",
         {"OUTPUT=/opt/x", "INPUT=@/tree/docs/p*", "OUTPUT=", "INPUT=@/tree/", "INPUT=@/a.txt",
          "OUTPUT=one.txt"},
         {"exe=", "no question", "#0 out=/opt/x", "#1 in=@/tree/docs/pic.png out=/opt/pic.png",
          "#2 in=@/a.txt out=/opt/one.txt", "open"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui_ = FakeFrontEnd();
        const SetupProject project = Check(c.script);
        EXPECT_EQ(Trace(), (std::vector<std::string>{"<normal>", "<clear>"}));
        EXPECT_TRUE(project.Accepted);
        EXPECT_EQ(Describe(project), c.project);
    }
}

TEST_F(FolderInputTest, RefusesWhatCannotBeAFolderEntry) {
    // Ends before the blank, as two kinds of message start this way: with " (#n)" for a fault of
    // one line, with ": " for a name that came from a file found on disk.
    const std::string bar = "ERROR: A \"|\" can not be stored in a setup file";
    struct Case {
        const char* name;
        std::vector<std::string> script;
        std::vector<std::string> trace;  // after "<normal>", "<clear>"
        // Set by hand because the row reaches its file by the mask "@/a|*", which
        // NamesPosixOnlyFiles does not recognise.
        bool posix_only = false;
    };
    const Case cases[] = {
        {"a missing folder, a mask in a missing folder, a folder without its separator",
         {"INPUT=@/nowhere/", "INPUT=@/nowhere/*.txt", "INPUT=@/tree", "OUTPUT=x"},
         {"ERROR: Can not find file: @/nowhere/", "ERROR: Can not find file: @/nowhere/*.txt",
          "ERROR: Can not find file: @/tree", "<failure>"}},
        {"an empty folder, a mask that matches no file (a folder is none)",
         {"INPUT=@/tree/empty/", "INPUT=@/tree/*.none", "INPUT=@/tree/docs/old.*", "OUTPUT=x"},
         {"ERROR: No file matches: @/tree/empty/", "ERROR: No file matches: @/tree/*.none",
          "ERROR: No file matches: @/tree/docs/old.*", "<failure>"}},
        {"RUN and SHORTCUT in a folder entry, before and after its INPUT",
         {"RUN=now", "INPUT=@/tree/docs/*.txt", "SHORTCUT=desktop=D",
          "SHORTCUT=desktop=", "OUTPUT=/opt/", "RUN=now", "INPUT=@/a.txt", "OUTPUT=a"},
         {"ERROR: RUN can not apply to a folder or mask INPUT (#1) \"RUN=now\"",
          "ERROR: SHORTCUT can not apply to a folder or mask INPUT (#3) \"SHORTCUT=desktop=D\"",
          "ERROR: SHORTCUT can not apply to a folder or mask INPUT (#4) \"SHORTCUT=desktop=\"",
          "<failure>"}},
        {"the OUTPUT must name a folder",
         {"INPUT=@/tree/z/", "OUTPUT=", "INPUT=@/tree/docs/*.txt", "OUTPUT=/opt/docs"},
         {"ERROR: The OUTPUT of a folder or mask INPUT must name a folder, ending in \"/\" or "
          "\"\\\" (#2) \"OUTPUT=\"",
          "ERROR: The OUTPUT of a folder or mask INPUT must name a folder, ending in \"/\" or "
          "\"\\\" (#4) \"OUTPUT=/opt/docs\"",
          "<failure>"}},
        {"a '|' in the OUTPUT folder, in a file's name, in a file's own prompt",
         {"INPUT=@/tree/z/", "OUTPUT=/a|b/", "INPUT=@/a|*", "HAS=", "OUTPUT=/c/"},
         {bar + " (#2) \"OUTPUT=/a|b/\"", bar + ": the output name would be \"/c/a|b.txt\"",
          bar + ": the prompt would be \"a|b.txt\"", "<failure>"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (test::kWindows && c.posix_only) continue;  // kNoPosixNames
        ui_ = FakeFrontEnd();
        const SetupProject project = Check(c.script);
        std::vector<std::string> expected{"<normal>", "<clear>"};
        expected.insert(expected.end(), c.trace.begin(), c.trace.end());
        EXPECT_EQ(Trace(), expected);
        EXPECT_FALSE(project.Accepted);
        // Refused but not stopped: the whole script was read, so all the faults of a row are
        // listed together.
        EXPECT_FALSE(project.Stopped);
    }
}

// Links to files are followed, links to folders never; what is no file is named and left out.
TEST_F(FolderInputTest, Links) {
    if (test::kWindows) GTEST_SKIP() << test::kNoSymlinks;
    // The three links in tree/z cover the kinds: to a file, to the folder above, and to nothing.
    // "up" leads back to tree, which holds z again, so a search that followed it would go round in
    // circles. "docs-link" lies outside and is named by the script itself.
    fs::create_symlink(dir_.Path("a.txt"), dir_.Path("tree/z/to-a"));
    fs::create_symlink("..", dir_.Path("tree/z/up"));
    fs::create_symlink("nothing", dir_.Path("tree/z/dead"));
    fs::create_directory_symlink(dir_.Path("tree/docs"), dir_.Path("docs-link"));
    // The same folder is read twice, once with every depth below it and once by a mask that stays
    // in it, and then a mask goes through a link to a folder.
    const SetupProject project = Check({"INPUT=@/tree/z/", "OUTPUT=/z/", "INPUT=@/tree/z/*",
                                        "OUTPUT=/m/", "INPUT=@/docs-link/*.png", "OUTPUT=/d/"});
    // "dead" is named for each INPUT that meets it, so twice. "up" is named only for the folder
    // input, which would otherwise have gone into it; a mask takes no folders and passes over it
    // without a word.
    EXPECT_EQ(Trace(), (std::vector<std::string>{
                           "<normal>", "<clear>", "WARNING: Not a file, left out: @/tree/z/dead",
                           "WARNING: Link to a folder not followed: @/tree/z/up",
                           "WARNING: Not a file, left out: @/tree/z/dead"}));
    // Warnings alone do not refuse a script, and no "<failure>" stands in the log.
    EXPECT_TRUE(project.Accepted);
    // The mask leaves out x.bin, which lies a folder deeper, but takes to-a. Entries from a link
    // keep the link's own name, not the name of a.txt. A folder link that the INPUT names itself
    // is gone through: pic.png is found by way of docs-link.
    EXPECT_EQ(Describe(project),
              (std::vector<std::string>{
                  "exe=", "no question", "#0 in=@/tree/z/deep/x.bin out=/z/deep/x.bin",
                  "#1 in=@/tree/z/to-a out=/z/to-a", "#2 in=@/tree/z/to-a out=/m/to-a",
                  "#3 in=@/docs-link/pic.png out=/d/pic.png", "open"}));
}

// A folder that cannot be listed is a fault: the entry would silently lack its files.
TEST_F(FolderInputTest, AFolderThatCannotBeReadIsRefused) {
#ifdef _WIN32
    GTEST_SKIP() << test::kNoPosixModes;
#else
    // The permission bits do not hold root back, so the folder would be read and no fault would
    // come.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    fs::permissions(dir_.Path("tree/docs"), fs::perms::none);
    const SetupProject project = Check({"INPUT=@/tree/", "OUTPUT=/t/"});
    // Given back right after the check and before any expectation, so that the folder can be read
    // and removed again whatever the test finds.
    fs::permissions(dir_.Path("tree/docs"), fs::perms::owner_all);
    EXPECT_EQ(Trace(),
              (std::vector<std::string>{"<normal>", "<clear>",
                                        "ERROR: Can not read folder: @/tree/docs", "<failure>"}));
    // The files that could be read, such as tree/a.txt, are not kept either: no part of the folder
    // reaches the entry.
    EXPECT_EQ(project.Entries[0].InputPath, "");
#endif
}

// --- faults of the setup file itself -----------------------------------------------------------

TEST_F(CheckScriptTest, TheSetupFileIsNoneOfItsOwnFiles) {
    struct Case {
        const char* name;
        std::vector<std::string> script;
        std::vector<std::string> trace;  // after "<normal>", "<clear>"
    };
    // Set once for all the cases. The loop therefore clears the script and the events by hand and
    // does not take a new front end, which would lose this path.
    ui_.header_file = In("@/App.EXE");
    // Files are compared by what they are and not by how they are written, so "@/sub/../a.txt" is
    // recognised as a.txt. Each spelling is told once: the second plain "@/a.txt" adds no line,
    // the one through "sub/.." does. For the header the message gives the header's own path,
    // "@/App.EXE", although the script wrote it another way. A setup file that does not exist yet
    // cannot be the same file as anything.
    const Case cases[] = {
        {"an input by the same name or another",
         {"EXE=@/a.txt", "INPUT=@/a.txt", "OUTPUT=x", "INPUT=@/sub/../a.txt", "OUTPUT=y",
          "INPUT=@/a.txt", "OUTPUT=z", "INPUT=@/b.txt", "OUTPUT=b"},
         {"ERROR: The setup file is one of its own input files: @/a.txt",
          "ERROR: The setup file is one of its own input files: @/sub/../a.txt", "<failure>"}},
        {"a file of a folder input",
         {"EXE=@/sub/inside.txt", "INPUT=@/sub/", "OUTPUT=/s/"},
         {"ERROR: The setup file is one of its own input files: @/sub/inside.txt", "<failure>"}},
        {"the setup header file",
         {"EXE=@/sub/../App.EXE", "INPUT=@/a.txt", "OUTPUT=x"},
         {"ERROR: The setup file is the setup header file: @/App.EXE", "<failure>"}},
        {"a setup file that is not there yet is nothing else",
         {"EXE=@/new.exe", "INPUT=@/a.txt", "OUTPUT=x"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui_.events.clear();
        ui_.script.clear();
        const SetupProject project = Check(c.script);
        std::vector<std::string> expected{"<normal>", "<clear>"};
        expected.insert(expected.end(), c.trace.begin(), c.trace.end());
        EXPECT_EQ(Trace(), expected);
        // A row without expected lines is one that must be accepted; the other rows must be
        // refused.
        EXPECT_EQ(project.Accepted, c.trace.empty());
    }
    if (!test::kWindows) {  // kNoSymlinks
        // The setup file is named through a link, so its name differs from the input's in every
        // way, yet writing to it would touch b.txt.
        fs::create_symlink(dir_.Path("b.txt"), dir_.Path("b-link"));
        ui_.events.clear();
        ui_.script.clear();
        Check({"EXE=@/b-link", "INPUT=@/b.txt", "OUTPUT=x"});
        EXPECT_EQ(Trace(), (std::vector<std::string>{
                               "<normal>", "<clear>",
                               "ERROR: The setup file is one of its own input files: @/b.txt",
                               "<failure>"}));
    }
}

// No file name holds a NUL byte: the value is not cut there on its way to the file system.
TEST_F(CheckScriptTest, ANulByteNamesNoFile) {
    // Built with a count, since a std::string made from the literal "\0" alone would be empty.
    const std::string nul(1, '\0');
    // The part before the NUL is a file that exists, so the answer would be true if the name were
    // cut there.
    EXPECT_FALSE(FileExists(dir_.Path("a.txt") + nul + "junk"));
    // Each value starts with the name of something real, a.txt or the folder sub, and would be
    // found if cut at its NUL. The last one ends in "/", so it goes the way of a folder input and
    // shows the same there.
    const SetupProject project = Check({"EXE=@/a.txt" + nul + "x", "INPUT=@/a.txt" + nul + "junk",
                                        "INPUT=@/sub/" + nul + "/", "OUTPUT=x"});
    EXPECT_EQ(Trace(),
              (std::vector<std::string>{
                  "<normal>", "<clear>", "ERROR: Can not find file: @/a.txt" + nul + "junk",
                  "ERROR: Can not find file: @/sub/" + nul + "/", "<failure>"}));
}

// --- what the stub would refuse ----------------------------------------------------------------

std::string LittleEndian32(std::uint32_t v) {
    // Lowest byte first, by shifts, so the result does not depend on the byte order of the
    // machine: 0x40 gives the bytes 40 00 00 00.
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// Headers told by their bytes: ELF; MZ with a PE header at the offset that 0x3C gives.
const std::string kElf = std::string(
                             "\x7F"
                             "ELF\x02\x01\x01",
                             7) +
                         std::string(57, '\0');
// "MZ" and 0x3A zero bytes fill the first 0x3C bytes, the four-byte offset field follows, and its
// value 0x40 is the very next position, where the PE signature stands. The signature needs a
// length, as it holds two NUL bytes. The 20 zero bytes after it have the size of a COFF file
// header.
const std::string kPe = "MZ" + std::string(0x3A, '\0') + LittleEndian32(0x40) +
                        std::string("PE\0\0", 4) + std::string(20, '\0');

TEST(StubKindOf, TellsTheStubByItsBytes) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        StubKind kind;
    };
    // "\x7F" and "ELF" are separate literals because 'E' is a hex digit and would be read as part
    // of the escape. The bad offsets must not lead to a read outside the file: 0x7FFFFFFF lies far
    // past the end, and 0x3C points at the offset field itself, whose bytes 3C 00 00 00 are no
    // signature.
    const Case cases[] = {
        {"elf", kElf, StubKind::Linux},
        {"elf, nothing more",
         "\x7F"
         "ELF",
         StubKind::Linux},
        {"pe", kPe, StubKind::Windows},
        {"mz without a pe header", "MZ" + std::string(0x3A, '\0') + LittleEndian32(0x40) + "NE\0\0",
         StubKind::Unknown},
        {"pe offset past the end", "MZ" + std::string(0x3A, '\0') + LittleEndian32(0x7FFFFFFF),
         StubKind::Unknown},
        {"pe offset into its own field", "MZ" + std::string(0x3A, '\0') + LittleEndian32(0x3C),
         StubKind::Unknown},
        {"mz, short", "MZ", StubKind::Unknown},
        {"empty", "", StubKind::Unknown},
        {"elf in lower case",
         "\x7F"
         "elf",
         StubKind::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StubKindOf(dir.Write("h.bin", c.bytes)), c.kind);
    }
    // A file that is missing or cannot be read as a file is told as Unknown, the same answer as
    // for foreign bytes.
    EXPECT_EQ(StubKindOf(dir.Path("missing")), StubKind::Unknown);
    EXPECT_EQ(StubKindOf(dir.Path()), StubKind::Unknown);  // a folder
}

class StubRulesTest : public CheckScriptTest {
  protected:
    // One file for each kind of content that matters to RUN: an ELF program, a script with "#!",
    // text without it, an empty file, other bytes, and a Windows program. text.sh holds a tab, a
    // form feed, a vertical tab and an escape byte, which still count as text, while the bytes 1,
    // 2 and 3 of binary.bin do not.
    void SetUp() override {
        CheckScriptTest::SetUp();
        dir_.Write("prog", kElf);
        dir_.Write("script.sh", "#!/bin/sh\necho hi\n");
        dir_.Write("text.sh", "echo hi\n\tdone\r\n\f\v\x1b[0m\n");
        dir_.Write("empty", "");
        dir_.Write("binary.bin", std::string("\x01\x02\x03", 3));
        dir_.Write("tool.exe", kPe);
    }
    // The trace of a check of `script` over a header of `bytes`.
    std::vector<std::string> CheckWith(const std::string& bytes,
                                       const std::vector<std::string>& script) {
        // A new front end on each call, as the Linux test checks each script twice, under two
        // headers. The header path must be set after that and before the check, which picks its
        // rules by the bytes of this file.
        ui_ = FakeFrontEnd();
        ui_.header_file = dir_.Write("stub.hdr", bytes);
        Check(script);
        return Trace();
    }
};

TEST_F(StubRulesTest, RefusesWhatTheLinuxStubRefuses) {
    // Stops after "(#", so a row adds the line number and the name, as in "4): c:\\app\\a.txt".
    const std::string windows =
        "ERROR: Output name is a Windows path (a drive or '\\'), which the "
        "Linux installer can not place (#";
    struct Case {
        const char* name;
        std::vector<std::string> script;
        std::vector<std::string> trace;  // after "<normal>", "<clear>"
    };
    const Case cases[] = {
        {"names it cannot place",
         {"INPUT=@/a.txt", "OUTPUT=~", "INPUT=@/a.txt", "OUTPUT=c:\\app\\a.txt", "INPUT=@/a.txt",
          "OUTPUT=D:a.txt", "INPUT=@/a.txt", "OUTPUT=app\\a.txt", "INPUT=@/a.txt",
          "OUTPUT=/opt/../../etc/a", "INPUT=@/a.txt", "OUTPUT=~/../a", "INPUT=@/a.txt",
          "OUTPUT=/opt/dir/", "INPUT=@/a.txt", "OUTPUT=/", "INPUT=@/a.txt", "OUTPUT=./"},
         {"ERROR: Output name names no file (#2): ~", windows + "4): c:\\app\\a.txt",
          windows + "6): D:a.txt", windows + "8): app\\a.txt",
          "ERROR: Output name leads out of its folder (\"..\") (#10): /opt/../../etc/a",
          "ERROR: Output name leads out of its folder (\"..\") (#12): ~/../a",
          "ERROR: Output name names no file (#14): /opt/dir/",
          "ERROR: Output name names no file (#16): /", "ERROR: Output name names no file (#18): ./",
          "<failure>"}},
        {"shortcut names are the Linux installer's to make into file names",
         {"INPUT=@/a.txt", "SHORTCUT=desktop=a:b", "SHORTCUT=programs=..\\up",
          "SHORTCUT=sendto=caf\xE9", "OUTPUT=/opt/a.txt"},
         {}},
        {"a name with a NUL byte",
         {"INPUT=@/a.txt", std::string("OUTPUT=/a\0b", 11)},
         {"ERROR: Output name holds a NUL byte (#2): /a" + std::string(1, '\0') + "b",
          "<failure>"}},
        {"names of entries without a file are never written, so never judged",
         {"OUTPUT=c:\\x", "INPUT=@/a.txt", "OUTPUT=/opt/a.txt"},
         {}},
        {"a setup without any file",
         {"OUTPUT=/opt/x", "INPUT=@/missing", "OUTPUT=/opt/y"},
         {"ERROR: Can not find file: @/missing",
          "ERROR: No entry has an INPUT file: the setup file would install nothing", "<failure>"}},
        {"RUN on programs, on text, on other bytes",
         {"INPUT=@/prog",
          "RUN=now",
          "OUTPUT=/opt/prog",
          "INPUT=@/script.sh",
          "RUN=end",
          "OUTPUT=/opt/script.sh",
          "RUN=now",
          "INPUT=@/text.sh",
          "OUTPUT=/opt/text.sh",
          "INPUT=@/empty",
          "RUN=now",
          "RUN=end",
          "OUTPUT=/opt/empty",
          "INPUT=@/binary.bin",
          "RUN=now",
          "OUTPUT=/opt/binary.bin",
          "INPUT=@/tool.exe",
          "RUN=now",
          "OUTPUT=/opt/tool.exe",
          "INPUT=@/binary.bin",
          "OUTPUT=/opt/not-run.bin"},
         {"WARNING: RUN on a text file without \"#!\", which the Linux installer can not start "
          "(#7): @/text.sh",
          "WARNING: RUN on a text file without \"#!\", which the Linux installer can not start "
          "(#12): @/empty",
          "ERROR: RUN on a file that is not a program (no ELF, no \"#!\") (#15): @/binary.bin",
          "ERROR: RUN on a file that is not a program (no ELF, no \"#!\") (#18): @/tool.exe",
          "<failure>"}},
        {"two entries that install the same file: a warning once per name",
         {"INPUT=@/a.txt", "OUTPUT=/opt/a.txt", "INPUT=@/b.txt", "OUTPUT=//opt/./a.txt",
          "INPUT=@/b.txt", "OUTPUT=/opt/a.txt", "INPUT=@/a.txt", "OUTPUT=/opt/A.txt",
          "INPUT=@/a.txt", "OUTPUT=~/x", "INPUT=@/a.txt", "OUTPUT=~//x", "INPUT=@/a.txt",
          "OUTPUT=x"},
         {"WARNING: More than one entry installs the same file: /opt/a.txt",
          "WARNING: More than one entry installs the same file: ~/x"}},
        {
            "every file of a folder entry",
            {"INPUT=@/sub/", "OUTPUT=c:\\sub\\", "INPUT=@/sub/", "OUTPUT=/sub/"},
            {windows + "2): c:\\sub\\inside.txt"},
        },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected{"<normal>", "<clear>"};
        expected.insert(expected.end(), c.trace.begin(), c.trace.end());
        // This row's list leaves out the closing "<failure>", so it is added here. The row is
        // found by its name, and a change of that text must be made in both places.
        if (std::string(c.name) == "every file of a folder entry") expected.push_back("<failure>");
        EXPECT_EQ(CheckWith(kElf, c.script), expected);
        // A header of no known kind: no rule at all.
        expected = {"<normal>", "<clear>"};
        // Under a header of unknown kind only the faults that CheckScript finds by itself remain,
        // and in these rows those are the missing inputs. The comparison below then shows that the
        // same script passes the rest.
        for (const std::string& line : c.trace)
            if (line.starts_with("ERROR: Can not find")) expected.push_back(line);
        // More than the two opening events means that at least one fault is expected, and then the
        // log ends in the failure colours.
        if (expected.size() > 2) expected.push_back("<failure>");
        // The ELF bytes are there but not at the start of the file, so the header must not be
        // taken for a Linux stub.
        EXPECT_EQ(CheckWith("PSTUB\x7F"
                            "ELF",
                            c.script),
                  expected);
    }
}

TEST_F(StubRulesTest, RefusesWhatTheWindowsStubRefuses) {
    // Ends after "(#" like its Linux counterpart. One message serves all these causes, so a row
    // shows the cause only by the name it uses.
    const std::string not_windows =
        "ERROR: Output name is no Windows file name (a ':' past the drive, <>\"|?*, a control "
        "byte, a trailing dot or space, or a device name such as NUL) (#";
    struct Case {
        const char* name;
        std::vector<std::string> script;
        std::vector<std::string> trace;  // after "<normal>", "<clear>"
    };
    // Names are judged part by part: "c:\\x \\y" fails for the blank that ends its first folder,
    // and "con.txt" is a device name despite its ending. A shortcut is judged as it finally
    // stands, so "con" in an entry that later says "Tool" is not told. Not UTF-8 covers a lone
    // byte, overlong forms such as C0 AF, values above U+10FFFF such as F4 90 80 80, and a
    // sequence cut short, but the encoded surrogate ED A0 80 passes. Paths that differ only in
    // case or separators are one file, reported as first written.
    const Case cases[] = {
        {"names it places, a RUN on anything",
         {"INPUT=@/a.txt", "OUTPUT=c:\\app\\a.txt", "INPUT=@/binary.bin", "RUN=now",
          "OUTPUT=D:\\b.bin", "INPUT=@/a.txt", "OUTPUT=~\\docs\\a.txt", "INPUT=@/a.txt",
          "OUTPUT=/opt/a.txt", "INPUT=@/a.txt", "OUTPUT=rel/a.txt", "INPUT=@/a.txt", "OUTPUT=c:\\~",
          "INPUT=@/a.txt", "OUTPUT=~x", "INPUT=@/a.txt",
          "OUTPUT=c:\\caf\xC3\xA9\\\xE2\x82\xAC \xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xED\xA0\x80.txt"},
         {}},
        {"shortcut names it keeps, and no shortcut",
         {"INPUT=@/a.txt", "SHORTCUT=desktop=Tool", "SHORTCUT=programs=Group\\Caf\xC3\xA9",
          "SHORTCUT=startmenu=", "OUTPUT=c:\\app\\a.txt"},
         {}},
        {"shortcut names it refuses, each on its own line",
         {"INPUT=@/a.txt", "SHORTCUT=desktop=a:b", "SHORTCUT=startup=..\\up",
          "SHORTCUT=programs=Group\\", "SHORTCUT=startmenu=\\", "SHORTCUT=sendto=caf\xE9",
          "OUTPUT=c:\\app\\a.txt", "INPUT=@/a.txt", "SHORTCUT=desktop=con", "SHORTCUT=desktop=Tool",
          "OUTPUT=c:\\app\\b.txt"},
         {"ERROR: Shortcut name is no Windows file name (a ':', <>\"|?*, a control byte, a "
          "trailing dot or space, or a device name such as NUL) (#2): a:b",
          "ERROR: Shortcut name leads out of its folder (\"..\") (#3): ..\\up",
          "ERROR: Shortcut name names no file (#5): \\",
          "ERROR: Shortcut name is not UTF-8 (#6): caf\xE9", "<failure>"}},
        {"names it refuses",
         {"INPUT=@/a.txt", "OUTPUT=c:\\app\\..\\a.txt",
          "INPUT=@/a.txt", "OUTPUT=c:\\app\\",
          "INPUT=@/a.txt", "OUTPUT=c:\\app/",
          "INPUT=@/a.txt", "OUTPUT=c:",
          "INPUT=@/a.txt", "OUTPUT=c:\\app\\con.txt",
          "INPUT=@/a.txt", "OUTPUT=c:\\a:b",
          "INPUT=@/a.txt", "OUTPUT=c:\\x.",
          "INPUT=@/a.txt", "OUTPUT=c:\\x \\y",
          "INPUT=@/a.txt", "OUTPUT=c:\\w?.txt",
          "INPUT=@/a.txt", "OUTPUT=c:\\lpt1"},
         {"ERROR: Output name leads out of its folder (\"..\") (#2): c:\\app\\..\\a.txt",
          "ERROR: Output name names no file (#4): c:\\app\\",
          "ERROR: Output name names no file (#6): c:\\app/",
          "ERROR: Output name names no file (#8): c:", not_windows + "10): c:\\app\\con.txt",
          not_windows + "12): c:\\a:b", not_windows + "14): c:\\x.", not_windows + "16): c:\\x \\y",
          not_windows + "18): c:\\w?.txt", not_windows + "20): c:\\lpt1", "<failure>"}},
        {"drives without a folder, network paths, the profile alone, NUL, not UTF-8",
         {"INPUT=@/a.txt", "OUTPUT=~",
          "INPUT=@/a.txt", "OUTPUT=D:b.bin",
          "INPUT=@/a.txt", "OUTPUT=c:~\\x",
          "INPUT=@/a.txt", "OUTPUT=\\\\server\\share\\f",
          "INPUT=@/a.txt", "OUTPUT=//server/share/f",
          "INPUT=@/a.txt", "OUTPUT=~\\.",
          "INPUT=@/a.txt", std::string("OUTPUT=c:\\a\0b", 14),
          "INPUT=@/a.txt", "OUTPUT=c:\\caf\xE9.txt",
          "INPUT=@/a.txt", "OUTPUT=c:\\\xC0\xAF",
          "INPUT=@/a.txt", "OUTPUT=c:\\\xE0\x80\xAF",
          "INPUT=@/a.txt", "OUTPUT=c:\\\xF4\x90\x80\x80",
          "INPUT=@/a.txt", "OUTPUT=c:\\\xE2\x82"},
         {"ERROR: Output name names no file (#2): ~",
          "ERROR: Output name names a drive without its folder (\"c:\\...\" names the drive's top "
          "folder) (#4): D:b.bin",
          "ERROR: Output name names a drive without its folder (\"c:\\...\" names the drive's top "
          "folder) (#6): c:~\\x",
          "ERROR: Output name is a network path (\\\\server\\share), which the Windows "
          "installer can not place (#8): \\\\server\\share\\f",
          "ERROR: Output name is a network path (\\\\server\\share), which the Windows "
          "installer can not place (#10): //server/share/f",
          "ERROR: Output name names no file (#12): ~\\.",
          "ERROR: Output name holds a NUL byte (#14): c:\\a" + std::string(1, '\0') + "b",
          "ERROR: Output name is not UTF-8 (#16): c:\\caf\xE9.txt",
          "ERROR: Output name is not UTF-8 (#18): c:\\\xC0\xAF",
          "ERROR: Output name is not UTF-8 (#20): c:\\\xE0\x80\xAF",
          "ERROR: Output name is not UTF-8 (#22): c:\\\xF4\x90\x80\x80",
          "ERROR: Output name is not UTF-8 (#24): c:\\\xE2\x82", "<failure>"}},
        {"the same file without regard to case or separators",
         {"INPUT=@/a.txt", "OUTPUT=C:\\App\\A.txt", "INPUT=@/a.txt", "OUTPUT=c:/app//a.TXT",
          "INPUT=@/a.txt", "OUTPUT=d:\\app\\a.txt"},
         {"WARNING: More than one entry installs the same file: C:\\App\\A.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected{"<normal>", "<clear>"};
        expected.insert(expected.end(), c.trace.begin(), c.trace.end());
        // The header is a minimal PE file, so only its bytes, and not the system the test runs on,
        // select the Windows rules.
        EXPECT_EQ(CheckWith(kPe, c.script), expected);
    }
}

#ifdef _WIN32
// "Not UTF-8" at build time is what the Windows stub cannot read into a Windows name.
TEST(StubRules, NotUtf8IsWhatWindowsCannotRead) {
    // The parts lie on both sides of the limits of UTF-8: the last code point F4 8F BF BF and the
    // first value past it, overlong forms of two, three and four bytes, both ends of the surrogate
    // range, sequences cut short and stray bytes. No expected answer is written down, as the
    // conversion itself decides.
    for (const std::string& part :
         {std::string("caf\xC3\xA9"), std::string("\xE2\x82\xAC"), std::string("\xF0\x9F\x98\x80"),
          std::string("\xF4\x8F\xBF\xBF"), std::string("\xEF\xBF\xBF"), std::string("caf\xE9"),
          std::string("\xC0\xAF"), std::string("\xC1\xBF"), std::string("\xE0\x80\xAF"),
          std::string("\xE0\x9F\xBF"), std::string("\xED\xA0\x80"), std::string("\xED\xBF\xBF"),
          std::string("\xF0\x8F\xBF\xBF"), std::string("\xF4\x90\x80\x80"),
          std::string("\xF5\x80\x80\x80"), std::string("\xE2\x82"), std::string("\x80"),
          std::string("\xFF\xFE")}) {
        SCOPED_TRACE(testing::PrintToString(part));
        std::error_code ec;
        // The form with an error code reports a failed conversion instead of throwing. Only
        // whether there was an error is used; the path is not.
        PathFromUtf8(part, ec);
        // Checked in both directions: the fault must come when the conversion fails and must not
        // come when it succeeds. Otherwise a name could pass the build and then fail in the
        // installer, or be refused without need. The part stands between a drive and an ending, so
        // the rules on drives and file names find nothing else to report.
        EXPECT_EQ(OutputNameFault(StubKind::Windows, "c:\\" + part + ".txt") ==
                      "Output name is not UTF-8",
                  static_cast<bool>(ec));
    }
}
#endif

}  // namespace
}  // namespace pondrel
