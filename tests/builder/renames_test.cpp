// Tests of Renames, the renames of a run as one step: every new file in place, or, when one rename
// fails, every old file back under its name and no new file, no temporary left.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
// Each way: by name, and as an install puts them (a new target hinted fresh, every temporary
// holding a handle for its rename where the system has one).
TEST(Renames, AllInPlaceOrEveryOldFileBack) {
    const std::vector<std::string> names = {"a.txt", "new.txt", "sub/b.txt", "z.txt"};
    for (const bool install : {false, true})
        for (std::size_t fails = 0; fails <= names.size(); ++fails) {
            SCOPED_TRACE(std::string(install ? "as an install, " : "by name, ") +
                         "failing rename: " + std::to_string(fails));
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
                // Gone before a handle is kept: one held open would keep it alive.
                if (outputs.size() == fails + 1) fs::remove(outputs.back()->TemporaryPath());
                if (install) outputs.back()->KeepForCommit();
            }
            try {
                Renames renames;
                for (std::size_t i = 0; i < outputs.size(); ++i)
                    renames.Put(outputs[i], install && names[i] == "new.txt");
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
                EXPECT_EQ(Tree(dir), (std::vector<std::string>{
                                         "a.txt=new a.txt", "new.txt=new new.txt",
                                         "sub/b.txt=new sub/b.txt", "sub=", "z.txt=new z.txt"}));
            }
        }
}

// A folder come in a new target's place after the plan stays, told as a folder, and the files
// put in place before it go back.
TEST(Renames, AFolderInATargetsPlaceIsNotReplaced) {
    for (const bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "hinted fresh, a handle kept" : "by name");
        TempDir dir;
        dir.Write("a.txt", "old a");
        std::vector<std::unique_ptr<OutputFile>> outputs;
        for (const char* name : {"a.txt", "new.txt"}) {
            outputs.push_back(std::make_unique<OutputFile>(dir.Path(name)));
            outputs.back()->Write("new", 3);
            outputs.back()->Finish();
            if (fresh) outputs.back()->KeepForCommit();
        }
        dir.MakeFolder("new.txt");
        dir.Write("new.txt/inside", "kept");
        try {
            Renames renames;
            renames.Put(outputs[0]);
            renames.Put(outputs[1], fresh);
            renames.Keep();
            ADD_FAILURE() << "a folder replaced";
        } catch (const StreamError& e) {
            EXPECT_EQ(e.File(), dir.Path("new.txt"));
            EXPECT_EQ(e.Fault(), "cannot replace: " + std::string(std::strerror(EISDIR)) +
                                     "; every file put back as it was");
        }
        outputs.clear();
        EXPECT_EQ(Tree(dir),
                  (std::vector<std::string>{"a.txt=old a", "new.txt/inside=kept", "new.txt="}));
    }
}

// Many folders at once: 60 files in 12 folders, every other one over an old file, put in place
// on one thread and on several by folder; `fails` lists the files whose temporaries are gone
// before their renames. Any failure puts every old file back and takes every new one away, and
// the failure told is the first in the order given, whatever the threads.
TEST(Renames, ManyFoldersAtOnceAllOrNothing) {
    const std::vector<std::vector<std::size_t>> failing = {{}, {23}, {41, 23}, {0}, {59}};
    for (const std::size_t threads : {1, 3, 16})
        for (const std::vector<std::size_t>& fails : failing) {
            SCOPED_TRACE(std::to_string(threads) + " threads, failing " +
                         (fails.empty() ? "none" : std::to_string(fails.size())));
            TempDir dir;
            std::vector<std::string> names;
            for (std::size_t i = 0; i < 60; ++i) {
                names.push_back("d" + std::to_string(i % 12) + "/f" + std::to_string(i));
                dir.MakeFolder("d" + std::to_string(i % 12));
                if (i % 2 == 0) dir.Write(names.back(), "old " + names.back());
            }
            const std::vector<std::string> before = Tree(dir);
            std::vector<std::unique_ptr<OutputFile>> outputs;
            std::vector<Renames::Item> items;
            for (const std::string& name : names) {
                outputs.push_back(std::make_unique<OutputFile>(dir.Path(name)));
                const std::string text = "new " + name;
                outputs.back()->Write(text.data(), text.size());
                outputs.back()->Finish();
            }
            for (const std::size_t f : fails) fs::remove(outputs[f]->TemporaryPath());
            for (std::size_t i = 0; i < outputs.size(); ++i)
                items.push_back({&outputs[i], i % 4 == 1});
            try {
                Renames renames;
                renames.PutMany(items, threads);
                renames.Keep();
                EXPECT_TRUE(fails.empty()) << "no rename failed";
            } catch (const StreamError& e) {
                ASSERT_FALSE(fails.empty()) << e.what();
                const std::size_t first = *std::min_element(fails.begin(), fails.end());
                EXPECT_EQ(e.File(), dir.Path(names[first]));
                EXPECT_TRUE(e.Fault().ends_with("; every file put back as it was")) << e.Fault();
            }
            outputs.clear();
            if (!fails.empty()) {
                EXPECT_EQ(Tree(dir), before);
                continue;
            }
            for (const std::string& name : names) EXPECT_EQ(dir.Read(name), "new " + name);
            EXPECT_EQ(Tree(dir).size(), 72u) << "60 files and 12 folders, no temporary";
        }
}

}  // namespace
}  // namespace pondrel
