// What a front end learns from the check and can tell it beyond the script: the script line that
// each line of the check names (BuildFrontEnd::AddCheckLine; every fault and warning points at the
// line it is about, including those found after the last line is read, and the log text stays
// what AddLogLine alone would show), and giving up a check whose result is no longer wanted
// (CheckGivenUp), which ends a long walk through a folder INPUT.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "builder/folder_input.h"
#include "builder/script.h"
#include "fake_front_end.h"

namespace pondrel {
namespace {

using builder_test::ReplaceAll;
using builder_test::TempDir;

// Records the log as the other front ends see it, and the line each check line names.
class LineFrontEnd final : public BuildFrontEnd {
  public:
    std::vector<std::string> script;
    std::string header_file;
    std::vector<std::string> log;
    std::vector<std::pair<std::string, int>> named;  // check lines and their script lines
    bool given_up = false;

    std::vector<std::string> ScriptLines() override { return script; }
    void ClearLog() override { log.clear(); }
    void AddLogLine(const std::string& line) override { log.push_back(line); }
    void AddCheckLine(const std::string& line, int script_line) override {
        named.emplace_back(line, script_line);
        BuildFrontEnd::AddCheckLine(line, script_line);
    }
    void SetLogColours(LogColours) override {}
    bool ConfirmReplace() const override { return false; }
    bool AskReplace(const std::string&) override { return false; }
    std::string HeaderFile(const std::string&) const override { return header_file; }
    void ShowProgress(std::int32_t) override {}
    bool CheckGivenUp() const override { return given_up; }
};

TEST(CheckLines, EachFaultNamesItsLine) {
    TempDir dir;
    dir.Write("a.txt", "text");
    dir.Write("b.bin", std::string("\0\1\2", 3));
    std::filesystem::create_directories(dir / "tree");
    dir.Write("tree/x.txt", "x");
    const std::string elf = dir.Write("elf.hdr",
                                      "\x7f"
                                      "ELF and more");
    const std::string unknown = dir.Write("plain.hdr", "no known stub");
    struct Case {
        const char* name;
        std::string header;
        std::vector<std::string> script;  // "@" stands for the folder
        std::vector<std::pair<std::string, int>> named;
    };
    const std::vector<Case> cases = {
        {"faults while reading",
         unknown,
         {"; comment", "X=1", "INPUT=@/missing", "OUTPUT=m", "QUESTION=a|b"},
         {{"UNRECOGNIZED LINE (#2) \"X=1\"", 2},
          {"ERROR: Can not find file: @/missing", 3},
          {"ERROR: A \"|\" can not be stored in a setup file (#5) \"QUESTION=a|b\"", 5}}},
        {"nothing to process names no line",
         unknown,
         {"EXE=s"},
         {{"No input files to process...", 0}}},
        {"the question found after the last line",
         unknown,
         {"EXE=a|b", "QUESTION=", "INPUT=@/a.txt", "OUTPUT=a"},
         {{"ERROR: A \"|\" can not be stored in a setup file: the question would be \"a|b\"", 2}}},
        {"folder entry: RUN, SHORTCUT and OUTPUT lines",
         unknown,
         {"INPUT=@/tree/", "RUN=now", "SHORTCUT=desktop=D", "OUTPUT=t"},
         {{"ERROR: RUN can not apply to a folder or mask INPUT (#2) \"RUN=now\"", 2},
          {"ERROR: SHORTCUT can not apply to a folder or mask INPUT (#3) \"SHORTCUT=desktop=D\"",
           3},
          {"ERROR: The OUTPUT of a folder or mask INPUT must name a folder, ending in \"/\" or "
           "\"\\\" (#4) \"OUTPUT=t\"",
           4}}},
        {"stub rules: output, RUN and the duplicate's OUTPUT",
         elf,
         {"INPUT=@/a.txt", "OUTPUT=d/", "INPUT=@/b.bin", "RUN=now", "OUTPUT=b", "INPUT=@/a.txt",
          "OUTPUT=b"},
         {{"ERROR: Output name names no file (#2): d/", 2},
          {"ERROR: RUN on a file that is not a program (no ELF, no \"#!\") (#4): @/b.bin", 4},
          {"WARNING: More than one entry installs the same file: d/b", 7}}},
        {"the setup file as its own input names the INPUT line",
         unknown,
         {"EXE=@/a.txt", "INPUT=@/b.bin", "OUTPUT=b", "INPUT=@/a.txt", "OUTPUT=a"},
         {{"ERROR: The setup file is one of its own input files: @/a.txt", 4}}},
        {"the setup file as the header names the EXE line",
         unknown,
         {"; x", "EXE=" + unknown, "INPUT=@/a.txt", "OUTPUT=a"},
         {{"ERROR: The setup file is the setup header file: " + unknown, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineFrontEnd ui;
        ui.header_file = c.header;
        for (const std::string& line : c.script)
            ui.script.push_back(ReplaceAll(line, "@", dir.Path()));
        CheckScript(ui);
        std::vector<std::pair<std::string, int>> expected;
        for (const auto& [line, number] : c.named)
            expected.emplace_back(ReplaceAll(line, "@", dir.Path()), number);
        EXPECT_EQ(ui.named, expected);
        // The log holds the same lines, in order: nothing but the check's lines.
        std::vector<std::string> texts;
        for (const auto& [line, number] : ui.named) texts.push_back(line);
        EXPECT_EQ(ui.log, texts);
    }
}

TEST(CheckGivenUp, EndsTheFolderWalk) {
    TempDir dir;
    for (const char* folder : {"t", "t/a", "t/b", "t/b/c"})
        std::filesystem::create_directories(dir / folder);
    for (const char* file : {"t/1", "t/a/2", "t/b/3", "t/b/c/4"}) dir.Write(file, "x");
    struct Case {
        int folders_read;  // before the walk is given up; -1: never
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {0, {}},
        {1, {"1"}},         // t itself
        {2, {"1", "a/2"}},  // and t/a
        {-1, {"1", "a/2", "b/3", "b/c/4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folders_read);
        int asked = 0;
        const FolderListing listing = ListFolderInput(
            dir / "t/", [&] { return c.folders_read >= 0 && asked++ >= c.folders_read; });
        EXPECT_TRUE(listing.found);
        EXPECT_EQ(listing.given_up, c.folders_read >= 0);
        EXPECT_EQ(listing.files, c.files);
    }
    // A check given up refuses the INPUT without a word; a check that goes on lists it.
    for (const bool given_up : {true, false}) {
        LineFrontEnd ui;
        ui.given_up = given_up;
        ui.script = {"INPUT=" + dir / "t/", "RUN=now", "OUTPUT=o/"};
        const SetupProject project = CheckScript(ui);
        EXPECT_FALSE(project.Accepted);
        if (given_up) {
            EXPECT_TRUE(ui.log.empty());
        } else {
            ASSERT_EQ(ui.log.size(), 1u);
            EXPECT_EQ(ui.log.front(),
                      "ERROR: RUN can not apply to a folder or mask INPUT (#2) \"RUN=now\"");
        }
    }
}

}  // namespace
}  // namespace pondrel
