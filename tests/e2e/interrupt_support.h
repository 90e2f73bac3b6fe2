// interrupt_support.h: helpers of the end-to-end tests of interrupted runs: a program started in
// the background, the temporaries below a folder, and a signal sent while a run has one in place.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "process.h"

extern char** environ;

namespace pondrel::e2e {

// What every Pondrel temporary's name holds.
inline constexpr const char kTemporaryMarker[] = ".pondrel-";

// The Pondrel temporaries below `root` (relative paths, sorted); nothing when it does not exist.
inline std::vector<std::string> Temporaries(const std::filesystem::path& root) {
    std::vector<std::string> found;
    for (const std::string& entry : Tree(root))
        if (std::filesystem::path(entry).filename().string().find(kTemporaryMarker) !=
            std::string::npos)
            found.push_back(entry);
    return found;
}

// A program started in the background with stdin from /dev/null and stdout and stderr to files,
// with the default action for the signals a test sends (a test run from a script's background
// job would otherwise hand SIGINT down ignored). Killed (SIGKILL) and reaped on destruction if
// still running.
class Background {
  public:
    // `env`: the environment ("KEY=value"); empty: this process's.
    Background(const std::string& program, const std::vector<std::string>& args,
               const std::string& cwd = {}, const std::vector<std::string>& env = {}) {
        std::vector<std::string> strings = {program};
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings = env;
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        const std::string out = capture_ / "out";
        const std::string err = capture_ / "err";
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(),
                                     env.empty() ? environ : envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "start " + program);
    }
    ~Background() {
        if (status_) return;
        ::kill(pid_, SIGKILL);
        Wait();
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t Pid() const { return pid_; }

    // The exit status, or 128 + the signal that ended the program.
    int Wait() {
        while (!status_) {
            int wstatus = 0;
            if (::waitpid(pid_, &wstatus, 0) < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "waitpid");
            }
            Record(wstatus);
        }
        return *status_;
    }

    // True once the program has ended (it is then reaped).
    bool Ended() {
        int wstatus = 0;
        if (!status_ && ::waitpid(pid_, &wstatus, WNOHANG) == pid_) Record(wstatus);
        return status_.has_value();
    }

    // Stops the program; false when it ended instead.
    bool Stop() {
        ::kill(pid_, SIGSTOP);
        for (;;) {
            int wstatus = 0;
            if (::waitpid(pid_, &wstatus, WUNTRACED) < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "waitpid");
            }
            if (WIFSTOPPED(wstatus)) return true;
            Record(wstatus);
            return false;
        }
    }

    std::string Err() const { return Text(capture_ / "err"); }
    std::string Out() const { return Text(capture_ / "out"); }

  private:
    void Record(int wstatus) {
        if (WIFEXITED(wstatus)) status_ = WEXITSTATUS(wstatus);
        if (WIFSIGNALED(wstatus)) status_ = 128 + WTERMSIG(wstatus);
    }
    static std::string Text(const std::string& path) {
        const Bytes bytes = ReadFile(path);
        return {bytes.begin(), bytes.end()};
    }

    TempDir capture_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Waits until `run` has a temporary below `root`, stops it there, and, while it is stopped with a
// temporary in place, sends `sig` and lets it go on; returns how it ended. nullopt when it ended
// before one could be caught (a run too quick for this machine: try a larger input). With
// `nothing_in_place` it is caught only while every file below `root` is a temporary: a run that
// puts many files in place at its end (an extract) is then caught before the first of them.
inline std::optional<int> InterruptWhileWriting(Background& run, const std::filesystem::path& root,
                                                int sig, bool nothing_in_place = false) {
    const auto caught = [&] {
        bool temporary = false;
        for (const std::string& entry : Tree(root)) {
            if (std::filesystem::path(entry).filename().string().find(kTemporaryMarker) !=
                std::string::npos)
                temporary = true;
            else if (nothing_in_place && entry.back() != '/')
                return false;
        }
        return temporary;
    };
    while (!run.Ended()) {
        if (!caught()) {
            const timespec pause{0, 100 * 1000};
            ::nanosleep(&pause, nullptr);
            continue;
        }
        if (!run.Stop()) break;
        if (caught()) {
            ::kill(run.Pid(), sig);
            ::kill(run.Pid(), SIGCONT);
            return run.Wait();
        }
        ::kill(run.Pid(), SIGCONT);  // it put them in place meanwhile; look again
    }
    return std::nullopt;
}

// What a signal leaves below `root` when it falls on an extraction caught with nothing in place:
// the workers put the files in place on threads of their own, and one may have begun in the moment
// between the process going on and its handler running. So either nothing at all is left (the
// folders were made by the run), or whole files at their places (`whole`: the place as Tree names
// it, and its bytes) with the folders on their way; never a temporary, a part of a file or an
// empty folder.
inline void ExpectWholeFilesOrNothing(const std::filesystem::path& root,
                                      const std::map<std::string, Bytes>& whole) {
    EXPECT_EQ(Temporaries(root), std::vector<std::string>{});
    const std::vector<std::string> left =
        std::filesystem::exists(root) ? Tree(root) : std::vector<std::string>{};
    bool any_file = false;
    for (const std::string& entry : left) {
        if (entry.back() == '/') {
            EXPECT_TRUE(std::any_of(left.begin(), left.end(),
                                    [&](const std::string& other) {
                                        return other.back() != '/' && other.rfind(entry, 0) == 0;
                                    }))
                << "an empty folder left: " << entry;
            continue;
        }
        any_file = true;
        const auto known = whole.find(entry);
        if (known == whole.end()) {
            ADD_FAILURE() << "left: " << entry;
        } else {
            EXPECT_EQ(ReadFile((root / entry).string()), known->second) << entry;
        }
    }
    if (!any_file) {
        EXPECT_FALSE(std::filesystem::exists(root)) << "the folders were made by the run";
    }
}

// The start time of this process (field 22 of /proc/self/stat, clock ticks after boot).
inline unsigned long long OwnStartTime() {
    const Bytes bytes = ReadFile("/proc/self/stat");
    const std::string text(bytes.begin(), bytes.end());
    std::size_t at = text.rfind(')') + 1;
    for (int field = 3; field < 22; ++field) at = text.find(' ', at + 1);
    return std::stoull(text.substr(at + 1));
}

}  // namespace pondrel::e2e
