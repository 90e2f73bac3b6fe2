// Paths as UTF-8 text: the lexical forms on both systems, and the file system calls on real
// files in a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "compress/file_path.h"
#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"

namespace pondrel {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// Every '/' of an expected form is the system's separator.
std::string Native(std::string text) {
    // The parameter is a copy, so it is changed in place. Backslashes already in the text stay,
    // and where the separator is '/' nothing changes.
    for (char& c : text)
        if (c == '/') c = kPathSeparator;
    return text;
}

TEST(FilePath, LexicalFormsOfOneSystem) {
    struct Case {
        const char* path;
        // Only this form is written with '/' and passed through Native. Parent and file name are
        // compared as they stand, because they keep the spelling of the input: "a//b/./c/" has the
        // parent "a//b/./c".
        const char* normal;
        const char* parent;
        const char* file_name;
        bool absolute;
    };
    // Without a root, a ".." with nothing left to cancel must stay. In "../a/../../b" the second
    // ".." cancels "a" and the third stays, which gives "../../b".
    const Case common[] = {
        {"", "", "", "", false},
        {"a", "a", "", "a", false},
        {"a/b/c", "a/b/c", "a/b", "c", false},
        {"a//b/./c/", "a/b/c", "a//b/./c", "", false},
        {"a/../b", "b", "a/..", "b", false},
        {"a/..", ".", "a", "..", false},
        {"../a/../../b", "../../b", "../a/../..", "b", false},
        {"./.", ".", ".", ".", false},
    };
    // At the root a ".." has nowhere to go and is dropped. Backslash and colon are ordinary
    // characters here, so "c:\x" is one relative name.
    const Case posix[] = {
        {"/", "/", "/", "", true},
        {"/a", "/a", "/", "a", true},
        {"//a//b", "/a/b", "//a", "b", true},
        {"/../a/./b/..", "/a", "/../a/./b", "..", true},
        {"a\\b", "a\\b", "", "a\\b", false},
        {"c:\\x", "c:\\x", "", "c:\\x", false},
    };
    // Absolute needs both a drive and a root: "c:a" lacks the root, "\a/b" the drive. A share
    // belongs to the root, so ".." cannot remove it.
    const Case windows[] = {
        {"c:\\", "c:\\", "c:\\", "", true},
        {"C:/a/b", "C:\\a\\b", "C:/a", "b", true},
        {"c:\\a\\..\\..\\b", "c:\\b", "c:\\a\\..\\..", "b", true},
        {"c:a", "c:a", "c:", "a", false},
        {"\\a/b", "\\a\\b", "\\a", "b", false},
        {"\\\\server\\share\\a", "\\\\server\\share\\a", "\\\\server\\share\\", "a", true},
        {"//server/share/../a", "\\\\server\\share\\a", "//server/share/..", "a", true},
    };
    const auto check = [](const Case& c) {
        // All rows share the expectations below, so the trace tells which path failed.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(NormalPath(c.path), Native(c.normal));
        EXPECT_EQ(PathParent(c.path), c.parent);
        EXPECT_EQ(PathFileName(c.path), c.file_name);
        EXPECT_EQ(IsAbsolutePath(c.path), c.absolute);
    };
    for (const Case& c : common) check(c);
    if (test::kWindows)
        for (const Case& c : windows) check(c);
    else
        for (const Case& c : posix) check(c);
}

TEST(FilePath, JoinsAndTellsWhatLiesBelow) {
    EXPECT_EQ(JoinPath("a", "b"), Native("a/b"));
    // A separator already there is kept as written, so the expected text is '/' on both systems.
    EXPECT_EQ(JoinPath("a/", "b"), "a/b");
    // A separator added here would turn a relative path into an absolute one.
    EXPECT_EQ(JoinPath("", "b"), "b");
    EXPECT_EQ(JoinPath("a", ""), "a");
    EXPECT_EQ(JoinPath(Native("/"), "b"), Native("/b"));
    if (test::kWindows) {
        // "c:b" is relative to the current folder of the drive, while "c:\b" would start at its
        // root.
        EXPECT_EQ(JoinPath("c:", "b"), "c:b");
    }
    const std::string top = Native("/out/x");
    EXPECT_TRUE(PathIsBelow(Native("/out/x/a"), top));
    // The text begins with top, but no separator follows it, so comparing prefixes alone is not
    // enough.
    EXPECT_FALSE(PathIsBelow(Native("/out/xa"), top));
    EXPECT_FALSE(PathIsBelow(top, top));
    EXPECT_FALSE(PathIsBelow(Native("/out"), top));
    // The root itself ends in a separator, so no second one may be demanded after it.
    EXPECT_TRUE(PathIsBelow(Native("/a"), Native("/")));
    // A character outside the first plane is two UTF-16 units, one byte is one.
    EXPECT_EQ(NativePathSize("a\xC3\xA9\xF0\x9F\x98\x80"), test::kWindows ? 4u : 7u);
}

TEST(FilePath, AbsolutePathsComeFromTheCurrentFolder) {
    const std::string cwd = CurrentFolder();
    ASSERT_FALSE(cwd.empty());
    EXPECT_TRUE(IsAbsolutePath(cwd));
    // NormalPath on the expected side also gives "x/z" the system's separator and merges a doubled
    // one if the current folder is a root.
    EXPECT_EQ(AbsolutePath("x/./y/../z"), NormalPath(cwd + kPathSeparator + "x/z"));
    EXPECT_EQ(AbsolutePath(NormalPath(cwd)), NormalPath(cwd));
}

TEST(FilePath, FoldersFilesAndRenames) {
    TempDir dir;
    const std::string folder = dir / "made";
    const std::string file = dir / "f.txt";
    std::string reason;
    EXPECT_EQ(KindOf(folder), PathKind::Missing);
    ASSERT_TRUE(MakeFolder(folder, reason)) << reason;
    EXPECT_EQ(KindOf(folder), PathKind::Folder);
    EXPECT_TRUE(IsFolder(folder));
    EXPECT_FALSE(MakeFolder(folder, reason));
    EXPECT_FALSE(reason.empty());
    // Cleared so that the next check cannot pass on the text of the earlier failure.
    reason.clear();
    // Only the last folder of a path is made; here its parent is missing too.
    EXPECT_FALSE(MakeFolder(dir / "no/such", reason));
    EXPECT_FALSE(reason.empty());

    dir.Write("f.txt", "one");
    dir.Write("g.txt", "two");
    EXPECT_EQ(KindOf(file), PathKind::File);
    EXPECT_TRUE(IsRegularFile(file));
    EXPECT_FALSE(IsRegularFile(folder));
    ASSERT_TRUE(RenamePath(dir / "g.txt", file, reason)) << reason;  // replaces f.txt
    EXPECT_EQ(dir.Read("f.txt"), "two");
    EXPECT_FALSE(dir.Exists("g.txt"));
    reason.clear();
    // The rename above took g.txt away, so the source is missing.
    EXPECT_FALSE(RenamePath(dir / "g.txt", file, reason));
    EXPECT_FALSE(reason.empty());

    // The folder is still empty, so it is refused for its kind and not for its contents.
    EXPECT_FALSE(RemoveFile(folder));
    dir.Write("made/inside", "x");
    EXPECT_FALSE(RemoveFolder(folder));  // not empty
    EXPECT_TRUE(RemoveFile(dir / "made/inside"));
    EXPECT_TRUE(RemoveFolder(folder));
    EXPECT_TRUE(RemoveFile(file));
    EXPECT_EQ(KindOf(file), PathKind::Missing);
    EXPECT_TRUE(FreeSpace(dir.Path()).has_value());
    EXPECT_FALSE(FreeSpace(dir / "no/such").has_value());
    // A NUL byte names no file.
    EXPECT_EQ(KindOf(dir.Path() + std::string(1, '\0')), PathKind::Missing);
    // The folder was removed above, so a path cut at the NUL could be made. Failure shows that the
    // whole text counts.
    EXPECT_FALSE(MakeFolder(folder + std::string(1, '\0') + "x", reason));
}

TEST(FilePath, ALinkIsALinkAndIsNotFollowed) {
    if (test::kWindows) GTEST_SKIP() << test::kNoSymlinks;
    TempDir dir;
    fs::create_directory(dir / "target");
    dir.Write("target/f", "x");
    fs::create_directory_symlink(dir / "target", dir / "link");
    EXPECT_EQ(KindOf(dir / "link"), PathKind::Link);
    EXPECT_TRUE(IsFolder(dir / "link"));  // followed
    EXPECT_TRUE(IsRegularFile(dir / "link/f"));
}

}  // namespace
}  // namespace pondrel
