// Running an installed program, as "run now" and "run at end" ask.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.h"

// Starts one program with the stub's environment and no arguments, waits for it to end, and
// reports a bad outcome as a notice, not an error.
extern char** environ;

namespace pondrel::installer {

void RunProgram(const std::filesystem::path& program, Console& console) {
    // Buffered lines go out first, ahead of whatever the program prints.
    std::fflush(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    // The error number is the return value, not errno; PATH is not searched.
    const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        console.Notice(Shown(program) + ": cannot run: " + std::strerror(rc));
        return;
    }
    int wstatus = 0;
    // A signal can interrupt the wait; stopping there would lose the exit status.
    while (::waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR) {
            console.Notice(Shown(program) + ": lost track of the program: " + std::strerror(errno));
            return;
        }
    // Status 0 is silent; 3 gives "exited with status 3".
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0)
        console.Notice(Shown(program) + ": exited with status " +
                       std::to_string(WEXITSTATUS(wstatus)) + " (the installation stays)");
    else if (WIFSIGNALED(wstatus))
        console.Notice(Shown(program) + ": ended by signal " + std::to_string(WTERMSIG(wstatus)) +
                       " (the installation stays)");
}

}  // namespace pondrel::installer
