// Tests of Renames, the renames of a run as one step: every new file in place, or, when one rename
// fails, every old file back under its name and no new file, no temporary left.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "builder/output_file.h"
#include "tests/support/temp_dir.h"

namespace pondrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Every name below `dir` with its contents ("" for a folder), sorted.
std::vector<std::string> Tree(const TempDir& dir) {
    std::vector<std::string> tree;
    for (const auto& item : fs::recursive_directory_iterator(dir.Path())) {
        const std::string name = fs::relative(item.path(), dir.Path()).generic_string();
        tree.push_back(name + "=" + (item.is_directory() ? "" : dir.Read(name)));
    }
    std::sort(tree.begin(), tree.end());
    return tree;
}

// Four new files, two of them over old ones and one over an old one in a folder; the rename of
// file `fails` (none when past the end) fails for real, its temporary gone before it is renamed.
TEST(Renames, AllInPlaceOrEveryOldFileBack) {
    const std::vector<std::string> names = {"a.txt", "new.txt", "sub/b.txt", "z.txt"};
    for (std::size_t fails = 0; fails <= names.size(); ++fails) {
        SCOPED_TRACE("failing rename: " + std::to_string(fails));
        TempDir dir;
        dir.MakeFolder("sub");
        dir.Write("a.txt", "old a");
        dir.Write("sub/b.txt", "old b");
        dir.Write("z.txt", "old z");
        const std::vector<std::string> before = Tree(dir);

        std::vector<std::unique_ptr<OutputFile>> outputs;
        for (const std::string& name : names) {
            outputs.push_back(std::make_unique<OutputFile>(dir.Path(name)));
            const std::string text = "new " + name;
            outputs.back()->Write(text.data(), text.size());
            outputs.back()->Finish();
        }
        if (fails < names.size()) fs::remove(outputs[fails]->TemporaryPath());
        try {
            Renames renames;
            for (auto& out : outputs) renames.Put(out);
            renames.Keep();
            EXPECT_EQ(fails, names.size()) << "no rename failed";
        } catch (const StreamError& e) {
            ASSERT_LT(fails, names.size()) << e.what();
            EXPECT_EQ(e.File(), dir.Path(names[fails]));
            EXPECT_NE(e.Fault().find("cannot replace: "), std::string::npos) << e.Fault();
            EXPECT_TRUE(e.Fault().ends_with("; every file put back as it was")) << e.Fault();
        }
        outputs.clear();
        if (fails < names.size()) {
            EXPECT_EQ(Tree(dir), before);
        } else {
            EXPECT_EQ(Tree(dir), (std::vector<std::string>{"a.txt=new a.txt", "new.txt=new new.txt",
                                                           "sub/b.txt=new sub/b.txt",
                                                           "sub=", "z.txt=new z.txt"}));
        }
    }
}

}  // namespace
}  // namespace pondrel
