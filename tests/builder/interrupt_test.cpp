// Tests of the marks that a signal removes: in child processes that each test ends with real
// signals, files and folders made through OutputFile and TargetFolders, and marks of their own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "builder/interrupt.h"
#include "builder/output_file.h"
#include "builder/output_names.h"
#include "tests/support/temp_dir.h"

namespace pondrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void Touch(const fs::path& path, const std::string& text = "x") {
    std::ofstream(path, std::ios::binary) << text;
}

// Runs `body` in a child process that removes its marks on interrupt; `body` writes a byte to
// `ready` when the test may send `sig`. Returns the child's wait status.
int RunChild(const std::function<void(int ready)>& body, int sig) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // As a program starts from a shell: a test run from a script's background job would hand
        // SIGINT down ignored.
        sigset_t all;
        sigemptyset(&all);
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            ::signal(s, SIG_DFL);
            sigaddset(&all, s);
        }
        ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
        RemoveMarkedOnInterrupt();
        body(pipe_fds[1]);
        for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    char byte;
    if (::read(pipe_fds[0], &byte, 1) == 1) ::kill(pid, sig);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

void Ready(int fd) {
    if (::write(fd, "r", 1) != 1) ::_exit(3);
}

TEST(InterruptMark, ASignalRemovesMarkedFilesAndFoldersAndEndsTheProcessAsItWould) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        TempDir dir;
        Touch(dir.Path("old.txt"), "old");
        const int status = RunChild(
            [&](int ready) {
                OutputFile committed(dir.Path("done.txt"));
                committed.Commit();
                OutputFile replacing(dir.Path("old.txt"));
                replacing.Write("new", 3);
                TargetFolders folders(dir.Path());
                auto nested = std::make_unique<OutputFile>(folders.Prepare("a/b/c/nested.txt"));
                nested->Finish();
                OutputFile beside(folders.Prepare("a/beside.txt"));
                Ready(ready);
                for (;;) ::pause();
            },
            sig);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(fs::path(dir.Path())))
            left.push_back(e.path().lexically_relative(fs::path(dir.Path())).string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"done.txt", "old.txt"}));
        EXPECT_EQ(dir.Read("old.txt"), "old");
    }
}

TEST(InterruptMark, ManyMarksAndReleasedOnes) {
    TempDir dir;
    const int status = RunChild(
        [&](int ready) {
            // More than one chunk of the table; every third released (committed, say) stays.
            std::vector<InterruptMark> marks;
            for (int i = 0; i < 5000; ++i) {
                const std::string path = dir.Path("f" + std::to_string(i));
                Touch(path);
                marks.emplace_back(path, InterruptMark::Kind::File);
            }
            for (int i = 0; i < 5000; i += 3) marks[i].Release();
            InterruptMark moved = std::move(marks[1]);
            Ready(ready);
            for (;;) ::pause();
        },
        SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(fs::exists(dir.Path("f" + std::to_string(i))), i % 3 == 0) << i;
}

TEST(InterruptMark, AnIgnoredSignalStaysIgnored) {
    TempDir dir;
    const int status = RunChild(
        [&](int ready) {
            // Set before RemoveMarkedOnInterrupt runs again, as nohup leaves it.
            ::signal(SIGHUP, SIG_IGN);
            RemoveMarkedOnInterrupt();
            OutputFile out(dir.Path("out.txt"));
            ::raise(SIGHUP);  // ignored: the run goes on
            Ready(ready);
            for (;;) ::pause();
        },
        SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(fs::is_empty(fs::path(dir.Path())));
}

TEST(InterruptMark, ASignalDuringDeferWaitsForTheMark) {
    TempDir dir;
    const int status = RunChild(
        [&](int ready) {
            OutputFile* out = nullptr;
            {
                DeferInterrupts defer;
                ::raise(SIGTERM);  // held back until the file is made and marked
                out = new OutputFile(dir.Path("out.txt"));
                Touch(dir.Path("made"));
            }
            delete out;  // not reached
            Ready(ready);
        },
        0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(dir.Path())), fs::directory_iterator()),
              1)
        << "only the file made after the temporary, unmarked";
    EXPECT_TRUE(fs::exists(dir.Path("made")));
}

}  // namespace
}  // namespace pondrel
