// End-to-end tests of pondrelc build, list, check and extract: the real binary building setup
// files from projects in temporary folders, and reading them back, sound and damaged.

#include <gtest/gtest.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "compress/compress.h"
#include "compress/stream.h"
#include "expect.h"
#include "inputs.h"
#include "process.h"
#include "tests/support/platform.h"

namespace pondrel::e2e {
namespace {

namespace fs = std::filesystem;

// Has to be an absolute path: Project::Pondrelc starts the program with the temporary folder as
// its working folder, and RunIn asks for an absolute program path.
const std::string kPondrelc = PONDRELC_PATH;

// --- bytes ----------------------------------------------------------------------------------

// The setup header of these tests: bytes of our own, with a '|' and a NUL among them, so that a
// reader that looks for the data anywhere but through the trailer goes wrong.
const Bytes kHeader = {'P', 'S', 'T', 'U', 'B', 0x00, 0x7C, 0x01, 0xFE, 0xFF, '\n'};

// Where `part` begins in `whole`; fails the test when it is not there.
std::size_t Find(const Bytes& whole, const Bytes& part) {
    // Gives the first match. When there is none the EXPECT below only records a failure, since a
    // function that returns a value can not use ASSERT, and the result is whole.size(). An index
    // made from it is out of range, which callers that use at() turn into an exception.
    const auto at = std::search(whole.begin(), whole.end(), part.begin(), part.end());
    EXPECT_NE(at, whole.end()) << "block not found in the setup file";
    return static_cast<std::size_t>(at - whole.begin());
}

// Ends each line with a newline, the last one too: {"a", "b"} gives "a\nb\n", and an empty list
// gives "". The lines are std::string, so a NUL byte inside one is kept if it was built with an
// explicit length.
std::string Lines(std::initializer_list<std::string> lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// --- files ----------------------------------------------------------------------------------

bool IsExecutable(const std::string& path) {
    // False for a path that does not exist as well as for a file without the owner's execute bit.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

// Not the opposite of IsExecutable: a missing file fails both, and so does mode 0654, where the
// group may execute but the owner may not. A test that expects a plain file therefore also proves
// that the file is there.
bool HasNoExecBits(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0;
}

// --- a project folder -----------------------------------------------------------------------

// A temporary folder with the setup header "stub.hdr", the script "setup.prj" and the inputs;
// pondrelc runs with it as its working folder, so that the script's relative paths resolve there.
class Project {
  public:
    // The script is written byte for byte, so cases can use "\r\n" line ends or put a NUL inside a
    // line. No input exists yet; a test adds what its script names before it builds.
    explicit Project(const std::string& script) {
        WriteFile(dir_ / "stub.hdr", kHeader);
        WriteFile(dir_ / "setup.prj", B(script));
    }

    // Makes the parent folders first, so that "in/empty" works in a fresh project. Const because
    // it changes the disk and not the object. Tests also use it to put other bytes in the place of
    // an existing file, such as an old setup.bin.
    void Add(const std::string& name, const Bytes& bytes) const {
        fs::create_directories(fs::path(dir_ / name).parent_path());
        WriteFile(dir_ / name, bytes);
    }

    // Names in `args` and in the program's messages are relative to the project folder, which is
    // why tests can expect "setup.bin: ..." without knowing the temporary path.
    RunResult Pondrelc(const std::vector<std::string>& args) const {
        return RunIn(dir_.Path(), kPondrelc, args);
    }

    // pondrelc build --header stub.hdr [extra] setup.prj
    RunResult Build(const std::vector<std::string>& extra = {}) const {
        // Extra options go before the project name: {"-j", "2"} runs "build --header stub.hdr -j 2
        // setup.prj". Tests that need another header, another project name or a terminal on stdin
        // spell out the whole command themselves.
        std::vector<std::string> args = {"build", "--header", "stub.hdr"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("setup.prj");
        return Pondrelc(args);
    }

    // For calls that need the folder itself, such as List() and Path(); operator/ below is the
    // shorter way to the path of one file in it.
    const TempDir& Dir() const { return dir_; }
    std::string operator/(const std::string& name) const { return dir_ / name; }

  private:
    // Owns everything the test writes. It is removed with the Project, so a file that was locked
    // or made immutable inside it has to be released before the Project goes.
    TempDir dir_;
};

// --- checks ---------------------------------------------------------------------------------

// A build that wrote its setup file: status 0, nothing on stderr, the log ending in "Done".
void ExpectWritten(const RunResult& r) {
    // The captured output is added to the message because the build log usually names the fault
    // behind a wrong status.
    EXPECT_EQ(r.status, 0) << "stderr: " << r.err << "\nstdout:\n" << r.out;
    // Holds for builds with warnings too: their WARNING lines are expected on stdout, ahead of the
    // log.
    EXPECT_EQ(r.err, "");
    // The newline before "Done" makes it a line of its own, not just the end of another line.
    EXPECT_TRUE(r.out.ends_with("\nDone\n")) << r.out;
}

// The layout around the data: the header byte for byte at the head, right after it the digest
// table, whose footer ends at the data start that the trailer ('|' and the start) names.
void ExpectFramed(const Bytes& setup) {
    // 11 header bytes and 6 more are the least that the reads below need. A failed ASSERT leaves
    // only this helper, so the calling test goes on after it.
    ASSERT_GE(setup.size(), kHeader.size() + 6);
    EXPECT_TRUE(std::equal(kHeader.begin(), kHeader.end(), setup.begin()));
    // Reads four bytes, lowest first: 1B 00 00 00 gives 27. The caller must make sure that at + 4
    // is within the file. A top byte of 0x80 or more makes the int negative and the result huge,
    // which the range check on data_start then refuses.
    auto int32_at = [&setup](std::size_t at) {
        return static_cast<std::size_t>(setup[at] | setup[at + 1] << 8 | setup[at + 2] << 16 |
                                        setup[at + 3] << 24);
    };
    // The trailer is the last five bytes: the bar at size - 5, then the four-byte data start.
    ASSERT_EQ(setup[setup.size() - 5], '|');
    const std::size_t data_start = int32_at(setup.size() - 4);
    // The footer takes the 16 bytes before the data, so the smallest start is 11 + 16 = 27.
    // Without this check the subtraction below could wrap around or place the footer inside the
    // header.
    ASSERT_GE(data_start, kHeader.size() + 16);
    ASSERT_LT(data_start, setup.size());
    // Footer layout as read here: 8 bytes of tag, a number at +8 and a number at +12.
    const std::size_t footer = data_start - 16;
    EXPECT_EQ(std::string(setup.begin() + static_cast<std::ptrdiff_t>(footer),
                          setup.begin() + static_cast<std::ptrdiff_t>(footer + 8)),
              "PondSHA2");
    EXPECT_EQ(int32_at(footer + 8), 1u);
    // The number at +12 is the distance from the footer back to the start of the table. With a
    // data start of 91 the footer is at 75, and a distance of 64 leads to 11, the end of the
    // header. A distance beyond the footer wraps to a huge value and fails too.
    EXPECT_EQ(footer - int32_at(footer + 12), kHeader.size()) << "the table follows the header";
}

// ============================================================================================
// build -> check -> list -> extract
// ============================================================================================

struct RoundTripInput {
    // One row of the round trip: what goes into the project and what must come out of list and
    // extract.
    const char* input;  // path in the project folder
    // Called again for each use: to write the input, to get the size expected in the list, and to
    // compare the extracted file. It must therefore give the same bytes on every call.
    std::function<Bytes()> make;
    const char* extracted;  // where extract puts it
    // Either the content or a RUN line leads to true: prog begins as an ELF file and has no RUN
    // line, text.txt is plain text but has RUN=end. hash-less begins with '#' but not with "#!",
    // and stays false.
    bool program;           // executable once extracted
    const char* kind;       // "coded" or "stored" in the list, or nullptr for either
};

// The order must be that of the INPUT lines in kRoundTripScript, because the test pairs row i with
// line i + 1 of the list. A new row needs its lines in the script and a new count in the expected
// output of check.
const std::vector<RoundTripInput>& RoundTripInputs() {
    static const std::vector<RoundTripInput> inputs = {
        {"in/empty", [] { return Bytes{}; }, "Program Files/Round Trip/empty", false, "stored"},
        {"in/five.txt", [] { return B("five!"); }, "Program Files/Round Trip/five.txt", false,
         "stored"},
        {"in/twenty-one.bin", [] { return B("twenty-one bytes, yes"); }, "data/twenty-one.bin",
         false, nullptr},
        // Begins like a coded block: only a coded block can hold it.
        {"in/signature.bin",
         [] {
             // Eight fixed bytes and then compressible text, so that the block comes out coded.
             return Concat({{0x53, 0x50, 0x49, 0x53, 0x1A}, B("LH5"), Text(40, 6)});
         },
         "data/signature.bin", false, "coded"},
        {"in/text.txt", [] { return Text(60'000, 1); }, "usr/share/round-trip/text.txt", true,
         "coded"},
        {"in/random.bin", [] { return Random(40'000, 2); }, "usr/share/round-trip/random.bin",
         false, "stored"},
        {"in/big.dat",
         [] {
             // 400,000 bytes in four stretches: text, random bytes, zeros and text again. The
             // random stretch in the middle must not keep the file as a whole from being coded.
             return Concat(
                 {Text(200'000, 3), Random(50'000, 4), Bytes(60'000, 0), Text(90'000, 5)});
         },
         "docs/big.dat", false, "coded"},
        {"in/run.sh", [] { return B("#!/bin/sh\necho installed\n"); }, "docs/run.sh", true,
         nullptr},
        {"in/prog",
         [] {
             return Concat({{0x7F, 'E', 'L', 'F', 2, 1, 1}, Bytes(500, 0)});
         },
         "bin/prog", true, nullptr},
        {"in/hash-less", [] { return B("#not a program\n"); }, "bin/hash-less", false, nullptr},
    };
    return inputs;
}

// One entry per input, in the order above; Windows drive paths, POSIX paths, "~", and names that
// take the folder of the OUTPUT line before them.
const char kRoundTripScript[] =
    "; every kind of input, options on some entries\r\n"
    "EXE=out/setup.bin\r\n"
    "QUESTION=Install the round trip?\r\n"
    "INPUT=in/empty\r\n"
    "OUTPUT=c:\\Program Files\\Round Trip\\empty\r\n"
    "INPUT=in/five.txt\r\n"
    "NEVER\r\n"
    "OUTPUT=five.txt\r\n"
    "INPUT=in/twenty-one.bin\r\n"
    "SHORTCUT=desktop=Twenty One\r\n"
    "SHORTCUT=programs=Round Trip\\Twenty One\r\n"
    "OUTPUT=data\\twenty-one.bin\r\n"
    "INPUT=in/signature.bin\r\n"
    "OUTPUT=signature.bin\r\n"
    "INPUT=in/text.txt\r\n"
    "RUN=end\r\n"
    "OUTPUT=/usr/share/round-trip/text.txt\r\n"
    "INPUT=in/random.bin\r\n"
    "HAS=\r\n"
    "OUTPUT=random.bin\r\n"
    "INPUT=in/big.dat\r\n"
    "HAS=Replace the big file?\r\n"
    "OUTPUT=~/docs/big.dat\r\n"
    "INPUT=in/run.sh\r\n"
    "RUN=now\r\n"
    "OUTPUT=run.sh\r\n"
    "INPUT=in/prog\r\n"
    "OUTPUT=d:bin\\prog\r\n"
    "INPUT=in/hash-less\r\n"
    "OUTPUT=hash-less\r\n";

// GoogleTest makes a new fixture object for each test, so every test starts with its own folder,
// all inputs in place and no setup file.
class SetupRoundTrip : public testing::Test {
  protected:
    SetupRoundTrip() : project_(kRoundTripScript) {
        for (const auto& input : RoundTripInputs()) project_.Add(input.input, input.make());
        // The script writes to out/setup.bin and build does not make missing folders (see
        // exe_in_a_missing_folder), so the folder has to exist. Keeping the setup file apart from
        // the inputs also lets a test list "out" to find leftovers.
        fs::create_directory(project_.Dir() / "out");
    }
    Project project_;
};

TEST_F(SetupRoundTrip, BuildCheckListExtractGiveBackEveryInput) {
    const auto& inputs = RoundTripInputs();
    // Each command works on what the one before it left: check and list read the setup file
    // written here, and extract unpacks the same file into "x".
    ExpectWritten(project_.Build());
    const std::string setup = project_ / "out/setup.bin";
    if (!test::kWindows) {  // kNoPosixModes
        EXPECT_TRUE(IsExecutable(setup));
    }
    ExpectFramed(ReadFile(setup));

    RunResult check = project_.Pondrelc({"check", "out/setup.bin"});
    EXPECT_EQ(check.status, 0) << check.err;
    // The 10 is the number of rows in RoundTripInputs, written out by hand.
    EXPECT_EQ(check.out, "out/setup.bin: 10 entries, every block sound\n");
    EXPECT_EQ(check.err, "");

    RunResult list = project_.Pondrelc({"list", "out/setup.bin"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    const std::vector<std::string> lines = SplitLines(list.out);
    // One line for the question and one for each entry. This is an ASSERT because the loop below
    // indexes lines[i + 1].
    ASSERT_EQ(lines.size(), inputs.size() + 1) << list.out;
    EXPECT_EQ(lines[0], "question: \"Install the round trip?\"");
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i].input);
        const std::string size = std::to_string(inputs[i].make().size());
        // The space before and the two after pin the whole number: " 5  " is found neither in "25"
        // nor in "50".
        EXPECT_NE(lines[i + 1].find(" " + size + "  "), std::string::npos) << lines[i + 1];
        if (inputs[i].kind != nullptr) {
            // rfind with position 0 can match only at the start, so this is a test for a prefix.
            EXPECT_EQ(lines[i + 1].rfind(inputs[i].kind, 0), 0u) << lines[i + 1];
        }
    }

    // "x" does not exist yet: extract has to make it, along with the folders below it.
    RunResult extract = project_.Pondrelc({"extract", "out/setup.bin", "x"});
    EXPECT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(extract.out, "");
    EXPECT_EQ(extract.err, "");
    std::vector<std::string> expected_tree;
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.extracted);
        const std::string path = project_ / (std::string("x/") + input.extracted);
        expected_tree.push_back(input.extracted);
        EXPECT_EQ(ReadFile(path), input.make());
        if (!test::kWindows) {  // kNoPosixModes
            EXPECT_TRUE(input.program ? IsExecutable(path) : HasNoExecBits(path));
        }
    }
    // Tree gives its paths sorted, while the rows are in script order. Comparing the whole tree
    // also shows any file or empty folder that extract should not have made.
    std::sort(expected_tree.begin(), expected_tree.end());
    EXPECT_EQ(Tree(project_.Dir() / "x"), expected_tree);
}

// The second build runs over the output of the first. Equal bytes mean that nothing that differs
// from run to run, such as the time, may get into the setup file or the log.
TEST_F(SetupRoundTrip, BuildingTwiceGivesTheSameSetupFile) {
    RunResult first = project_.Build();
    ExpectWritten(first);
    const Bytes setup = ReadFile(project_ / "out/setup.bin");
    RunResult second = project_.Build();
    ExpectWritten(second);
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(ReadFile(project_ / "out/setup.bin"), setup);
    // The replaced file leaves no temporary behind.
    EXPECT_EQ(Tree(project_.Dir() / "out"), std::vector<std::string>{"setup.bin"});
}

// -j N: every count of threads writes the -j 1 setup file and prints the -j 1 log; a count below
// 1 or no number is a bad command line that writes nothing.
TEST_F(SetupRoundTrip, EveryThreadCountGivesTheOneThreadSetupFileAndLog) {
    // The build with one thread is the reference; the loop compares both its file and its log with
    // those of the other counts.
    const RunResult one = project_.Build({"-j", "1"});
    ExpectWritten(one);
    const Bytes setup = ReadFile(project_ / "out/setup.bin");
    // The last, empty set of options builds without -j, so the default number of threads is held
    // to the same result.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"-j", "2"}, {"-j", "16"}, {"--jobs=3"}, {}}) {
        SCOPED_TRACE(testing::PrintToString(extra));
        // Without this, a build that wrote nothing would pass on the file left by the round
        // before.
        fs::remove(project_ / "out/setup.bin");
        const RunResult many = project_.Build(extra);
        ExpectWritten(many);
        EXPECT_EQ(many.out, one.out);
        EXPECT_EQ(ReadFile(project_ / "out/setup.bin"), setup);
        EXPECT_EQ(Tree(project_.Dir() / "out"), std::vector<std::string>{"setup.bin"});
    }
    // Empties the folder, so that any file found after a refused command line was written by it.
    fs::remove(project_ / "out/setup.bin");
    for (const char* bad : {"0", "-1", "many"}) {
        SCOPED_TRACE(bad);
        const RunResult r = project_.Build({"-j", bad});
        // Status 2 is the one for a bad command line, told before any log line is printed; a
        // refused script ends with 1.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(Tree(project_.Dir() / "out").empty());
    }
}

// ============================================================================================
// the build log and the list, line for line
// ============================================================================================

struct ExactCase {
    // A script with its whole expected output. Build, list and check are compared for equality, so
    // any change in their wording or column widths shows up here.
    const char* name;
    std::string script;
    const char* setup;  // the setup file the script names
    // The test takes the entry count that check must print from the size of this map, so every
    // file in it has to become exactly one entry of the setup file.
    std::map<std::string, Bytes> inputs;
    std::string log;   // stdout of build
    std::string list;  // stdout of list
};

// GoogleTest finds this by the type's namespace and uses it to print the parameter in messages;
// without it the raw bytes of the struct would be shown.
void PrintTo(const ExactCase& c, std::ostream* os) {
    *os << c.name;
}

// The input of these cases that is listed as coded; the few-byte files beside it are listed as
// stored.
const Bytes kNotes = Text(2'000, 7);

// The columns of list: the kind padded to six, then the block size and the original size, each
// right-aligned in ten, then two spaces. These take 30 characters, and even two 20-digit sizes
// take 50, so the buffer of 64 holds them.
std::string ListLine(const char* kind, std::size_t block, std::size_t original,
                     const std::string& rest) {
    char sizes[64];
    std::snprintf(sizes, sizeof sizes, "%-6s %10zu %10zu  ", kind, block, original);
    return sizes + rest;
}

// The cases pin defaults as well as options. An empty QUESTION takes the setup file's name in
// lower case ("Setup.BIN" gives "setup.bin"), an empty HAS takes the output file's name, and
// "notes.txt" without a folder lands in c:\App, the folder of the OUTPUT line before it.
std::vector<ExactCase> ExactCases() {
    // Computed with the library instead of written out. The same number is expected twice: in the
    // log's "Size:" line and in the first size column of the list.
    const std::size_t notes_block = LibraryBlock(kNotes).size();
    // In folder_and_mask one INPUT line becomes several entries: "app/" takes in subfolders and
    // the dot file, "*.txt" also matches "Read me.TXT", and HAS or NEVER goes to each file. The
    // order is by bytes, so "Read me.TXT" comes before "notes.txt" and ".config" before "lib".
    return {
        {"every_option",
         "EXE=Setup.BIN\n"
         "QUESTION=\n"
         "INPUT=a.txt\n"
         "SHORTCUT=startmenu=App Menu\n"
         "NEVER\n"
         "OUTPUT=c:\\App\\a.txt\n"
         "INPUT=Notes.TXT\n"
         "run=now\n"
         "SHORTCUT=Desktop=B\n"
         "SHORTCUT=startup=B start\n"
         "SHORTCUT=programs=B prog\n"
         "SHORTCUT=sendto=B send\n"
         "HAS=\n"
         "OUTPUT=notes.txt\n"
         "INPUT=c.sh\n"
         "RUN=end\n"
         "HAS=Replace c?\n"
         "OUTPUT=/opt/c.sh\n",
         "Setup.BIN",
         {{"a.txt", B("hello")}, {"Notes.TXT", kNotes}, {"c.sh", B("#!/bin/sh\nexit 0\n")}},
         Lines({
             "Creating setup file: Setup.BIN",
             "Question: setup.bin",
             "---------------------------------",
             "Processing file: a.txt",
             " Output file name: c:\\App\\a.txt",
             " Option: Create \"Start Menu\" shortcut: App Menu",
             " Option: Enabling NEVER REPLACE",
             "Size: 5",
             "---------------------------------",
             "Processing file: Notes.TXT",
             " Output file name: c:\\App\\notes.txt",
             " Option: Run now",
             " Option: Create \"Desktop\" shortcut: B",
             " Option: Create \"Startup\" shortcut: B start",
             " Option: Create \"Programs\" shortcut: B prog",
             " Option: Create \"Send To\" shortcut: B send",
             " Option: Enabling HAS: \"notes.txt\"",
             "Size: " + std::to_string(notes_block),
             "---------------------------------",
             "Processing file: c.sh",
             " Output file name: /opt/c.sh",
             " Option: Run at end of installation",
             " Option: Enabling HAS: \"Replace c?\"",
             "Size: 17",
             "---------------------------------",
             "Done",
         }),
         Lines({
             "question: \"setup.bin\"",
             ListLine("stored", 5, 5, "c:\\App\\a.txt  (start menu \"App Menu\", never replace)"),
             ListLine("coded", notes_block, kNotes.size(),
                      "c:\\App\\notes.txt  (run now, desktop \"B\", startup \"B start\", programs "
                      "\"B prog\", send to \"B send\", ask \"notes.txt\")"),
             ListLine("stored", 17, 17, "/opt/c.sh  (run at end, ask \"Replace c?\")"),
         })},
        {"folder_and_mask",
         "EXE=setup.bin\n"
         "INPUT=app/\n"
         "HAS=\n"
         "OUTPUT=/opt/app/\n"
         "INPUT=docs/*.txt\n"
         "NEVER\n"
         "OUTPUT=c:\\Docs\\\n",
         "setup.bin",
         {{"app/tool", B("#!/bin/sh\n")},
          {"app/.config", B("x=1")},
          {"app/lib/b.so", B("b")},
          {"app/lib/a.so", B("a")},
          {"docs/Read me.TXT", B("read")},
          {"docs/notes.txt", B("notes")}},
         Lines({
             "Creating setup file: setup.bin",
             "---------------------------------",
             "Processing file: app/.config",
             " Output file name: /opt/app/.config",
             " Option: Enabling HAS: \".config\"",
             "Size: 3",
             "---------------------------------",
             "Processing file: app/lib/a.so",
             " Output file name: /opt/app/lib/a.so",
             " Option: Enabling HAS: \"a.so\"",
             "Size: 1",
             "---------------------------------",
             "Processing file: app/lib/b.so",
             " Output file name: /opt/app/lib/b.so",
             " Option: Enabling HAS: \"b.so\"",
             "Size: 1",
             "---------------------------------",
             "Processing file: app/tool",
             " Output file name: /opt/app/tool",
             " Option: Enabling HAS: \"tool\"",
             "Size: 10",
             "---------------------------------",
             "Processing file: docs/Read me.TXT",
             " Output file name: c:\\Docs\\Read me.TXT",
             " Option: Enabling NEVER REPLACE",
             "Size: 4",
             "---------------------------------",
             "Processing file: docs/notes.txt",
             " Output file name: c:\\Docs\\notes.txt",
             " Option: Enabling NEVER REPLACE",
             "Size: 5",
             "---------------------------------",
             "Done",
         }),
         Lines({
             ListLine("stored", 3, 3, "/opt/app/.config  (ask \".config\")"),
             ListLine("stored", 1, 1, "/opt/app/lib/a.so  (ask \"a.so\")"),
             ListLine("stored", 1, 1, "/opt/app/lib/b.so  (ask \"b.so\")"),
             ListLine("stored", 10, 10, "/opt/app/tool  (ask \"tool\")"),
             ListLine("stored", 4, 4, "c:\\Docs\\Read me.TXT  (never replace)"),
             ListLine("stored", 5, 5, "c:\\Docs\\notes.txt  (never replace)"),
         })},
        {"no_question_crlf",
         "; comment\r\nEXE=setup.bin\r\n\r\n  INPUT = a.txt  \r\nOUTPUT=a.txt\r\n",
         "setup.bin",
         {{"a.txt", B("hello")}},
         Lines({
             "Creating setup file: setup.bin",
             "---------------------------------",
             "Processing file: a.txt",
             " Output file name: a.txt",
             "Size: 5",
             "---------------------------------",
             "Done",
         }),
         Lines({ListLine("stored", 5, 5, "a.txt")})},
    };
}

class Exact : public testing::TestWithParam<ExactCase> {};

// Status and stderr are checked beside the text, so that output which is right but comes with a
// failure or an extra message does not pass.
TEST_P(Exact, BuildLogListAndCheckLineForLine) {
    const ExactCase& c = GetParam();
    Project project(c.script);
    for (const auto& [name, bytes] : c.inputs) project.Add(name, bytes);
    const std::string setup = c.setup;

    RunResult build = project.Build();
    EXPECT_EQ(build.status, 0) << build.err;
    EXPECT_EQ(build.out, c.log);
    EXPECT_EQ(build.err, "");

    RunResult list = project.Pondrelc({"list", setup});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, c.list);
    EXPECT_EQ(list.err, "");

    const std::string count = std::to_string(c.inputs.size());
    // check gets the absolute path here while list got the relative name: the result line must
    // repeat the name just as it was given.
    RunResult check = project.Pondrelc({"check", project / setup});
    EXPECT_EQ(check.status, 0) << check.err;
    // A single entry is "1 entry", as in no_question_crlf; the other cases need the plural.
    EXPECT_EQ(check.out, project / setup + ": " + count +
                             (c.inputs.size() == 1 ? " entry" : " entries") +
                             ", every block sound\n");
    EXPECT_EQ(check.err, "");
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Projects, Exact, testing::ValuesIn(ExactCases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ============================================================================================
// builds that write nothing
// ============================================================================================

struct RefusedCase {
    // A script that build turns down with status 1. The faults go to stdout, one line each, and
    // stderr has a single line with the project's name and the reason.
    const char* name;
    std::string script;
    const char* setup;   // the setup file the script names
    std::string log;     // stdout: every fault, in order
    const char* reason;  // in the stderr line
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

// Checking goes on after a fault, so every_fault_listed expects seven lines in script order.
// Strings with a NUL inside are built with an explicit length, since a plain literal would end at
// the NUL; 40 and 36 are those lengths and must change along with the text.
const RefusedCase kRefused[] = {
    {"every_fault_listed",
     "EXE=setup.bin\n"
     "INPUT=missing.txt\n"
     "OUTPUT=m.txt\n"
     "BOGUS LINE\n"
     "QUESTION=a|b\n"
     "INPUT=a.txt\n"
     "SHORTCUT=nowhere=x\n"
     "OUTPUT=dir|name.txt\n"
     "INPUT=folder\n"
     "HAS=x|y\n"
     "OUTPUT=f\n",
     "setup.bin",
     Lines({
         "ERROR: Can not find file: missing.txt",
         "UNRECOGNIZED LINE (#4) \"BOGUS LINE\"",
         "ERROR: A \"|\" can not be stored in a setup file (#5) \"QUESTION=a|b\"",
         "UNRECOGNIZED LINE (#7) \"SHORTCUT=nowhere=x\"",
         "ERROR: A \"|\" can not be stored in a setup file (#8) \"OUTPUT=dir|name.txt\"",
         "ERROR: Can not find file: folder",
         "ERROR: A \"|\" can not be stored in a setup file (#10) \"HAS=x|y\"",
     }),
     "script refused"},
    {"missing_input", "EXE=setup.bin\nINPUT=a.txt\nOUTPUT=a\nINPUT=gone.txt\nOUTPUT=gone\n",
     "setup.bin", Lines({"ERROR: Can not find file: gone.txt"}), "script refused"},
    {"no_inputs", "EXE=setup.bin\nQUESTION=Sure?\n", "setup.bin",
     Lines({"No input files to process..."}), "script refused"},
    {"question_from_a_name_with_a_bar", "EXE=my|setup.bin\nQUESTION=\nINPUT=a.txt\nOUTPUT=a\n",
     "my|setup.bin",
     Lines({"ERROR: A \"|\" can not be stored in a setup file: the question would be "
            "\"my|setup.bin\""}),
     "script refused"},
    {"input_too_large", "EXE=setup.bin\nINPUT=big\nOUTPUT=big\n", "setup.bin",
     Lines({"ERROR: File is too large (2 GiB or more): big"}), "script refused"},
    {"input_with_a_nul", std::string("EXE=setup.bin\nINPUT=a.txt\0junk\nOUTPUT=a\n", 40),
     "setup.bin", Lines({std::string("ERROR: Can not find file: a.txt\0junk", 36)}),
     "script refused"},
    {"setup_file_is_an_input", "EXE=a.txt\nINPUT=folder/../a.txt\nOUTPUT=a\n", "a.txt",
     Lines({"ERROR: The setup file is one of its own input files: folder/../a.txt"}),
     "script refused"},
    {"setup_file_is_the_header", "EXE=./stub.hdr\nINPUT=a.txt\nOUTPUT=a\n", "stub.hdr",
     Lines({"ERROR: The setup file is the setup header file: stub.hdr"}), "script refused"},
    {"folder_input_without_files", "EXE=setup.bin\nINPUT=folder/\nINPUT=*.none\nOUTPUT=/opt/\n",
     "setup.bin", Lines({"ERROR: No file matches: folder/", "ERROR: No file matches: *.none"}),
     "script refused"},
    {"folder_entry_with_run",
     "EXE=setup.bin\nINPUT=*.txt\nRUN=now\nSHORTCUT=desktop=A\nOUTPUT=/opt/\n", "setup.bin",
     Lines({"ERROR: RUN can not apply to a folder or mask INPUT (#3) \"RUN=now\"",
            "ERROR: SHORTCUT can not apply to a folder or mask INPUT (#4) \"SHORTCUT=desktop=A\""}),
     "script refused"},
    // A fault before the EXE line stops the check there; the lines after it are not read.
    {"fault_before_exe", "INPUT=missing.txt\nEXE=setup.bin\nBOGUS\nINPUT=a.txt\nOUTPUT=a\n",
     "setup.bin", Lines({"ERROR: Can not find file: missing.txt"}), "build stopped"},
};

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, EveryFaultIsLoggedAndNoSetupFileWritten) {
    const RefusedCase& c = GetParam();
    // Each script runs twice: in a folder without a setup file, where none may appear, and over an
    // existing one, which must keep its bytes.
    for (const bool old : {false, true}) {
        SCOPED_TRACE(old ? "over an old setup file" : "no old setup file");
        // Windows allows no '|' in a file name, so the old file could not be made there. The round
        // without an old file still runs.
        if (old && test::kWindows && std::string_view(c.setup).find('|') != std::string::npos)
            continue;  // kNoPosixNames
        Project project(c.script);
        project.Add("a.txt", B("hello"));
        fs::create_directory(project.Dir() / "folder");
        project.Add("big", {});
        // 2^31 bytes is 2 GiB, the smallest size that the "2 GiB or more" message covers. The
        // shift is done in uintmax_t because it would not fit a 32-bit int.
        fs::resize_file(project.Dir() / "big", std::uintmax_t{1} << 31);  // sparse
        const Bytes old_bytes = Random(3'000, 5);
        // In setup_file_is_an_input and setup_file_is_the_header this overwrites a.txt or stub.hdr
        // itself, so the comparison at the end shows that the input or the header survived.
        if (old) project.Add(c.setup, old_bytes);
        // Taken after everything is in place, so that the later comparison shows only what build
        // added or removed, temporaries included.
        const std::vector<std::string> before = project.Dir().List();

        RunResult r = project.Build();
        EXPECT_EQ(r.out, c.log);
        ExpectOneFailureLine(r, 1, {"setup.prj", c.reason});
        EXPECT_EQ(project.Dir().List(), before);
        if (old) {
            EXPECT_EQ(ReadFile(project / c.setup), old_bytes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, Refused, testing::ValuesIn(kRefused),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// What the stub at the head would refuse, told by the header's own bytes: refused with every
// fault listed; what may only be a mistake is a warning, and the build goes on.
TEST(StubRules, RefusedOrWarnedByTheHeadersKind) {
    // The literal is split after \x7F because the 'E' that follows is a hex digit and would be
    // read as part of the escape. The length of 8 keeps the final NUL.
    const Bytes elf =
        B(std::string("\x7F"
                      "ELF\x02\x01\x01\x00",
                      8));
    Bytes pe = B("MZ");
    // Zeros up to offset 0x3C, where a PE file keeps the offset of its PE signature. The loop then
    // adds 40 00 00 00, which is 0x40 with the lowest byte first, and the signature lands exactly
    // there, for 68 bytes in all.
    pe.resize(0x3C, 0);
    for (const int b : {0x40, 0x00, 0x00, 0x00, 0x50, 0x45, 0x00, 0x00})  // at 0x40: "PE\0\0"
        pe.push_back(static_cast<std::uint8_t>(b));
    // The same kinds of script are judged by the header in use. For the Windows header
    // C:\APP\A.TXT and c:\app\a.txt are one file; for a header of no known kind neither ".." nor a
    // repeated name gives even a warning.
    struct Case {
        const char* name;
        // A reference, so the bytes it names (elf, pe or kHeader) must outlive the table.
        const Bytes& header;
        std::string script;
        // 0 for a build that goes on, with or without warnings. One ERROR line is enough for 1,
        // even when a WARNING stands beside it, as in windows_refusals.
        int status;
        std::string log;  // the lines before "Creating setup file" for a build that goes on
    } const cases[] = {
        {"linux_refusals", elf,
         "EXE=setup.bin\nINPUT=a.txt\nOUTPUT=c:\\win\\a.txt\nINPUT=a.txt\nOUTPUT=/opt/../a\n"
         "INPUT=a.txt\nOUTPUT=/opt/dir/\nINPUT=data.bin\nRUN=now\nOUTPUT=/opt/data.bin\n",
         1,
         Lines({"ERROR: Output name is a Windows path (a drive or '\\'), which the Linux "
                "installer can not place (#3): c:\\win\\a.txt",
                "ERROR: Output name leads out of its folder (\"..\") (#5): /opt/../a",
                "ERROR: Output name names no file (#7): /opt/dir/",
                "ERROR: RUN on a file that is not a program (no ELF, no \"#!\") (#9): data.bin"})},
        {"linux_no_file", elf, "EXE=setup.bin\nOUTPUT=/opt/nothing\n", 1,
         Lines({"ERROR: No entry has an INPUT file: the setup file would install nothing"})},
        {"linux_warnings", elf,
         "EXE=setup.bin\nINPUT=a.txt\nRUN=end\nOUTPUT=/opt/a.txt\nINPUT=run.sh\nRUN=now\n"
         "OUTPUT=/opt/a.txt\n",
         0,
         Lines({"WARNING: RUN on a text file without \"#!\", which the Linux installer can not "
                "start (#3): a.txt",
                "WARNING: More than one entry installs the same file: /opt/a.txt"})},
        {"windows_refusals", pe,
         "EXE=setup.bin\nINPUT=a.txt\nOUTPUT=c:\\app\\nul.txt\nINPUT=data.bin\nRUN=now\n"
         "OUTPUT=c:\\app\\..\\data.bin\nINPUT=a.txt\nOUTPUT=C:\\APP\\A.TXT\nINPUT=a.txt\n"
         "OUTPUT=c:\\app\\a.txt\n",
         1,
         Lines({"ERROR: Output name is no Windows file name (a ':' past the drive, <>\"|?*, a "
                "control byte, a trailing dot or space, or a device name such as NUL) (#3): "
                "c:\\app\\nul.txt",
                "ERROR: Output name leads out of its folder (\"..\") (#6): c:\\app\\..\\data.bin",
                "WARNING: More than one entry installs the same file: C:\\APP\\A.TXT"})},
        {"windows_drive_network_utf8_shortcut", pe,
         "EXE=setup.bin\nINPUT=a.txt\nOUTPUT=d:a.txt\nINPUT=a.txt\nOUTPUT=\\\\server\\share\\a."
         "txt\n"
         "INPUT=a.txt\nOUTPUT=c:\\caf\xE9.txt\nINPUT=a.txt\nSHORTCUT=desktop=Tool?\n"
         "OUTPUT=c:\\app\\a.txt\n",
         1,
         Lines(
             {"ERROR: Output name names a drive without its folder (\"c:\\...\" names the drive's "
              "top folder) (#3): d:a.txt",
              "ERROR: Output name is a network path (\\\\server\\share), which the Windows "
              "installer can not place (#5): \\\\server\\share\\a.txt",
              "ERROR: Output name is not UTF-8 (#7): c:\\caf\xE9.txt",
              "ERROR: Shortcut name is no Windows file name (a ':', <>\"|?*, a control byte, a "
              "trailing dot or space, or a device name such as NUL) (#9): Tool?"})},
        {"windows_places_drives_and_runs_anything", pe,
         "EXE=setup.bin\nINPUT=data.bin\nRUN=now\nOUTPUT=c:\\app\\data.bin\n", 0, ""},
        {"header_of_no_known_kind", kHeader,
         "EXE=setup.bin\nINPUT=data.bin\nRUN=now\nOUTPUT=c:\\app\\..\\data.bin\nINPUT=a.txt\n"
         "OUTPUT=c:\\app\\..\\data.bin\n",
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Project project(c.script);
        project.Add("a.txt", B("hello"));
        project.Add("run.sh", B("#!/bin/sh\n"));
        project.Add("data.bin", B(std::string("\x01\x02\x03", 3)));
        project.Add("kind.hdr", c.header);
        // Spelled out because Build() names stub.hdr, and here the header is what changes from
        // case to case.
        const RunResult r = project.Pondrelc({"build", "--header", "kind.hdr", "setup.prj"});
        if (c.status == 0) {
            ExpectWritten(r);
            // Compares from the first byte of the output, so a warning that the case does not list
            // makes it fail; with an empty log the "Creating" line must come first.
            EXPECT_TRUE(r.out.starts_with(c.log + "Creating setup file: setup.bin\n")) << r.out;
        } else {
            EXPECT_EQ(r.out, c.log);
            ExpectOneFailureLine(r, 1, {"setup.prj", "script refused"});
            EXPECT_FALSE(fs::exists(project / "setup.bin"));
        }
    }
}

// A build that fails on a file and not on the script's rules: the setup file can not be made, or
// the header or the project can not be read. These end with status 3, where a refused script ends
// with 1.
struct UnableCase {
    const char* name;
    std::string script;
    std::vector<std::string> args;  // after "build"
    // nullptr also leaves out the round with an old setup file, as there is no name to put one
    // under.
    const char* setup;              // the setup file the script names, if any
    std::string log;
    std::vector<std::string> err;  // parts of the stderr line
};

void PrintTo(const UnableCase& c, std::ostream* os) {
    *os << c.name;
}

// The smallest script that builds: one input and one output, used wherever the script itself is
// not what is tested.
const char kSimple[] = "EXE=setup.bin\nINPUT=a.txt\nOUTPUT=a.txt\n";

// The log tells how far build got. A setup file that can not be made adds "Unable to create setup
// file", a missing or unreadable header stops after the "Creating" line, and a missing project
// prints nothing. The lengths 33 and 24 count the NUL inside their strings.
const UnableCase kUnable[] = {
    {"no_exe_line",
     "INPUT=a.txt\nOUTPUT=a.txt\n",
     {"--header", "stub.hdr", "setup.prj"},
     nullptr,
     Lines({"Creating setup file: ", "Unable to create setup file"}),
     {"setup.prj: unable to create the setup file: no EXE line names it"}},
    {"exe_names_a_folder",
     "EXE=folder\nINPUT=a.txt\nOUTPUT=a.txt\n",
     {"--header", "stub.hdr", "setup.prj"},
     nullptr,
     Lines({"Creating setup file: folder", "Unable to create setup file"}),
     {"setup.prj: unable to create the setup file: folder: is a folder"}},
    {"exe_in_a_missing_folder",
     "EXE=none/setup.bin\nINPUT=a.txt\nOUTPUT=a.txt\n",
     {"--header", "stub.hdr", "setup.prj"},
     nullptr,
     Lines({"Creating setup file: none/setup.bin", "Unable to create setup file"}),
     {"setup.prj: unable to create the setup file: none/setup.bin: cannot create: "}},
    // No file has a name with a NUL byte: nothing is written under the name before it.
    {"exe_with_a_nul",
     std::string("EXE=t\0u\nINPUT=a.txt\nOUTPUT=a.txt\n", 33),
     {"--header", "stub.hdr", "setup.prj"},
     nullptr,
     Lines({std::string("Creating setup file: t\0u", 24), "Unable to create setup file"}),
     {"setup.prj: unable to create the setup file: "}},
    {"header_missing",
     kSimple,
     {"--header", "missing.hdr", "setup.prj"},
     "setup.bin",
     Lines({"Creating setup file: setup.bin"}),
     {"missing.hdr", "cannot open"}},
    {"header_is_a_folder",
     kSimple,
     {"--header", "folder", "setup.prj"},
     "setup.bin",
     Lines({"Creating setup file: setup.bin"}),
     {"folder"}},
    {"project_missing",
     kSimple,
     {"--header", "stub.hdr", "missing.prj"},
     nullptr,
     "",
     {"missing.prj", "cannot open"}},
};

class Unable : public testing::TestWithParam<UnableCase> {};

TEST_P(Unable, ExitsWithThreeAndLeavesTheFolderAsItWas) {
    const UnableCase& c = GetParam();
    for (const bool old : {false, true}) {
        if (old && c.setup == nullptr) continue;
        SCOPED_TRACE(old ? "over an old setup file" : "no old setup file");
        Project project(c.script);
        project.Add("a.txt", B("hello"));
        fs::create_directory(project.Dir() / "folder");
        const Bytes old_bytes = Random(5'000, 6);
        if (old) project.Add(c.setup, old_bytes);
        // The tree of the whole project, not just its top level, so a file left in a subfolder is
        // noticed too.
        const std::vector<std::string> before = Tree(project.Dir().Path());

        std::vector<std::string> args = {"build"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = project.Pondrelc(args);
        EXPECT_EQ(r.out, c.log);
        ExpectOneFailureLine(r, 3, c.err);
        // No setup file, no temporary: not a folder entry changed.
        EXPECT_EQ(Tree(project.Dir().Path()), before);
        if (old) {
            EXPECT_EQ(ReadFile(project / c.setup), old_bytes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Unable, testing::ValuesIn(kUnable),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Without --header the header is Pondrel.hdr beside pondrelc: run a copy of pondrelc from a
// folder of its own, first without one there, then with one.
TEST(Header, DefaultIsPondrelHdrBesidePondrelc) {
    // stub.hdr lies in the working folder all along, but nothing names it, so the first build must
    // fail in spite of it.
    Project project(kSimple);
    project.Add("a.txt", B("hello"));
    const fs::path bin = project.Dir() / "bin";
    fs::create_directory(bin);
    const std::string copy = (bin / "pondrelc").string();
    fs::copy_file(kPondrelc, copy);
    // Lets the owner run the copy whatever mode the original has.
    fs::permissions(copy, fs::perms::owner_all);
    // The message is expected to name the header by its resolved path, which differs from the
    // plain one when the temporary folder is reached through a link. canonical() needs an existing
    // path, so it is applied to the folder and the missing file's name is added after it.
    const std::string hdr = (fs::canonical(bin) / "Pondrel.hdr").string();

    // RunIn with the copy, because Project::Pondrelc would start the original from its own folder.
    RunResult missing = RunIn(project.Dir().Path(), copy, {"build", "setup.prj"});
    EXPECT_EQ(missing.out, "Creating setup file: setup.bin\n");
    ExpectOneFailureLine(missing, 3, {hdr, "cannot open"});
    EXPECT_FALSE(fs::exists(project / "setup.bin"));
    EXPECT_EQ(project.Dir().List(),
              (std::vector<std::string>{"a.txt", "bin", "setup.prj", "stub.hdr"}));

    WriteFile(hdr, kHeader);
    ExpectWritten(RunIn(project.Dir().Path(), copy, {"build", "setup.prj"}));
    ExpectFramed(ReadFile(project / "setup.bin"));
}

// ============================================================================================
// replacing an existing setup file
// ============================================================================================

// Builds kSimple once into a fresh project and keeps what it wrote; then puts `old` in its place.
struct ReplaceFixture {
    // Must come before the other members' use in the constructor; it already holds the header and
    // the script when the constructor's body runs.
    Project project{kSimple};
    // What a build writes when nothing is in the way; a replacing build has to give the same
    // bytes.
    Bytes fresh;
    // Random bytes, not a setup file, so `old` and `fresh` can not be confused in a comparison.
    Bytes old = Random(20'000, 8);

    ReplaceFixture() {
        project.Add("a.txt", B("hello"));
        ExpectWritten(project.Build());
        fresh = ReadFile(project / "setup.bin");
        project.Add("setup.bin", old);
        // The first build made the file executable, and writing over it may keep that mode. Taking
        // the execute bit away here means that a test which finds it later knows that the
        // replacing build set it.
        fs::permissions(project / "setup.bin", fs::perms::owner_read | fs::perms::owner_write);
    }
};

TEST(Replace, ExistingSetupFileIsReplacedWithoutAsking) {
    ReplaceFixture f;
    ExpectWritten(f.project.Build());
    EXPECT_EQ(ReadFile(f.project / "setup.bin"), f.fresh);
    if (!test::kWindows) {  // kNoPosixModes
        EXPECT_TRUE(IsExecutable(f.project / "setup.bin"));
    }
    EXPECT_EQ(f.project.Dir().List(),
              (std::vector<std::string>{"a.txt", "setup.bin", "setup.prj", "stub.hdr"}));
}

TEST(Replace, ConfirmWithoutATerminalAnswersNo) {
    ReplaceFixture f;
    // Run this way stdin is /dev/null and not a terminal, so nobody can answer and the old file
    // stays. The empty stdout shows that the question comes before the first log line.
    RunResult r = f.project.Build({"--confirm-replace"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pondrelc: setup.bin: not replaced: there is no terminal to ask on\n");
    EXPECT_EQ(ReadFile(f.project / "setup.bin"), f.old);
    EXPECT_EQ(f.project.Dir().List(),
              (std::vector<std::string>{"a.txt", "setup.bin", "setup.prj", "stub.hdr"}));
}

// The option matters only when a setup file is already there; with none, the lack of a terminal
// must not stop the build.
TEST(Replace, ConfirmWithNothingToReplaceAsksNothing) {
    Project project(kSimple);
    project.Add("a.txt", B("hello"));
    ExpectWritten(project.Build({"--confirm-replace"}));  // stdin is not a terminal either
    ExpectFramed(ReadFile(project / "setup.bin"));
}

struct AnswerCase {
    const char* name;
    // The keys as typed, with the newline that ends the line. An empty string sends only the end
    // of input, which has to count as a no.
    const char* typed;
    bool replaced;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class ConfirmOnATerminal : public testing::TestWithParam<AnswerCase> {};

TEST_P(ConfirmOnATerminal, YesReplacesAnythingElseKeeps) {
    // Has to come first: on Windows RunWithTerminalStdin throws.
    if (test::kWindows) GTEST_SKIP() << test::kNoTerminals;
    const AnswerCase& c = GetParam();
    ReplaceFixture f;
    // The command is written out because Build() gives the program no terminal on stdin.
    RunResult r = RunWithTerminalStdin(
        f.project.Dir().Path(), kPondrelc,
        {"build", "--header", "stub.hdr", "--confirm-replace", "setup.prj"}, c.typed);
    // The question is looked for on stderr, at its very start. For that reason ExpectWritten,
    // which wants stderr empty, can not be used for the replaced cases below.
    EXPECT_EQ(r.err.rfind("Are you sure you want to replace:setup.bin [y/N] ", 0), 0u) << r.err;
    if (c.replaced) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.ends_with("\nDone\n")) << r.out;
        EXPECT_EQ(ReadFile(f.project / "setup.bin"), f.fresh);
    } else {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        // A part of stderr, not the whole, since the question stands before it.
        EXPECT_NE(r.err.find("pondrelc: setup.prj: build stopped, nothing written\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(ReadFile(f.project / "setup.bin"), f.old);
    }
    EXPECT_EQ(f.project.Dir().List(),
              (std::vector<std::string>{"a.txt", "setup.bin", "setup.prj", "stub.hdr"}));
}

INSTANTIATE_TEST_SUITE_P(Answers, ConfirmOnATerminal,
                         testing::Values(AnswerCase{"y", "y\n", true}, AnswerCase{"Y", "Y\n", true},
                                         AnswerCase{"yes", "yes\n", true},
                                         AnswerCase{"n", "n\n", false},
                                         AnswerCase{"empty_line", "\n", false},
                                         AnswerCase{"x", "x\n", false},
                                         AnswerCase{"end_of_input", "", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ============================================================================================
// damaged and hostile setup files
// ============================================================================================

const Bytes kDamageText = Text(400, 9);

// A small setup file of two entries: a stored one in a folder of its own, and a coded one.
struct SmallSetup {
    // Both parts of the file are needed by the damage tests: the stored block has no checksum,
    // while the coded block has one. The entry names also ask for different paths, so a message
    // can be checked for the right entry.
    Project project{
        "EXE=setup.bin\nINPUT=a.txt\nOUTPUT=c:\\sub\\a.txt\nINPUT=t.txt\nOUTPUT=/t.txt\n"};
    Bytes setup;
    std::size_t coded_at = 0;  // where the coded block begins
    std::size_t coded_size = 0;

    SmallSetup() {
        project.Add("a.txt", B("hello"));
        project.Add("t.txt", kDamageText);
        ExpectWritten(project.Build());
        setup = ReadFile(project / "setup.bin");
        // The block is made again with the library and looked up in the file, so this relies on
        // pondrelc writing the very bytes that LibraryBlock gives for the same input.
        const Bytes block = LibraryBlock(kDamageText);
        coded_at = Find(setup, block);
        coded_size = block.size();
    }

    // Writes `bytes` as "bad.bin" and runs check, and extract into "x/new" (x empty, new
    // missing); both must refuse it in one line that names the file, and extract must write
    // nothing: no file, no folder, not even the one it was given.
    void ExpectRefused(const Bytes& bytes, const std::string& fault = {}) const {
        WriteFile(project / "bad.bin", bytes);
        // One project serves hundreds of calls, so whatever an earlier round left in "x" has to go
        // first.
        fs::remove_all(project / "x");
        fs::create_directory(project / "x");
        for (const char* command : {"check", "extract"}) {
            SCOPED_TRACE(command);
            RunResult r = std::string(command) == "check"
                              ? project.Pondrelc({"check", "bad.bin"})
                              : project.Pondrelc({"extract", "bad.bin", "x/new"});
            // Both commands must name the file and give the offset of the fault. `fault`, when
            // given, is one more part that the message must hold, such as the entry's name in
            // quotes.
            std::vector<std::string> parts = {"bad.bin: ", " at offset "};
            if (!fault.empty()) parts.push_back(fault);
            ExpectFailure(r, 1, parts);
        }
        // "x" itself was made above, so an empty tree means that extract made neither "new" nor
        // anything beside it.
        EXPECT_EQ(Tree(project.Dir() / "x"), std::vector<std::string>{});
    }
};

TEST(Damaged, EveryTruncationIsRefusedInOneLine) {
    SmallSetup s;
    // Each length costs two program runs, so this bound keeps the loop below 800 of them.
    ASSERT_LT(s.setup.size(), 400u);
    // From the empty file up to one byte short; the whole file is left out because it is sound.
    for (std::size_t keep = 0; keep < s.setup.size(); ++keep) {
        SCOPED_TRACE("kept " + std::to_string(keep) + " bytes");
        s.ExpectRefused(
            Bytes(s.setup.begin(), s.setup.begin() + static_cast<std::ptrdiff_t>(keep)));
        // Stops at the first length that fails, as the lengths after it would mostly repeat the
        // same message.
        if (testing::Test::HasFailure()) break;
    }
}

TEST(Damaged, FlippedBytesInTheCodedBlockAreRefused) {
    SmallSetup s;
    const std::size_t at = s.coded_at;
    const std::size_t size = s.coded_size;
    // Offsets count from the start of the coded block: two in its header, one halfway through the
    // block and its last byte.
    const std::vector<std::pair<const char*, std::size_t>> flips = {
        {"checksum", at + 13},
        {"original size", at + 10},
        {"middle of the bit stream", at + size / 2},
        {"last byte", at + size - 1},
    };
    for (const auto& [what, where] : flips) {
        SCOPED_TRACE(what);
        // A fresh copy for each round, so that there is one damaged byte at a time. XOR with 0xFF
        // changes any byte value.
        Bytes bad = s.setup;
        bad.at(where) ^= 0xFF;
        // The message has to name the damaged entry by its output name as the script gives it, not
        // the sound entry before it.
        s.ExpectRefused(bad, "\"/t.txt\"");
    }
}

// One bit flipped anywhere after the header (in the coded block only in its header and last byte:
// the bit stream is the decoder tests' ground): refused in one line without a crash, or harmless (a
// stored block and a name have no checksum). Whenever check refuses, extract does too and writes
// nothing.
TEST(Damaged, EveryFlippedBitIsRefusedOrHarmless) {
    SmallSetup s;
    const std::size_t stream_begin = s.coded_at + static_cast<std::size_t>(kBlockHeaderSize);
    // The last byte of the block itself and not the position after it, so the jump in the loop
    // lands on a byte that still gets flipped.
    const std::size_t stream_end = s.coded_at + s.coded_size - 1;
    int refused = 0;
    for (std::size_t at = kHeader.size(); at < s.setup.size(); ++at) {
        // Skips the bit stream in one step: the round that would start it goes on at the block's
        // last byte instead.
        if (at == stream_begin) at = stream_end;
        SCOPED_TRACE("flipped at " + std::to_string(at));
        Bytes bad = s.setup;
        bad[at] ^= 0x01;
        WriteFile(s.project / "bad.bin", bad);
        fs::remove_all(s.project / "x");
        fs::create_directory(s.project / "x");
        const RunResult check = s.project.Pondrelc({"check", "bad.bin"});
        const RunResult extract = s.project.Pondrelc({"extract", "bad.bin", "x/new"});
        for (const RunResult* r : {&check, &extract}) {
            // 0 and 1 are the only results allowed: a crash would show as 128 or more, and a
            // damaged file is neither a bad command line (2) nor a file that can not be read (3).
            EXPECT_TRUE(r->status == 0 || r->status == 1) << r->status << ": " << r->err;
            if (r->status != 0) ExpectFailure(*r, 1, {"bad.bin: "});
        }
        // Holds in one direction only. Extract may refuse a file that check accepts, for example
        // when the flip turned a name into one that can not be placed.
        if (check.status != 0) {
            ++refused;
            EXPECT_NE(extract.status, 0);
        }
        if (extract.status != 0) {
            EXPECT_EQ(Tree(s.project.Dir() / "x"), std::vector<std::string>{});
        }
        if (testing::Test::HasFailure()) break;
    }
    // Without this the test would also pass if check accepted every damaged file.
    EXPECT_GT(refused, 0);
}

TEST(Damaged, NotSetupFiles) {
    TempDir dir;
    WriteFile(dir / "empty", {});
    WriteFile(dir / "text", Text(3'000, 10));
    std::filesystem::create_directory(dir / "folder");
    // 3 when the file can not be read at all, 1 when it can be read but is no setup file.
    const std::vector<std::pair<std::string, int>> cases = {
        {dir / "missing", 3},
        {dir / "folder", 3},
        {dir / "empty", 1},
        {dir / "text", 1},
    };
    for (const auto& [file, status] : cases) {
        for (const char* command : {"list", "check", "extract"}) {
            SCOPED_TRACE(file + " " + command);
            std::vector<std::string> args = {command, file};
            // extract needs its folder argument; without it the command line would be refused with
            // 2 before the file is looked at.
            if (std::string(command) == "extract") args.push_back(dir / "x");
            // The namespace is needed: inside a test body a plain Run would find the member
            // function of testing::Test.
            ExpectFailure(e2e::Run(kPondrelc, args), status, {file});
        }
    }
    // No "x" in the list: a failed extract does not even leave its folder behind.
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"empty", "folder", "text"}));
}

// Output names that reach out of the folder, or name no file: extract refuses the whole setup file
// before it writes anything, even the folder it was given. On Windows also the names it would not
// keep as written: a drive inside the name (which leads out of the folder), a device, a trailing
// dot.
TEST(Extract, NamesOutsideTheFolderWriteNothing) {
    std::vector<std::string> names = {
        "..\\evil.txt",
        "c:\\app\\..\\..\\evil.txt",
        "sub/../../evil.txt",
        "~/../evil.txt",
        "data\\",
        "c:",
    };
    if (test::kWindows)
        names.insert(names.end(),
                     {"a/b:c.txt", "c:\\dir\\d:\\evil.txt", "sub\\nul", "con.txt", "x."});
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // The first entry is a good one, so writing entries one by one and stopping at the bad
        // name would leave a.txt behind and fail the test.
        Project project("EXE=setup.bin\nINPUT=a.txt\nOUTPUT=a.txt\nINPUT=a.txt\nOUTPUT=" + name +
                        "\n");
        project.Add("a.txt", B("hello"));
        // Build accepts these names because the test header is of no known kind, so the rules of
        // StubRules do not apply and extract has to do the refusing.
        ExpectWritten(project.Build());
        RunResult list = project.Pondrelc({"list", "setup.bin"});
        EXPECT_NE(list.out.find(name), std::string::npos) << list.out;

        const std::vector<std::string> before = Tree(project.Dir().Path());
        // Neither "in" nor "x" exists. A name that climbs one level out of in/x would end as
        // in/evil.txt, still inside the project, where the tree comparison below sees it.
        RunResult r = project.Pondrelc({"extract", "setup.bin", "in/x"});
        ExpectFailure(r, 1, {"setup.bin: ", "\"" + name + "\"", "nothing extracted"});
        EXPECT_EQ(Tree(project.Dir().Path()), before);
    }
}

// Entries whose names clash (a file where another entry needs a folder): all or nothing still.
TEST(Extract, ClashingNamesWriteNothing) {
    // "a" is wanted as a file and as the folder of "a/b", in both orders. z.txt clashes with
    // nothing and must still not be left behind.
    std::vector<std::vector<std::string>> cases = {{"z.txt", "a", "a/b"}, {"z.txt", "a/b", "a"}};
    if (test::kWindows) cases.push_back({"z.txt", "a", "A/b"});  // one name to Windows
    for (const auto& names : cases) {
        SCOPED_TRACE(testing::PrintToString(names));
        std::string script = "EXE=setup.bin\n";
        // The leading '/' gives each name its own place; without it a name would take the folder
        // of the OUTPUT line before it.
        for (const auto& name : names) script += "INPUT=a.txt\nOUTPUT=/" + name + "\n";
        Project project(script);
        project.Add("a.txt", B("hello"));
        ExpectWritten(project.Build());
        fs::create_directory(project / "x");

        RunResult r = project.Pondrelc({"extract", "setup.bin", "x"});
        EXPECT_NE(r.status, 0);
        // The status itself is left open, but 128 or more would mean that the program crashed.
        EXPECT_LT(r.status, 128);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(Tree(project.Dir() / "x"), std::vector<std::string>{});
    }
}

// Two entries with one name: the later one is what an installation leaves, and what extract writes.
TEST(Extract, LaterEntryOfTheSameNameWins) {
    // Below the extract folder the drive and the leading slash fall away, so "/d/x.txt" and
    // "c:\d\x.txt" both become d/x.txt.
    Project project(
        "EXE=setup.bin\nINPUT=a.txt\nOUTPUT=/d/x.txt\nINPUT=b.txt\nOUTPUT=c:\\d\\x.txt\n");
    project.Add("a.txt", B("first"));
    project.Add("b.txt", B("second"));
    ExpectWritten(project.Build());
    const RunResult r = project.Pondrelc({"extract", "setup.bin", "x"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Tree(project.Dir() / "x"), std::vector<std::string>{"d/x.txt"});
    EXPECT_EQ(ReadFile(project / "x/d/x.txt"), B("second"));
}

// A file that cannot be replaced while the object lives: immutable on Linux (which stops even
// root; false when the file system or the user cannot make it so), held open without sharing
// its deletion on Windows (as a running program is).
class Unreplaceable {
  public:
    explicit Unreplaceable(std::string path) : path_(std::move(path)) {
#ifdef _WIN32
        // Sharing only reading lets others read the file, but neither write, rename nor delete it
        // while this handle is open.
        handle_ = ::CreateFileW(fs::path(path_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
        held_ = handle_ != INVALID_HANDLE_VALUE;
#else
        held_ = e2e::Run("/usr/bin/chattr", {"+i", path_}).status == 0;
#endif
    }
    // Has to run before the Project's folder is removed, because an immutable file can not be
    // deleted. Declare the object after the Project or in an inner block.
    ~Unreplaceable() {
        if (!held_) return;
#ifdef _WIN32
        ::CloseHandle(handle_);
#else
        e2e::Run("/usr/bin/chattr", {"-i", path_});
#endif
    }
    // A copy would release the file a second time, and the first release would unlock it while the
    // other object still counts on it.
    Unreplaceable(const Unreplaceable&) = delete;
    Unreplaceable& operator=(const Unreplaceable&) = delete;
    // Must be asked before relying on the lock: the constructor does not throw when it could not
    // get it.
    bool Held() const {
        return held_;
    }

  private:
    std::string path_;
    bool held_ = false;
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#endif
};

// A rename that fails part-way (the last target cannot be replaced) puts every file back as it
// was: the replaced ones with their old bytes, the new ones and the folders made for them gone,
// no temporary.
TEST(Extract, AFailedRenamePutsEveryOldFileBack) {
    // Five targets in "x": a.txt and sub/b.txt are replaced, new.txt is new, made/c.txt needs a
    // new folder, and z.txt is the one that fails. It is last both in the script and by name, so
    // the others come before it in either order.
    Project project(
        "EXE=setup.bin\nINPUT=a.txt\nOUTPUT=/a.txt\nINPUT=a.txt\nOUTPUT=/new.txt\nINPUT=a.txt\n"
        "OUTPUT=/sub/b.txt\nINPUT=a.txt\nOUTPUT=/made/c.txt\nINPUT=a.txt\nOUTPUT=/z.txt\n");
    project.Add("a.txt", B("new"));
    ExpectWritten(project.Build());
    project.Add("x/a.txt", B("old a"));
    project.Add("x/sub/b.txt", B("old b"));
    project.Add("x/z.txt", B("old z"));
    const std::vector<std::string> before = Tree(project.Dir() / "x");
    // Declared outside the block so that the result outlives the lock, which is released before
    // the files are compared and the folder is removed.
    RunResult r;
    {
        const Unreplaceable locked(project / "x/z.txt");
        if (!locked.Held())
            GTEST_SKIP() << "cannot make a file immutable here (needs root on ext4 or tmpfs)";
        r = project.Pondrelc({"extract", "setup.bin", "x"});
    }
    ExpectFailure(r, 3,
                  {test::kWindows ? "x\\z.txt: cannot replace: " : "x/z.txt: cannot replace: ",
                   "; every file put back as it was"});
    // Shows that new.txt, the folder "made" and all temporaries are gone; the old contents are
    // compared one by one below.
    EXPECT_EQ(Tree(project.Dir() / "x"), before);
    EXPECT_EQ(ReadFile(project / "x/a.txt"), B("old a"));
    EXPECT_EQ(ReadFile(project / "x/sub/b.txt"), B("old b"));
    EXPECT_EQ(ReadFile(project / "x/z.txt"), B("old z"));
}

// A link planted in the folder that points outside it: extract writes nothing through it.
TEST(Extract, LinkedFolderPointingOutsideIsRefused) {
    if (test::kWindows) GTEST_SKIP() << test::kNoSymlinks;
    Project project("EXE=setup.bin\nINPUT=a.txt\nOUTPUT=c:\\sub\\a.txt\n");
    project.Add("a.txt", B("hello"));
    ExpectWritten(project.Build());
    fs::create_directories(project.Dir() / "x");
    fs::create_directories(project.Dir() / "outside");
    // A relative link is resolved from the folder that holds it, so from "x" this leads to the
    // project's "outside" folder. The entry would be written to x/sub/a.txt, and so through the
    // link.
    fs::create_directory_symlink("../outside", project.Dir() / "x/sub");

    ExpectFailure(project.Pondrelc({"extract", "setup.bin", "x"}), 1, {"x/sub", "link"});
    EXPECT_EQ(Tree(project.Dir() / "outside"), std::vector<std::string>{});
    // '@' marks a link in Tree: the refused extract has left it in place.
    EXPECT_EQ(Tree(project.Dir() / "x"), std::vector<std::string>{"sub@"});
}

// A link in the place of a file is replaced by the file; what it pointed at stays as it was.
TEST(Extract, LinkInThePlaceOfAFileIsReplacedNotFollowed) {
    if (test::kWindows) GTEST_SKIP() << test::kNoSymlinks;
    Project project("EXE=setup.bin\nINPUT=a.txt\nOUTPUT=/a.txt\n");
    project.Add("a.txt", B("hello"));
    ExpectWritten(project.Build());
    project.Add("outside/a.txt", B("keep me"));
    fs::create_directories(project.Dir() / "x");
    fs::create_symlink("../outside/a.txt", project.Dir() / "x/a.txt");

    RunResult r = project.Pondrelc({"extract", "setup.bin", "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The old text here shows that nothing was written through the link; the two checks below show
    // that the link gave way to a regular file.
    EXPECT_EQ(ReadFile(project / "outside/a.txt"), B("keep me"));
    EXPECT_FALSE(fs::is_symlink(project / "x/a.txt"));
    EXPECT_EQ(ReadFile(project / "x/a.txt"), B("hello"));
}

// Output names are the setup file's, not the user's: a failure that names one sends no control
// byte to the terminal, as the listing does not (each is shown as '?').
TEST(Extract, FailuresShowNamesWithoutControlBytes) {
    // ESC ] 2 ; up to BEL is the sequence with which a terminal's title is set, so printing the
    // name raw would act on the terminal.
    const std::string name = "sub\x1b]2;pwned\x07";
    const Bytes text = Text(400, 11);
    struct Case {
        const char* what;
        std::string output;  // the OUTPUT of the one entry
        bool damage;         // flip a byte inside the coded block
        std::vector<std::string> command;
        // Each control byte becomes one '?', so ESC and BEL give two, and the printable bytes
        // between them stay as they are.
        std::string shown;
    } const cases[] = {
        {"refused name",
         name + "/../x.txt",
         false,
         {"extract", "setup.bin", "x"},
         "\"sub?]2;pwned?/../x.txt\""},
        {"damaged block",
         "/" + name + "/t.txt",
         true,
         {"check", "setup.bin"},
         "\"/sub?]2;pwned?/t.txt\""},
        {"damaged block, extracted",
         "/" + name + "/t.txt",
         true,
         {"extract", "setup.bin", "x"},
         "\"/sub?]2;pwned?/t.txt\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Project project("EXE=setup.bin\nINPUT=t.txt\nOUTPUT=" + c.output + "\n");
        project.Add("t.txt", text);
        ExpectWritten(project.Build());
        if (c.damage) {
            Bytes setup = ReadFile(project / "setup.bin");
            const Bytes block = LibraryBlock(text);
            // Halfway through the block, as in the flip tests above. If the block was not found,
            // at() throws instead of writing past the end.
            setup.at(Find(setup, block) + block.size() / 2) ^= 0xFF;
            WriteFile(project / "setup.bin", setup);
        }
        const RunResult r = project.Pondrelc(c.command);
        ExpectFailure(r, 1, {"setup.bin: ", c.shown});
        // Looks through all of stderr, so a second, raw copy of the name beside the cleaned one
        // would be caught.
        EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
        EXPECT_EQ(Tree(project.Dir() / "x"), std::vector<std::string>{});
    }
}

// ============================================================================================
// the command line
// ============================================================================================

TEST(SetupCommandLine, BadCommandLinesExitWithTwo) {
    Project project(kSimple);
    project.Add("a.txt", B("hello"));
    // Missing arguments, too many of them, unknown options and bad values. The project would
    // build, so a command that overlooks the fault in its line leaves a setup.bin, which the list
    // at the end shows.
    const std::vector<std::vector<std::string>> cases = {
        {"build"},
        {"build", "setup.prj", "extra.prj"},
        {"build", "--header"},
        {"build", "--bogus", "setup.prj"},
        {"build", "--confirm-replace=maybe", "setup.prj"},
        {"list"},
        {"list", "a.bin", "b.bin"},
        {"check"},
        {"check", "--bogus", "a.bin"},
        {"extract"},
        {"extract", "a.bin"},
        {"extract", "a.bin", "x", "y"},
    };
    const std::vector<std::string> before = project.Dir().List();
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        ExpectFailure(project.Pondrelc(args), 2, {"pondrelc --help"});
    }
    EXPECT_EQ(project.Dir().List(), before);
}

TEST(SetupCommandLine, HelpNamesEveryArgument) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"build", {"PROJECT", "--header", "--confirm-replace", "Exit status"}},
        {"list", {"SETUPFILE"}},
        {"check", {"SETUPFILE"}},
        {"extract", {"SETUPFILE", "DIR"}},
    };
    for (const auto& [command, words] : cases) {
        SCOPED_TRACE(command);
        // Asking for help is no error: status 0, text on stdout and nothing on stderr, unlike the
        // bad command lines above.
        RunResult r = e2e::Run(kPondrelc, {command, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const auto& word : words) EXPECT_NE(r.out.find(word), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace pondrel::e2e
