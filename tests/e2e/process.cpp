/*
 * Starts programs for the end-to-end tests on POSIX systems and hands back their exit status and
 * output, with small helpers for files and text. Each run builds file actions for descriptors 0 to
 * 2, goes through Spawn and has its wait status turned into one number by DecodeStatus. Usually
 * both outputs go to files in a temporary folder that are read after the child has ended; for a
 * terminal on stderr the parent has to read while the child runs. Descriptors and spawn actions
 * sit in small owning structs, so they are released on exceptions too.
 */
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "tests/support/temp_dir.h"

// Running programs: POSIX here, Windows in process_windows.cpp.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace pondrel::e2e {

#ifndef _WIN32
namespace {

[[noreturn]] void Throw(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Owns the argv array handed to posix_spawn.
struct Argv {
    std::vector<std::string> strings;
    std::vector<char*> pointers;

    Argv(const std::string& program, const std::vector<std::string>& args) {
        strings.push_back(program);
        strings.insert(strings.end(), args.begin(), args.end());
        // The pointers lead into strings, so strings must be complete before this loop and stay
        // unchanged afterwards; posix_spawn finds the end of the list by the null pointer.
        for (auto& s : strings) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
};

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

// Closes its descriptor on destruction; -1 means it owns none. It can be neither copied nor moved,
// so that two owners do not close the same number.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// A pseudo-terminal: the side a test reads and types on, and the side a program is given.
struct Terminal {
    Fd master;
    Fd terminal;
};

Terminal OpenTerminal() {
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.fd < 0) Throw("posix_openpt");
    if (::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0) Throw("grantpt");
    const char* name = ::ptsname(master.fd);
    if (name == nullptr) Throw("ptsname");
    // Holding the terminal side open keeps reads from the master side from failing before the
    // program has opened it.
    const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) Throw("open terminal");
    const int m = master.fd;
    // Gives up ownership, or the local's destructor would close the descriptor that the returned
    // Terminal now holds.
    master.fd = -1;
    return {Fd(m), Fd(terminal)};
}

pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const FileActions& actions) {
    Argv argv(program, args);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions.actions, nullptr, argv.pointers.data(),
                         environ);
    if (rc != 0) {
        // posix_spawn returns its error number and need not set errno, where Throw looks for it.
        errno = rc;
        Throw("cannot start " + program);
    }
    return pid;
}

// An exit status of 3 stays 3; death by signal 11 becomes 139, as shells report it.
int DecodeStatus(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

int Wait(pid_t pid) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR) Throw("waitpid");
    return DecodeStatus(wstatus);
}

// A file that cannot be opened reads as empty here, while ReadFile throws.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace
#endif  // _WIN32

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

#ifndef _WIN32
namespace {

// Runs `program` with stdout and stderr captured, stdin from `stdin_fd` (or /dev/null when it is
// negative), in `folder` (or the current folder when it is empty).
RunResult RunCaptured(const std::string& folder, const std::string& program,
                      const std::vector<std::string>& args, int stdin_fd) {
    TempDir capture;
    const std::string out_path = capture / "stdout";
    const std::string err_path = capture / "stderr";
    FileActions fa;
    if (stdin_fd < 0)
        posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&fa.actions, stdin_fd, 0);
    posix_spawn_file_actions_addopen(&fa.actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa.actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // File actions run in the order they were added, so the capture files are opened before the
    // folder changes.
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, folder.c_str());
    RunResult result;
    // Both files are read only after the child has ended. As files, unlike unread pipes, they do
    // not block a child that writes a lot.
    result.status = Wait(Spawn(program, args, fa));
    result.out = ReadText(out_path);
    result.err = ReadText(err_path);
    return result;
}

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args) {
    return RunCaptured({}, program, args, -1);
}

RunResult RunIn(const std::string& folder, const std::string& program,
                const std::vector<std::string>& args) {
    return RunCaptured(folder, program, args, -1);
}

RunResult RunWithTerminalStdin(const std::string& folder, const std::string& program,
                               const std::vector<std::string>& args, const std::string& typed) {
    const Terminal pty = OpenTerminal();
    const Fd& master = pty.master;
    const Fd& terminal = pty.terminal;
    // The terminal's line discipline queues the typed lines until the program reads them. Two
    // Ctrl-D: the first ends a last line that has no line break, the second is the end of input.
    const std::string keys = typed + "\x04\x04";
    // Typed before the program starts, so it must fit the terminal's input queue; a short write
    // counts as a failure.
    if (::write(master.fd, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        Throw("write to terminal");
    return RunCaptured(folder, program, args, terminal.fd);
}

RunResult RunWithTerminalStderr(const std::string& program, const std::vector<std::string>& args) {
    const Terminal pty = OpenTerminal();
    const Fd& master = pty.master;
    const Fd& terminal = pty.terminal;

    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa.actions, terminal.fd, 2);
    const pid_t pid = Spawn(program, args, fa);

    RunResult result;
    char buf[4096];
    // Waits up to the timeout for the first bytes, then takes whatever else is ready without
    // waiting. A timeout, an error or the end of data ends it.
    auto drain = [&](int timeout_ms) {
        for (;;) {
            pollfd p{master.fd, POLLIN, 0};
            int ready = ::poll(&p, 1, timeout_ms);
            if (ready <= 0 || !(p.revents & POLLIN)) return;
            ssize_t n = ::read(master.fd, buf, sizeof buf);
            if (n <= 0) return;
            result.err.append(buf, static_cast<std::size_t>(n));
            timeout_ms = 0;
        }
    };
    for (;;) {
        drain(50);
        int wstatus = 0;
        // WNOHANG returns 0 while the child runs, so the loop goes back to reading; otherwise a
        // full terminal buffer could block the child for good.
        pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) Throw("waitpid");
        if (done == pid) {
            result.status = DecodeStatus(wstatus);
            break;
        }
    }
    // Picks up what the child wrote between the last read and its end.
    drain(0);
    return result;
}
#endif  // _WIN32

Bytes B(std::string_view text) {
    return {text.begin(), text.end()};
}

// Text after the last line break is dropped, and empty lines are kept; a carriage return stays at
// the end of its line.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', at)) {
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::vector<std::string> Tree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    if (!fs::exists(fs::symlink_status(root))) return names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().lexically_relative(root).generic_string();
        // Links are tested first because is_directory follows them. A folder with contents gets no
        // name of its own: an empty folder a, a file b/x and a link c give a/, b/x and c@.
        if (it->is_symlink())
            names.push_back(name + "@");
        else if (it->is_directory() && fs::is_empty(it->path()))
            names.push_back(name + "/");
        else if (!it->is_directory())
            names.push_back(name);
    }
    // Directory iteration has no fixed order, so sorting makes results comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace pondrel::e2e
