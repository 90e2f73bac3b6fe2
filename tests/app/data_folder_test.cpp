// Tests of the data folder: which folder a program uses (portable, installed, read-only), its
// first filling with the sample project (once, whole or not at all), and the placing of a sample
// project's paths.
#include "app/data_folder.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "builder/program_file.h"
#include "tests/support/temp_dir.h"

namespace pondrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr char kSampleProject[] =
    "; sample\nEXE=demo-setup\nQUESTION=Install?\nINPUT=examples/readme.txt\nOUTPUT=x/readme.txt\n";

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets an environment variable (unsets it for nullptr) for the life of the object.
class EnvVar {
  public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        Set(value);
    }
    ~EnvVar() { Set(old_ ? old_->c_str() : nullptr); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;
    void Set(const char* value) {
        if (value != nullptr) {
            ::setenv(name_, value, 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A tree as installed: bin/ (the program folder), the stub folder, the sample folder.
struct Tree {
    TempDir dir;
    std::string bin = dir.Path("bin") + "/";
    fs::path sample = SampleFolder(bin);
    UserFolders user{fs::path(dir.Path("data")), fs::path(dir.Path("home"))};

    explicit Tree(bool installed = true) {
        fs::create_directories(bin);
        if (!installed) return;
        const fs::path stubs = InstalledStubFolder(bin);
        fs::create_directories(stubs);
        std::ofstream(stubs / "Pondrel.hdr") << "stub";
        fs::create_directories(sample / "examples");
        std::ofstream(sample / "demo.prj") << kSampleProject;
        std::ofstream(sample / "examples" / "readme.txt") << "read me";
    }
    std::string Data() const { return dir.Path("data") + "/pondrel/"; }
    std::string Read(const std::string& name) const { return dir.Read(name); }
};

TEST(ChooseDataFolderTest, PortableBesideTheProgramElseTheUsersDataFolder) {
    struct Case {
        const char* what;
        bool installed;
        bool data_home;
        bool home;
        const char* folder;  // below the tree; "bin/" is beside the program
    };
    const Case cases[] = {
        {"a writable folder of its own", false, true, true, "bin/"},
        {"installed", true, true, true, "data/pondrel/"},
        {"installed, no XDG_DATA_HOME", true, false, true, "home/.local/share/pondrel/"},
        {"installed, neither variable", true, false, false, "bin/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree(c.installed);
        UserFolders user = tree.user;
        if (!c.data_home) user.data_home.clear();
        if (!c.home) user.home.clear();
        const DataFolder data = ChooseDataFolder(tree.bin, user);
        EXPECT_EQ(data.folder, tree.dir.Folder() + c.folder);
        EXPECT_EQ(data.portable, std::string(c.folder) == "bin/");
        EXPECT_EQ(data.IniFile(tree.bin + "pondrel"), data.folder + "pondrel.ini");
        // Choosing makes nothing.
        EXPECT_FALSE(tree.dir.Exists("data"));
        EXPECT_FALSE(tree.dir.Exists("home"));
    }
}

TEST(ChooseDataFolderTest, EnvironmentCountsOnlyAbsolutePaths) {
    EnvVar data_home("XDG_DATA_HOME", "relative/data");
    EnvVar home("HOME", "/home/someone");
    UserFolders user = UserFolders::FromEnvironment();
    EXPECT_EQ(user.data_home, fs::path());
    EXPECT_EQ(user.home, fs::path("/home/someone"));
    data_home.Set("/data");
    home.Set(nullptr);
    user = UserFolders::FromEnvironment();
    EXPECT_EQ(user.data_home, fs::path("/data"));
    EXPECT_EQ(user.home, fs::path());
}

TEST(PrepareDataFolderTest, FirstStartCopiesTheSampleOnce) {
    Tree tree;
    const DataFolder data = ChooseDataFolder(tree.bin, tree.user);
    ASSERT_FALSE(data.portable);
    ASSERT_TRUE(PrepareDataFolder(data, tree.sample));
    EXPECT_EQ(tree.Read("data/pondrel/demo.prj"),
              "; sample\r\nEXE=" + tree.Data() + "demo-setup\r\nQUESTION=Install?\r\nINPUT=" +
                  tree.Data() + "examples/readme.txt\r\nOUTPUT=x/readme.txt\r\n");
    EXPECT_EQ(tree.Read("data/pondrel/examples/readme.txt"), "read me");
    // The folder, and the base folder made for it, are the user's own.
    EXPECT_EQ(fs::status(tree.Data()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(tree.dir.Path("data")).permissions() & fs::perms::all,
              fs::perms::owner_all);
    // Only the folder itself beside: no temporary left.
    EXPECT_EQ(Names(tree.dir.Path("data")), std::vector<std::string>{"pondrel"});

    // A later start copies nothing again: what the user deleted or changed stays so.
    fs::remove(tree.Data() + "demo.prj");
    std::ofstream(tree.Data() + "examples/readme.txt") << "mine";
    EXPECT_FALSE(PrepareDataFolder(data, tree.sample));
    EXPECT_FALSE(tree.dir.Exists("data/pondrel/demo.prj"));
    EXPECT_EQ(tree.Read("data/pondrel/examples/readme.txt"), "mine");
}

TEST(PrepareDataFolderTest, PortableOrWithoutSample) {
    Tree tree(false);
    EXPECT_FALSE(PrepareDataFolder(ChooseDataFolder(tree.bin, tree.user), tree.sample));
    EXPECT_EQ(tree.dir.List(), std::vector<std::string>{"bin"});

    // No sample installed: an empty folder, made once.
    const DataFolder data{tree.Data(), false};
    EXPECT_TRUE(PrepareDataFolder(data, tree.sample));
    EXPECT_TRUE(Names(tree.Data()).empty());
}

TEST(PrepareDataFolderTest, FailureLeavesNothingBehind) {
    struct Case {
        const char* what;
        std::function<void(Tree&)> spoil;
    };
    const Case cases[] = {
        {"a file in the folder's place",
         [](Tree& t) {
             t.dir.MakeFolder("data");
             t.dir.Write("data/pondrel", "file");
         }},
        {"a file in its parent's place", [](Tree& t) { t.dir.Write("data", "file"); }},
        {"a sample project too large to be one",
         [](Tree& t) {
             t.dir.MakeFolder("data");
             fs::resize_file(t.sample / "demo.prj", (std::uintmax_t{1} << 20) + 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        c.spoil(tree);
        const std::vector<std::string> before = fs::is_directory(tree.dir.Path("data"))
                                                    ? Names(tree.dir.Path("data"))
                                                    : std::vector<std::string>{};
        try {
            PrepareDataFolder({tree.Data(), false}, tree.sample);
            ADD_FAILURE() << "no DataFolderError";
        } catch (const DataFolderError& e) {
            EXPECT_NE(std::string(e.what()).find(tree.dir.Path("data")), std::string::npos)
                << e.what();
        }
        if (fs::is_directory(tree.dir.Path("data"))) {
            EXPECT_EQ(Names(tree.dir.Path("data")), before);
        }
    }
}

// Runs `body` in a child process in which `folder` is read-only and returns its exit status, or
// 77 when that cannot be arranged. An ordinary user gets it from the permissions; root, whom
// they do not stop, from a read-only bind mount in a mount namespace of the child's own.
int InReadOnlyFolder(const std::string& folder, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return 77;
    if (pid == 0) {
        if (::geteuid() != 0) {
            if (::chmod(folder.c_str(), 0555) != 0) ::_exit(77);
        } else if (::unshare(CLONE_NEWNS) != 0 ||
                   ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                   ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                   ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                           nullptr) != 0) {
            ::_exit(77);
        }
        if (::access(folder.c_str(), W_OK) == 0) ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    ::chmod(folder.c_str(), 0755);
    return WEXITSTATUS(status);
}

TEST(PrepareDataFolderTest, ReadOnlyProgramFolderGivesTheDataFolderWithTheSampleOnce) {
    // A copy that is not installed, in a folder it cannot write, with the sample of a tree.
    Tree tree(false);
    fs::create_directories(tree.sample / "examples");
    std::ofstream(tree.sample / "demo.prj") << kSampleProject;
    std::ofstream(tree.sample / "examples" / "readme.txt") << "read me";
    // 10: the data folder chosen and made; 11: chosen, nothing made; others: a fault.
    const auto start = [&] {
        const DataFolder data = ChooseDataFolder(tree.bin, tree.user);
        if (data.portable || data.folder != tree.Data()) return 1;
        return PrepareDataFolder(data, tree.sample) ? 10 : 11;
    };
    const int first = InReadOnlyFolder(tree.bin, start);
    if (first == 77) GTEST_SKIP() << "cannot make a folder read-only here";
    EXPECT_EQ(first, 10);
    EXPECT_EQ(Names(tree.Data()), (std::vector<std::string>{"demo.prj", "examples"}));
    EXPECT_NE(tree.Read("data/pondrel/demo.prj").find("INPUT=" + tree.Data() + "examples/"),
              std::string::npos);
    EXPECT_EQ(InReadOnlyFolder(tree.bin, start), 11);
    // Writable again, the same copy is portable.
    EXPECT_TRUE(ChooseDataFolder(tree.bin, tree.user).portable);
}

TEST(PlaceProjectTest, RelativeExeAndInputPathsBecomeAbsolute) {
    struct Case {
        const char* line;
        const char* placed;
    };
    const Case cases[] = {
        {"EXE=demo-setup", "EXE=/data/p/demo-setup"},
        {"  input = examples/a b.txt  ", "input=/data/p/examples/a b.txt"},
        {"Include=x", "Include=/data/p/x"},  // keys go by their first letter
        {"INPUT=/usr/share/doc/x", "INPUT=/usr/share/doc/x"},
        {"INPUT=~/x", "INPUT=~/x"},
        {"INPUT=c:\\work\\demo.exe", "INPUT=c:\\work\\demo.exe"},
        {"INPUT=\\\\server\\x", "INPUT=\\\\server\\x"},
        {"EXE=", "EXE="},
        {"INPUT", "INPUT"},
        {"OUTPUT=pondrel-demo/readme.txt", "OUTPUT=pondrel-demo/readme.txt"},
        {"; EXE=commented", "; EXE=commented"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(PlaceProject(c.line, "/data/p"), std::string(c.placed) + "\r\n");
    }
    EXPECT_EQ(PlaceProject("A=1\nB=2\r\nC=3\rEXE=s", "/f"), "A=1\r\nB=2\r\nC=3\r\nEXE=/f/s\r\n");
    EXPECT_EQ(PlaceProject("", "/f"), "");
}

}  // namespace
}  // namespace pondrel
