// Tests of the mask test and the folder search: the mask examples, characters as code points,
// the extension cut, "/S" recursion order, and which kinds of entries are listed.
#include "app/find_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <string>
#include <vector>

#include "app_fixtures.h"

namespace pondrel {
namespace {

using app_test::TempDir;
namespace fs = std::filesystem;

// The results fit a cut of both strings at the first dot, with stem and extension matched
// separately. "beta.2.prj" against "*.prj" fails because its extension is then "2.prj", not "prj".
// A mask without a dot leaves the extension untested, so "a?c" accepts "abc.txt", while "*."
// demands an empty one and rejects "a.b".
TEST(MatchFileMask, Examples) {
    const struct {
        const char* name;
        const char* mask;
        bool match;
    } cases[] = {
        {"demo.prj", "*.prj", true},
        {"DEMO.PRJ", "*.prj", true},
        {"demo.prj", "*.PRJ", true},
        {"demo.prj.bak", "*.prj", false},
        {"beta.2.prj", "*.prj", false},
        {"demo", "*.prj", false},
        {"abXYcd.txt", "ab*cd.txt", true},
        {"ab.txt", "ab*cd.txt", true},
        {"abc.txt", "ab*cd.txt", true},
        {"a.txt", "ab*cd.txt", false},
        {"abc", "a?c", true},
        {"abc.txt", "a?c", true},
        {"ac", "a?c", false},
        {"abcd", "a?c", false},
        {"x.txt", "*x.txt", false},
        {"ax.txt", "*x.txt", false},
        {"*x.txt", "*x.txt", true},
        {"anything.at.all", "*", true},
        {"noext", "*.*", true},
        {"noext", "*.", true},
        {"a.b", "*.", false},
        {".prj", "*.prj", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchFileMask(c.name, c.mask), c.match) << c.name << " vs " << c.mask;
}

// A "*" after at least one pattern character accepts whatever is left of the string and ends the
// comparison: "ab*cd" takes "ab", although no "cd" follows. A leading "*" is a wildcard only when
// it is the whole pattern. In "*bc" it stands for itself, so "abc" fails and "*bc" passes. "?"
// needs exactly one character, so it never matches an empty string.
TEST(MatchMaskPart, Rules) {
    const struct {
        const char* s;
        const char* p;
        bool match;
    } cases[] = {
        {"", "", true},        {"a", "", false},      {"", "*", true},
        {"abc", "*", true},    {"abc", "*bc", false}, {"*bc", "*bc", true},
        {"ab", "ab*cd", true}, {"abzz", "ab*", true}, {"a", "ab*", false},
        {"abc", "a?c", true},  {"ac", "a?c", false},  {"abcd", "a?c", false},
        {"a?c", "a?c", true},  {"", "?", false},      {"x", "?", true},
        {"ABC", "abc", false},  // no case folding at this level
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchMaskPart(c.s, c.p), c.match) << '"' << c.s << "\" vs \"" << c.p << '"';
}

TEST(MatchMaskPart, CharactersAreCodePointsAndStrayBytesCountAsOne) {
    EXPECT_TRUE(MatchMaskPart("\xc3\xa9", "?"));           // one two-byte character
    // The final a is spelled \x61 because a hex escape takes in every hex digit that follows it; a
    // plain a after \xac would become part of the escape.
    EXPECT_TRUE(MatchMaskPart("\xe2\x82\xac\x61", "?a"));  // a three-byte character, then a
    EXPECT_FALSE(MatchMaskPart("\xc3\xa9", "??"));
    EXPECT_TRUE(MatchMaskPart("\xff", "?"));    // a stray byte
    EXPECT_TRUE(MatchMaskPart("\xc3", "?"));    // a cut sequence
    EXPECT_TRUE(MatchMaskPart("\xc3x", "??"));  // a lead byte followed by no continuation
    // A lead byte on its own counts as a character different from the full two-byte one, so a cut
    // name does not match the complete letter.
    EXPECT_FALSE(MatchMaskPart("\xc3", "\xc3\xa9"));
    EXPECT_TRUE(MatchMaskPart("\xc0\xaf", "??"));  // an overlong form is two stray bytes
    EXPECT_EQ(MatchMaskPart("\xc3\xa9t\xc3\xa9", "\xc3\xa9*"), true);
}

TEST(MatchFileMask, LowerCasesEveryLetter) {
    // This ASCII check stands before the locale probe so that it still runs on systems where the
    // rest is skipped.
    EXPECT_TRUE(MatchFileMask("README.TXT", "readme.txt"));
    // Letters beyond A to Z need the system's UTF-8 case mapping.
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // The locale is opened only to learn whether it exists and is released at once. GTEST_SKIP
    // returns from the test, so no handle is left open on that path either.
    if (utf8 == static_cast<locale_t>(nullptr)) GTEST_SKIP() << "no C.UTF-8 locale";
    ::freelocale(utf8);
    EXPECT_TRUE(MatchFileMask("\xc3\x89T\xc3\x89.TXT", "\xc3\xa9t\xc3\xa9.txt"));  // ÉTÉ vs été
    EXPECT_TRUE(MatchFileMask("\xce\xa3.prj", "\xcf\x83.prj"));                    // Σ vs σ
    // Folding changes case only; an accented letter never becomes its plain form.
    EXPECT_FALSE(MatchFileMask("\xc3\xa9.txt", "e.txt"));
}

TEST(MatchFileMask, ExtensionsAreCutAt999Characters) {
    const std::string x999(999, 'x');
    // The name's extension has 1002 characters and the mask's 999. After the cut both are the same
    // 999, so the surplus "yyy" plays no part.
    EXPECT_TRUE(MatchFileMask("a." + x999 + "yyy", "a." + x999));
    EXPECT_TRUE(MatchFileMask("a." + x999, "a." + x999 + "z"));
    // Below the limit the length still counts: 998 characters do not match a mask of 999.
    EXPECT_FALSE(MatchFileMask("a." + std::string(998, 'x'), "a." + x999));
    // The cut counts characters, not bytes.
    std::string e999;
    // Each step adds two bytes, so the string ends up with 999 characters in 1998 bytes, and the
    // "q" appended below is character 1000.
    for (int i = 0; i < 999; ++i) e999 += "\xc3\xa9";
    EXPECT_TRUE(MatchFileMask("a." + e999 + "q", "a." + e999));
}

// Position of `path` in `list`, or -1.
long IndexOf(const std::vector<std::string>& list, const std::string& path) {
    const auto it = std::find(list.begin(), list.end(), path);
    return it == list.end() ? -1 : static_cast<long>(it - list.begin());
}

// The argument is a copy, so the caller's list keeps the order in which FindFiles filled it, which
// the IndexOf comparisons still need afterwards.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The tree separates listing from searching: "sub.txt" is a folder whose own name fits "*.txt",
// while "plain" does not fit but holds a file that does. The entries starting with a dot appear in
// no expected result, neither by name nor through their contents.
class FindFilesTree : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.Write("a.txt", "");
        dir_.Write("b.dat", "");
        dir_.MakeFolder("sub.txt/deep");
        dir_.MakeFolder("plain");
        dir_.Write("sub.txt/c.txt", "");
        dir_.Write("sub.txt/deep/d.txt", "");
        dir_.Write("plain/e.txt", "");
        dir_.Write(".hidden.txt", "");
        dir_.MakeFolder(".dotdir");
        dir_.Write(".dotdir/f.txt", "");
    }
    TempDir dir_;
};

TEST_F(FindFilesTree, RecursesWithSlashSInAnyCase) {
    const std::string root = dir_.Path();
    for (const char* mask : {"*.txt/S", "*.txt/s"}) {
        // The old entry must be gone after the call, which shows that FindFiles replaces the
        // contents of the list and does not append.
        std::vector<std::string> list{"stale"};
        FindFiles(&list, root, mask, true);
        const std::vector<std::string> expected = {root + "/a.txt", root + "/plain/e.txt",
                                                   root + "/sub.txt", root + "/sub.txt/c.txt",
                                                   root + "/sub.txt/deep/d.txt"};
        // This comparison also backs the two order checks below: IndexOf gives -1 for an absent
        // path, which would count as "earlier" there.
        EXPECT_EQ(Sorted(list), expected) << mask;
        // A folder's results come before the folder's own entry.
        EXPECT_LT(IndexOf(list, root + "/sub.txt/c.txt"), IndexOf(list, root + "/sub.txt"));
        EXPECT_LT(IndexOf(list, root + "/sub.txt/deep/d.txt"), IndexOf(list, root + "/sub.txt"));
    }
}

TEST_F(FindFilesTree, WithoutAllAttributesFoldersAreSearchedButNotListed) {
    std::vector<std::string> list;
    // The root comes from Folder() here and from Path() elsewhere, yet the expected names are
    // built the same way, so both spellings have to produce identical paths.
    FindFiles(&list, dir_.Folder(), "*.txt/S", false);
    const std::string root = dir_.Path();
    EXPECT_EQ(Sorted(list),
              (std::vector<std::string>{root + "/a.txt", root + "/plain/e.txt",
                                        root + "/sub.txt/c.txt", root + "/sub.txt/deep/d.txt"}));
}

TEST_F(FindFilesTree, PlainMasksSearchOneFolder) {
    const std::string root = dir_.Path();
    const struct {
        const char* mask;
        std::vector<std::string> expected;
    } cases[] = {
        {"*.txt", {root + "/a.txt", root + "/sub.txt"}},
        {"/S", {}},  // two characters: an ordinary pattern that no name matches
        {"/s", {}},
        {"*", {root + "/a.txt", root + "/b.dat", root + "/plain", root + "/sub.txt"}},
        {"?.dat", {root + "/b.dat"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> list;
        FindFiles(&list, root, c.mask, true);
        EXPECT_EQ(Sorted(list), c.expected) << c.mask;
    }
}

TEST(FindFiles, ListsOnlyPlainWritableFilesWithoutAllAttributes) {
    TempDir dir;
    dir.Write("a.txt", "");
    // Without a write bit the file is dropped from the plain listing. "c.txt" below, which only
    // its owner may write, stays in.
    fs::permissions(dir.Path("a.txt"), fs::perms::owner_read | fs::perms::group_read);
    dir.Write("b.txt", "");
    dir.Write("c.txt", "");
    fs::permissions(dir.Path("c.txt"), fs::perms::owner_read | fs::perms::owner_write);
    dir.MakeFolder("f.txt");
    // The target is itself a plain writable file, so the absence of "l.txt" from the plain listing
    // shows that the link is judged, not what it points to.
    fs::create_symlink(dir.Path("b.txt"), dir.Path("l.txt"));
    // Mode 0600 makes the pipe writable, so only its kind can keep it out of the plain listing.
    ASSERT_EQ(::mkfifo(dir.Path("p.txt").c_str(), 0600), 0);
    const std::string root = dir.Path();

    std::vector<std::string> plain;
    FindFiles(&plain, root, "*.txt", false);
    EXPECT_EQ(Sorted(plain), (std::vector<std::string>{root + "/b.txt", root + "/c.txt"}));

    std::vector<std::string> all;
    FindFiles(&all, root, "*.txt", true);
    EXPECT_EQ(Sorted(all),
              (std::vector<std::string>{root + "/a.txt", root + "/b.txt", root + "/c.txt",
                                        root + "/f.txt", root + "/l.txt", root + "/p.txt"}));
}

TEST(FindFiles, NeverFollowsALinkIntoAFolder) {
    TempDir dir;
    dir.MakeFolder("sub");
    dir.Write("sub/a.txt", "");
    // The link leads from "sub" back to the root. A search that followed it would meet "sub/a.txt"
    // again under "sub/loop", over and over, so exactly one result proves that it was left alone.
    fs::create_directory_symlink(dir.Path(), dir.Path("sub/loop"));
    std::vector<std::string> list;
    FindFiles(&list, dir.Path(), "*.txt/S", false);
    EXPECT_EQ(list, std::vector<std::string>{dir.Path("sub/a.txt")});
}

TEST(FindFiles, MissingFolderOrNoListGivesNothing) {
    TempDir dir;
    std::vector<std::string> list{"stale"};
    FindFiles(&list, dir.Path("gone"), "*", true);
    // The list is emptied even when the folder cannot be searched, so a caller never sees results
    // of an earlier search.
    EXPECT_TRUE(list.empty());
    FindFiles(nullptr, dir.Path(), "*", true);  // no list: nothing to do, no crash
}

}  // namespace
}  // namespace pondrel
