// Tests of the INI file: number reading, names without regard to case, byte-exact keeping of
// other content, line-end styles, and write failures that name the file.
#include "app/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_fixtures.h"

namespace pondrel {
namespace {

using app_test::TempDir;
namespace fs = std::filesystem;

// Fallback stands for text that is not a number, where the caller's default must come through
// unchanged.
enum class Want { On, Off, Fallback };

struct BoolCase {
    const char* value;
    Want want;
};

class IniBool : public ::testing::TestWithParam<BoolCase> {};

// Each value is read with both defaults, because one alone could hide an error: "yes" wrongly read
// as false would look right with a default of false.
TEST_P(IniBool, ReadsWholeNumbersOnly) {
    const BoolCase& c = GetParam();
    TempDir dir;
    dir.Write("p.ini", std::string("[General]\nKey=") + c.value + "\n");
    const IniFile ini(dir.Path("p.ini"));
    for (const bool fallback : {false, true}) {
        const bool expected = c.want == Want::On ? true : c.want == Want::Off ? false : fallback;
        EXPECT_EQ(ini.ReadBool("General", "Key", fallback), expected)
            << "value \"" << c.value << "\" fallback " << fallback;
    }
}

// Blanks around the value are ignored, and the rest must be a number to its last character.
// Decimal numbers may carry a sign; hexadecimal ones start with 0x, 0X or $ and need at least one
// digit, so "0x" and "$" fall back. A sign before $ is refused. Any number other than zero reads
// as true, including "-1".
INSTANTIATE_TEST_SUITE_P(
    Values, IniBool,
    ::testing::Values(BoolCase{"1", Want::On}, BoolCase{"2", Want::On}, BoolCase{"-1", Want::On},
                      BoolCase{"0x10", Want::On}, BoolCase{"0X10", Want::On},
                      BoolCase{"$A", Want::On}, BoolCase{"$a", Want::On}, BoolCase{"0", Want::Off},
                      BoolCase{"-0", Want::Off}, BoolCase{"+0", Want::Off},
                      BoolCase{"0x0", Want::Off}, BoolCase{"$0000", Want::Off},
                      BoolCase{"  1  ", Want::On},
                      // Out of range: still a number, and not zero.
                      BoolCase{"99999999999999999999999", Want::On},
                      BoolCase{"yes", Want::Fallback}, BoolCase{"", Want::Fallback},
                      BoolCase{"1 2", Want::Fallback}, BoolCase{"1x", Want::Fallback},
                      BoolCase{"0x", Want::Fallback}, BoolCase{"$", Want::Fallback},
                      BoolCase{"-", Want::Fallback}, BoolCase{"-$1", Want::Fallback},
                      BoolCase{"0xG", Want::Fallback}, BoolCase{"1.0", Want::Fallback}));

TEST(IniFile, MissingFileSectionOrKeyGivesFallback) {
    TempDir dir;
    const IniFile missing(dir.Path("none.ini"));
    EXPECT_TRUE(missing.ReadBool("General", "ConfirmDelete", true));
    EXPECT_FALSE(missing.ReadBool("General", "ConfirmDelete", false));
    EXPECT_EQ(missing.ReadString("General", "LastProject"), std::nullopt);
    EXPECT_FALSE(dir.Exists("none.ini"));  // reading never creates it

    // Both the key and the section exist, but not together: LastProject stands under [Other] only.
    // A lookup that ignored the section would wrongly return "x" for General.
    dir.Write("p.ini", "[Other]\nLastProject=x\n[General]\nConfirmReplace=0\n");
    const IniFile ini(dir.Path("p.ini"));
    EXPECT_EQ(ini.ReadString("General", "LastProject"), std::nullopt);
    // With a default argument a missing key yields that text; without one, as above, it yields an
    // empty optional.
    EXPECT_EQ(ini.ReadString("General", "LastProject", "dflt"), "dflt");
    EXPECT_TRUE(ini.ReadBool("General", "ConfirmDelete", true));
    EXPECT_EQ(ini.ReadString("Other", "LastProject"), "x");
}

// Blanks are dropped inside the section brackets, before the key and on both sides of the value,
// while the one inside "My Demo" stays. The carriage return of each line end must not become part
// of the value either.
TEST(IniFile, NamesCompareWithoutCaseAndValuesLoseSurroundingBlanks) {
    TempDir dir;
    dir.Write("p.ini",
              "; a comment\r\n[ general ]\r\n  lastproject =  My Demo  \r\nconfirmdelete=0\r\n");
    const IniFile ini(dir.Path("p.ini"));
    EXPECT_EQ(ini.ReadString("General", "LastProject"), "My Demo");
    EXPECT_EQ(ini.ReadString("GENERAL", "LASTPROJECT"), "My Demo");
    EXPECT_FALSE(ini.ReadBool("General", "ConfirmDelete", true));
}

// The later [general] section counts as the same name but is not merged into the first. Reading
// and writing have to choose the same line; otherwise a value just written would not be the one
// read back.
TEST(IniFile, FirstOfTwoEqualKeysCountsForReadAndWrite) {
    TempDir dir;
    dir.Write("p.ini", "[General]\nA=1\nA=2\n[general]\nA=3\n");
    IniFile ini(dir.Path("p.ini"));
    EXPECT_EQ(ini.ReadString("General", "A"), "1");
    ini.WriteString("General", "A", "9");
    EXPECT_EQ(dir.Read("p.ini"), "[General]\nA=9\nA=2\n[general]\nA=3\n");
}

// The limit applies on reading and raises no error: of 3000 characters the first 2047 are
// returned.
TEST(IniFile, ValueIsReadUpTo2047Characters) {
    TempDir dir;
    dir.Write("p.ini", "[General]\nLong=" + std::string(3000, 'x') + "\n");
    const IniFile ini(dir.Path("p.ini"));
    EXPECT_EQ(ini.ReadString("General", "Long"), std::string(2047, 'x'));
}

struct WriteCase {
    const char* name;
    const char* before;  // nullptr: no file
    const char* key;
    const char* value;
    const char* after;
};

class IniWrite : public ::testing::TestWithParam<WriteCase> {};

// The file is compared byte for byte, and then the same object reads the key back, so a write must
// also be visible to the instance that made it.
TEST_P(IniWrite, ChangesOnlyTheKey) {
    const WriteCase& c = GetParam();
    TempDir dir;
    // With a null text no file is written, so WriteString has to create it.
    if (c.before != nullptr) dir.Write("p.ini", c.before);
    IniFile ini(dir.Path("p.ini"));
    ini.WriteString("General", c.key, c.value);
    EXPECT_EQ(dir.Read("p.ini"), c.after);
    EXPECT_EQ(ini.ReadString("General", c.key), c.value);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"p.ini"});  // no temporary left behind
}

