// Tests of the single-instance mark: held by the object, seen by a second object and by another
// process, dropped on destruction and when the holding process dies.
#include "app/running.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app_fixtures.h"

namespace pondrel {
namespace {

using app_test::TempDir;
namespace fs = std::filesystem;

TEST(TRunning, SecondHolderSeesRunningUntilTheFirstGoes) {
    TempDir dir;
    {
        TRunning first(dir.Path());
        EXPECT_FALSE(first.IsRunning("Ostlavo"));
        EXPECT_TRUE(dir.Exists("Ostlavo.lock"));
        TRunning second(dir.Path());
        EXPECT_TRUE(second.IsRunning("Ostlavo"));
        TRunning other_name(dir.Path());
        EXPECT_FALSE(other_name.IsRunning("Other"));
        EXPECT_FALSE(first.IsRunning("Ostlavo"));  // asking again: this copy holds it
    }
    TRunning third(dir.Path());
    EXPECT_FALSE(third.IsRunning("Ostlavo"));
}

// Runs `child` in a forked process and returns its exit status (-1 when it did not exit).
template <typename F>
int RunInChild(F child) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(TRunning, AnotherProcessSeesTheMark) {
    TempDir dir;
    const std::string folder = dir.Path();
    const auto probe = [&] { return TRunning(folder).IsRunning("Ostlavo") ? 1 : 0; };
    {
        TRunning held(folder);
        ASSERT_FALSE(held.IsRunning("Ostlavo"));
        EXPECT_EQ(RunInChild(probe), 1);
    }
    EXPECT_EQ(RunInChild(probe), 0);
}

TEST(TRunning, KilledHolderDoesNotBlock) {
    TempDir dir;
    const std::string folder = dir.Path();
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        TRunning mark(folder);
        const char answer = mark.IsRunning("Ostlavo") ? 'r' : 'h';
        if (::write(ready[1], &answer, 1) != 1) ::_exit(2);
        char c;
        while (::read(hold[0], &c, 1) > 0) {
        }  // holds the mark until killed
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'h');
    EXPECT_TRUE(TRunning(folder).IsRunning("Ostlavo"));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    ::close(ready[0]);
    ::close(hold[1]);
    TRunning next(folder);
    EXPECT_FALSE(next.IsRunning("Ostlavo"));
}

TEST(TRunning, UncheckableMarksCountAsRunning) {
    TempDir dir;
    // A link in the lock file's place is never followed, so nothing is created through it.
    fs::create_symlink(dir.Path("target"), dir.Path("Ostlavo.lock"));
    EXPECT_TRUE(TRunning(dir.Path()).IsRunning("Ostlavo"));
    EXPECT_FALSE(dir.Exists("target"));
    for (const char* name : {"", ".", "..", "a/b", "../Ostlavo"})
        EXPECT_TRUE(TRunning(dir.Path()).IsRunning(name)) << '"' << name << '"';
    EXPECT_TRUE(TRunning(dir.Path("missing")).IsRunning("Ostlavo"));
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DefaultLockFolder, RuntimeFolderWhenItIsAFolder) {
    TempDir dir;
    dir.Write("file", "");
    TempDir temp_dir;
    const ScopedEnv tmpdir("TMPDIR", temp_dir.Path().c_str());
    // Without a runtime folder the mark lives in a folder of this user's own below the temporary
    // folder, made on first use.
    const std::string own =
        fs::temp_directory_path().string() + "/pondrel-" + std::to_string(::getuid());
    const struct {
        std::optional<std::string> runtime;
        std::string expected;
    } cases[] = {
        {dir.Path(), dir.Path()},   {std::nullopt, own},     {std::string(), own},
        {dir.Path("missing"), own}, {dir.Path("file"), own},
    };
    for (const auto& c : cases) {
        ScopedEnv env("XDG_RUNTIME_DIR", c.runtime ? c.runtime->c_str() : nullptr);
        EXPECT_EQ(DefaultLockFolder(), c.expected) << c.runtime.value_or("(unset)");
        EXPECT_TRUE(fs::is_directory(c.expected));
    }
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(DefaultLockFolder, PlantedLinkInTheTemporaryFolderIsNotUsed) {
    TempDir temp_dir, elsewhere;
    const ScopedEnv tmpdir("TMPDIR", temp_dir.Path().c_str());
    const ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    fs::create_directory_symlink(elsewhere.Path(),
                                 temp_dir.Path("pondrel-" + std::to_string(::getuid())));
    EXPECT_EQ(DefaultLockFolder(), "");
    TRunning run;
    EXPECT_TRUE(run.IsRunning("Ostlavo"));  // no folder of ours: the safe answer
    EXPECT_TRUE(fs::is_empty(elsewhere.Path()));
}

}  // namespace
}  // namespace pondrel