// A replaced value keeps the key's spelling and the blanks around "=", but loses those after the
// old value. A new key goes below the last filled line of its section: "C=3" lands after "A=1" and
// before the empty line that precedes [Other]. A missing section is added at the end, after
// completing an unfinished last line. The case names become parts of test names, so GoogleTest
// requires them to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniWrite,
    ::testing::Values(
        WriteCase{"NewFile", nullptr, "LastProject", "demo", "[General]\nLastProject=demo\n"},
        WriteCase{"EmptyFile", "", "ConfirmDelete", "0", "[General]\nConfirmDelete=0\n"},
        WriteCase{"ReplaceKeepsNameSpellingAndBlanks", "x\n[GENERAL]\nlastproject = old  \nZ=1\n",
                  "LastProject", "new", "x\n[GENERAL]\nlastproject = new\nZ=1\n"},
        WriteCase{"CrLfFileGetsCrLfLines",
                  "; keep me\r\n[General]\r\nA=1\r\n\r\n[Other]\r\nB=2\r\n", "C", "3",
                  "; keep me\r\n[General]\r\nA=1\r\nC=3\r\n\r\n[Other]\r\nB=2\r\n"},
        WriteCase{"LastLineWithoutBreak", "[General]\nA=1", "B", "2", "[General]\nA=1\nB=2\n"},
        WriteCase{"SectionAdded", "[Other]\nB=2\n", "A", "1", "[Other]\nB=2\n[General]\nA=1\n"},
        WriteCase{"SectionAddedAfterTextWithoutBreak", "junk", "A", "1", "junk\n[General]\nA=1\n"},
        WriteCase{"SameKeyInOtherSectionUntouched", "[Other]\nA=1\n[General]\nB=2\n", "A", "5",
                  "[Other]\nA=1\n[General]\nB=2\nA=5\n"},
        WriteCase{"EmptySectionGetsKey", "[General]\n[Other]\nA=1\n", "A", "2",
                  "[General]\nA=2\n[Other]\nA=1\n"},
        WriteCase{"OddBytesKept", "\x01\xff=\xfe\n[General]\nA=\n", "A", "\xc3\xa9",
                  "\x01\xff=\xfe\n[General]\nA=\xc3\xa9\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(IniFile, WriteBoolWritesOneOrZero) {
    TempDir dir;
    IniFile ini(dir.Path("p.ini"));
    ini.WriteBool("General", "ExitAfterOne", true);
    ini.WriteBool("General", "ConfirmDelete", false);
    // The second write finds the section made by the first and adds its key below, so keys stay in
    // the order of writing.
    EXPECT_EQ(dir.Read("p.ini"), "[General]\nExitAfterOne=1\nConfirmDelete=0\n");
}

TEST(IniFile, ReplaceKeepsPermissions) {
    TempDir dir;
    dir.Write("p.ini", "[General]\nA=1\n");
    // The mode is narrowed to the owner so that a file created anew with ordinary default rights
    // would be noticed.
    fs::permissions(dir.Path("p.ini"), fs::perms::owner_read | fs::perms::owner_write);
    IniFile ini(dir.Path("p.ini"));
    ini.WriteString("General", "A", "2");
    EXPECT_EQ(fs::status(dir.Path("p.ini")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

// The setup step is a plain function pointer, so the lambdas in the case list must not capture
// anything.
struct FailCase {
    const char* name;
    void (*make)(const TempDir&);  // puts something unwritable in the INI file's place
    const char* value;
};

class IniWriteFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(IniWriteFailure, ThrowsNamingTheFileAndKeepsIt) {
    const FailCase& c = GetParam();
    TempDir dir;
    c.make(dir);
    const std::string before = dir.Read("p.ini");
    IniFile ini(dir.Path("p.ini"));
    try {
        ini.WriteString("General", "LastProject", c.value);
        // FAIL records the error and returns from the test, so the comparison after the handler is
        // reached only when an IniError was caught.
        FAIL() << "no error";
    } catch (const IniError& e) {
        EXPECT_NE(std::string(e.what()).find(dir.Path("p.ini")), std::string::npos) << e.what();
    }
    EXPECT_EQ(dir.Read("p.ini"), before);
}

// Renaming a new file over a read-only one needs rights on the folder only, so code that saves
// that way must look at the file's own mode to pass the first case. In the last case the file is
// writable and the value is at fault: its line breaks would add a second [General] section with a
// ConfirmDelete setting, so the write is refused before the file changes.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniWriteFailure,
    ::testing::Values(
        FailCase{"ReadOnlyFile",
                 [](const TempDir& d) {
                     d.Write("p.ini", "[General]\nA=1\n");
                     fs::permissions(d.Path("p.ini"), fs::perms::owner_read);
                 },
                 "x"},
        FailCase{"FolderInThePlace", [](const TempDir& d) { d.MakeFolder("p.ini"); }, "x"},
        FailCase{"LineBreakInValue", [](const TempDir& d) { d.Write("p.ini", "[General]\nA=1\n"); },
                 "x\n[General]\nConfirmDelete=0"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(IniFile, WriteIntoMissingFolderNamesTheFile) {
    TempDir dir;
    IniFile ini(dir.Path("gone/p.ini"));
    // This line requires the exception; the block below repeats the call only to examine its
    // message, so it needs no FAIL of its own.
    EXPECT_THROW(ini.WriteBool("General", "A", true), IniError);
    try {
        ini.WriteBool("General", "A", true);
    } catch (const IniError& e) {
        EXPECT_NE(std::string(e.what()).find(dir.Path("gone/p.ini")), std::string::npos);
    }
}

// Only an extension of the last path part is replaced. The dot in the folder name "a.b" must not
// be taken for one, or the path would be cut to "/opt/a".
TEST(IniFile, NameForProgramFile) {
    const struct {
        const char* program;
        const char* ini;
    } cases[] = {{"/opt/p/pondrel", "/opt/p/pondrel.ini"},
                 {"/opt/p/pondrel.exe", "/opt/p/pondrel.ini"},
                 {"/opt/a.b/pondrel", "/opt/a.b/pondrel.ini"}};
    for (const auto& c : cases) EXPECT_EQ(IniFileNameFor(c.program), c.ini) << c.program;
}

}  // namespace
}  // namespace pondrel
