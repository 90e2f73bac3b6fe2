// End-to-end tests of the installer stub: setup files built by the real `pondrelc build` over
// the real stub, run as programs in temporary folders with their own HOME, XDG folders and PATH,
// with or without a pseudo-terminal on stdin.

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/inputs.h"
#include "tests/e2e/process.h"
#include "tests/support/setup_bytes.h"

namespace pondrel::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kPondrelc = PONDRELC_PATH;
const std::string kStub = PONDREL_STUB_PATH;

std::string S(const Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

bool IsExecutable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

// --- running the stub with an environment of its own ----------------------------------------

[[noreturn]] void Throw(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

struct Launch {
    std::string cwd;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> typed;  // set: stdin is a terminal on which this was typed
};

// Runs `program` with exactly `launch.env` (and the sanitizers' options of this process), stdout
// and stderr captured; stdin is /dev/null or a pseudo-terminal holding the typed text and the end
// of input.
RunResult RunProgram(const std::string& program, const Launch& launch) {
    std::vector<std::string> env_strings;
    for (const auto& [key, value] : launch.env) env_strings.push_back(key + "=" + value);
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(pass))
            env_strings.push_back(std::string(pass) + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings = {program};
    arg_strings.insert(arg_strings.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    Fd master, terminal;
    if (launch.typed) {
        master.fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master.fd < 0 || ::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0)
            Throw("pseudo-terminal");
        terminal.fd = ::open(::ptsname(master.fd), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal.fd < 0) Throw("open terminal");
        const std::string keys = *launch.typed + "\x04\x04";
        if (::write(master.fd, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            Throw("type on the terminal");
    }
    TempDir capture;
    const std::string out = capture / "out";
    const std::string err = capture / "err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (launch.typed)
        posix_spawn_file_actions_adddup2(&fa, terminal.fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, launch.cwd.c_str());
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        errno = rc;
        Throw("start " + program);
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR) Throw("waitpid");
    RunResult result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = S(ReadFile(out));
    result.err = S(ReadFile(err));
    return result;
}

// --- a setup built in a temporary folder ----------------------------------------------------

struct Input {
    std::string output;  // the OUTPUT value
    Bytes bytes;
    std::string options;  // script lines before INPUT, each ending in '\n'
};

// A temporary world: the project folder (also the stub's working folder), a home, a root to
// install into, and a PATH folder with nothing in it unless a test puts it there.
class World {
  public:
    World() {
        fs::create_directories(home());
        fs::create_directories(path_dir());
    }

    fs::path work() const { return dir_ / "work"; }
    fs::path home() const { return dir_ / "home"; }
    fs::path root() const { return dir_ / "root"; }
    fs::path path_dir() const { return dir_ / "path"; }
    fs::path setup() const { return work() / "setup.bin"; }
    std::string marks() const { return dir_ / "marks"; }
    // Where a path of the installed system lies below the root.
    fs::path Below(const fs::path& path) const { return root() / path.relative_path(); }

    // Writes the inputs and the script, and builds setup.bin with the real pondrelc.
    void Build(const std::vector<Input>& inputs, const std::string& question = "") {
        Build(inputs, question, {"build", "setup.prj"});
    }
    // The same for names that the build refuses for the Linux stub (the stub's own refusals are
    // tested with them): built over a header of no known kind, whose place the stub then takes.
    void BuildPastTheCheck(const std::vector<Input>& inputs, const std::string& question = "") {
        const Bytes fake = B("a header of no known kind");
        fs::create_directories(work());
        WriteFile((work() / "fake.hdr").string(), fake);
        Build(inputs, question, {"build", "--header", "fake.hdr", "setup.prj"});
        const Bytes built = ReadFile(setup().string());
        ASSERT_GT(built.size(), fake.size() + 5);
        Bytes whole = ReadFile(kStub);
        // The data start moves by the difference of the two headers; what lies between the
        // header and the data start (the digest table) moves with the data.
        std::uint32_t data_start = 0;
        for (int i = 3; i >= 0; --i) data_start = data_start << 8 | built[built.size() - 4 + i];
        const auto moved = static_cast<std::uint32_t>(whole.size() - fake.size() + data_start);
        whole.insert(whole.end(), built.begin() + static_cast<std::ptrdiff_t>(fake.size()),
                     built.end() - 4);
        for (int i = 0; i < 4; ++i) whole.push_back(static_cast<std::uint8_t>(moved >> (8 * i)));
        WriteFile(setup().string(), whole);
        fs::permissions(setup(), fs::perms::owner_all);
    }

  private:
    void Build(const std::vector<Input>& inputs, const std::string& question,
               const std::vector<std::string>& args) {
        fs::create_directories(work());
        std::string script = "EXE=setup.bin\n";
        if (!question.empty()) script += "QUESTION=" + question + "\n";
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const std::string name = "in" + std::to_string(i);
            WriteFile((work() / name).string(), inputs[i].bytes);
            script += inputs[i].options + "INPUT=" + name + "\nOUTPUT=" + inputs[i].output + "\n";
        }
        WriteFile((work() / "setup.prj").string(), B(script));
        const RunResult r = RunIn(work().string(), kPondrelc, args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

  public:
    Launch Args(std::vector<std::string> args) const {
        Launch launch;
        launch.cwd = work().string();
        launch.args = std::move(args);
        launch.env = {{"HOME", home().string()}, {"PATH", path_dir().string()}};
        return launch;
    }
    // --root ROOT --yes, and `extra`.
    Launch Install(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"--root", root().string(), "--yes"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Args(args);
    }
    RunResult Run(const Launch& launch) const { return RunProgram(setup().string(), launch); }
    // setup.bin replaced by `bytes`, as a new file: the one a run has just ended may still be
    // held as its program for a moment after its end (ETXTBSY), when the run had threads.
    void Rewrite(const Bytes& bytes) const {
        const std::string next = setup().string() + ".new";
        WriteFile(next, bytes);
        fs::permissions(next, fs::perms::owner_all);
        fs::rename(next, setup());
    }

  private:
    TempDir dir_;
};

// A failure: the status and exactly one line on stderr holding every one of `parts`.
void ExpectOneLine(const RunResult& r, int status, const std::vector<std::string>& parts) {
    EXPECT_EQ(r.status, status) << "stdout: " << r.out << "\nstderr: " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const auto& part : parts)
        EXPECT_NE(r.err.find(part), std::string::npos) << part << " in: " << r.err;
}

// "#!/bin/sh" that appends `line` to the marks file (builtins only: PATH is empty).
Bytes MarkScript(const World& w, const std::string& line, int status = 0) {
    return B("#!/bin/sh\necho \"" + line + "\" >> '" + w.marks() + "'\nexit " +
             std::to_string(status) + "\n");
}

// ============================================================================================
// installing
// ============================================================================================

TEST(InstallerStub, InstallsEveryFileWhereItsNameSays) {
    World w;
    const std::string abs = (w.work() / "abs" / "deep" / "file.txt").string();
    const std::vector<Input> inputs = {
        {"/opt/app/bin/tool", Concat({{0x7F, 'E', 'L', 'F', 2, 1, 1}, Random(3000, 1)}), ""},
        {"/opt/app/share/text.txt", Text(70'000, 2), ""},
        {"~/.app/random.bin", Random(30'000, 3), ""},
        {"~/notes/empty", {}, ""},
        {"rel/small", B("twenty bytes or less"), ""},
        {"rel/run.sh", B("#!/bin/sh\nexit 0\n"), ""},
        {"/opt/app/share/big.dat", Concat({Text(150'000, 4), Bytes(40'000, 0), Random(9000, 5)}),
         ""},
        {abs, Text(500, 6), ""},
    };
    w.Build(inputs);
    const fs::path expected[] = {"/opt/app/bin/tool",          "/opt/app/share/text.txt",
                                 w.home() / ".app/random.bin", w.home() / "notes/empty",
                                 w.work() / "rel/small",       w.work() / "rel/run.sh",
                                 "/opt/app/share/big.dat",     abs};
    const bool program[] = {true, false, false, false, false, true, false, false};

    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::size_t progress_lines;
    } const cases[] = {{"plain", {}, inputs.size() + 1}, {"quiet", {"--quiet"}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(w.root());
        const RunResult r = w.Run(w.Install(c.extra));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(SplitLines(r.out).size(), c.progress_lines) << r.out;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const fs::path at = w.Below(expected[i]);
            EXPECT_EQ(ReadFile(at.string()), inputs[i].bytes) << at;
            EXPECT_EQ(IsExecutable(at), program[i]) << at;
        }
        EXPECT_EQ(Tree(w.root()).size(), inputs.size()) << "no temporary left behind";
    }
}

TEST(InstallerStub, InstallsWithoutARootIntoHomeAndCurrentFolder) {
    World w;
    w.Build({{"~/docs/a.txt", Text(5000, 1), ""},
             {"here/b.bin", Random(100, 2), ""},
             {(w.root() / "c").string(), B("absolute"), "SHORTCUT=desktop=See C\n"}});
    const RunResult r = w.Run(w.Args({"--quiet"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile((w.home() / "docs/a.txt").string()), Text(5000, 1));
    EXPECT_EQ(ReadFile((w.work() / "here/b.bin").string()), Random(100, 2));
    EXPECT_EQ(ReadFile((w.root() / "c").string()), B("absolute"));
    EXPECT_EQ(S(ReadFile((w.home() / "Desktop/See C.desktop").string())),
              "[Desktop Entry]\nType=Application\nName=See C\nExec=\"" + (w.root() / "c").string() +
                  "\"\nTerminal=false\n");
}

TEST(InstallerStub, ReplaceRules) {
    struct Case {
        const char* name;
        const char* rule;                  // script line, or ""
        std::optional<std::string> typed;  // a terminal and what is typed on it
        bool replaced;
        const char* said;  // on stderr, or ""
    } const cases[] = {
        {"no_rule", "", std::nullopt, true, ""},
        {"no_rule_terminal", "", "", true, ""},
        {"never", "NEVER\n", std::nullopt, false, "never replaced"},
        {"never_terminal_yes", "NEVER\n", "y\n", false, "never replaced"},
        {"has_yes", "HAS=Replace the tool?\n", "y\n", true, ""},
        {"has_yes_word", "HAS=Replace the tool?\n", "  Yes please\n", true, ""},
        {"has_no", "HAS=Replace the tool?\n", "n\n", false, "kept"},
        {"has_empty_answer", "HAS=Replace the tool?\n", "\n", false, "kept"},
        {"has_end_of_input", "HAS=Replace the tool?\n", "", false, "kept"},
        {"has_no_terminal", "HAS=Replace the tool?\n", std::nullopt, false, "no terminal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.Build({{"/opt/tool.cfg", B("new contents, longer than the old"), c.rule},
                 {"/opt/other", B("other"), c.rule}});
        const fs::path cfg = w.Below("/opt/tool.cfg");
        fs::create_directories(cfg.parent_path());
        WriteFile(cfg.string(), B("old"));
        struct stat before {};
        ASSERT_EQ(::stat(cfg.c_str(), &before), 0);
        Launch launch = w.Install();
        launch.typed = c.typed;
        const RunResult r = w.Run(launch);
        ASSERT_EQ(r.status, 0) << r.err;
        // The file that did not exist is written whatever the rule.
        EXPECT_EQ(ReadFile(w.Below("/opt/other").string()), B("other"));
        struct stat after {};
        ASSERT_EQ(::stat(cfg.c_str(), &after), 0);
        if (c.replaced) {
            EXPECT_EQ(ReadFile(cfg.string()), B("new contents, longer than the old"));
        } else {
            EXPECT_EQ(ReadFile(cfg.string()), B("old"));
            EXPECT_EQ(after.st_ino, before.st_ino) << "a kept file is never touched";
            EXPECT_EQ(after.st_mtime, before.st_mtime);
        }
        if (std::string_view(c.rule).starts_with("HAS") && c.typed) {
            EXPECT_NE(r.err.find("Replace the tool? [y/N]"), std::string::npos) << r.err;
        }
        if (*c.said) {
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        }
        EXPECT_EQ(Tree(w.Below("/opt")), (std::vector<std::string>{"other", "tool.cfg"}));
    }
}

TEST(InstallerStub, RunsNowAndAtEndInOrderAndReportsFailures) {
    World w;
    const fs::path later = w.Below("/opt/app/later.txt");
    const fs::path shortcut = w.Below(w.home() / "Desktop/App.desktop");
    const std::string check_later =
        "#!/bin/sh\nif [ -e '" + later.string() + "' ]; then echo 'now: later present' >> '" +
        w.marks() + "'; else echo 'now: later missing' >> '" + w.marks() + "'; fi\n";
    const std::string check_shortcut = "#!/bin/sh\nif [ -e '" + shortcut.string() +
                                       "' ]; then echo 'end: shortcut present' >> '" + w.marks() +
                                       "'; fi\n";
    w.Build({
        {"/opt/app/first.sh", B(check_later), "RUN=now\n"},
        {"/opt/app/at-end.sh", B(check_shortcut), "RUN=end\n"},
        {"/opt/app/fails.sh", MarkScript(w, "fails", 3), "RUN=now\n"},
        {"/opt/app/later.txt", B("later"), "SHORTCUT=desktop=App\n"},
        {"/opt/app/second-end.sh", MarkScript(w, "second end"), "RUN=end\n"},
        {"/opt/app/third-now", MarkScript(w, "third now"), "RUN=now\n"},
    });
    const RunResult r = w.Run(w.Install({"--quiet"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SplitLines(S(ReadFile(w.marks()))),
              (std::vector<std::string>{"now: later missing", "fails", "third now",
                                        "end: shortcut present", "second end"}));
    ExpectOneLine(r, 0, {w.Below("/opt/app/fails.sh").string(), "status 3"});
    EXPECT_EQ(ReadFile(later.string()), B("later")) << "a failed program undoes nothing";
}

// --- one worker and many ----------------------------------------------------------------------

// The CPUs this process may run on; the stub takes as many workers as it may use CPUs.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

// `launch` of the setup file on the CPUs `cpus` ("0" or "0,1"): through taskset, so that the stub
// sees only them.
RunResult RunOn(const World& w, const std::string& cpus, Launch launch) {
    launch.args.insert(launch.args.begin(), {"-c", cpus, w.setup().string()});
    return RunProgram("/usr/bin/taskset", launch);
}

// Every file below `root` with its bytes and whether it is a program.
std::vector<std::string> Snapshot(const fs::path& root) {
    std::vector<std::string> files;
    for (const std::string& name : Tree(root)) {
        const fs::path at = root / name;
        files.push_back(name + (IsExecutable(at) ? " x " : " - ") +
                        (fs::is_regular_file(at) ? S(ReadFile(at.string())) : ""));
    }
    return files;
}

// On one CPU the stub decodes on its own thread, on many with a worker per CPU; the files, their
// modes, what the programs it runs saw, and every line it prints are the same either way.
TEST(InstallerStub, OneWorkerAndManyInstallTheSame) {
    const std::vector<int> cpus = AllowedCpus();
    if (cpus.size() < 2) GTEST_SKIP() << "one CPU: every install runs on one thread here";
    const std::string one = std::to_string(cpus.front());
    const std::string two = one + "," + std::to_string(cpus[1]);
    struct Case {
        const char* name;
        std::function<std::vector<Input>(const World&)> inputs;
        std::vector<std::pair<std::string, Bytes>> before;  // files there before, below the root
        std::vector<std::string> marks = {};  // not empty: what the programs must have written
    };
    const auto many_small = [](const World&) {
        std::vector<Input> inputs;
        for (std::uint32_t i = 0; i < 400; ++i) {
            const std::size_t size = i * 37 % 1500;
            inputs.push_back({"/opt/d" + std::to_string(i % 13) + "/f" + std::to_string(i),
                              i % 3 == 0 ? Random(size, i) : Text(size, i), ""});
        }
        // One large coded block among them, which many small ones overtake.
        inputs.insert(inputs.begin() + 7, {"/opt/big.txt", Text(600'000, 999), ""});
        return inputs;
    };
    const auto empty_files = [](const World&) {
        std::vector<Input> inputs;
        for (int i = 0; i < 60; ++i)
            inputs.push_back({"/opt/e/" + std::to_string(i), i % 4 == 0 ? B("x") : Bytes{}, ""});
        return inputs;
    };
    const auto same_name = [](const World&) {
        std::vector<Input> inputs;
        for (int i = 0; i < 30; ++i) {
            inputs.push_back({"/opt/same.txt", Text(100 + i, i), ""});
            inputs.push_back({"/opt/other" + std::to_string(i % 5), Random(50 + i, i), ""});
        }
        inputs.push_back({"/opt/kept.cfg", B("new"), "NEVER\n"});
        inputs.push_back({"/opt/replaced.cfg", B("new"), ""});
        return inputs;
    };
    const auto run_order = [](const World& w) {
        std::vector<Input> inputs;
        for (int i = 0; i < 40; ++i) {
            const std::string n = std::to_string(i);
            const char* option = i % 3 == 0 ? "RUN=now\n" : i % 3 == 1 ? "RUN=end\n" : "";
            inputs.push_back(
                {"/opt/run/" + n, *option != 0 ? MarkScript(w, n) : Text(2000, i), option});
        }
        return inputs;
    };
    // Files in many folders and one big folder, some of them programs, some over old files:
    // the folders' files are made and renamed at once.
    const auto many_folders = [](const World&) {
        std::vector<Input> inputs;
        for (std::uint32_t i = 0; i < 300; ++i) {
            const std::string folder = i % 2 == 0 ? "big" : "d" + std::to_string(i % 37);
            inputs.push_back({"/opt/" + folder + "/f" + std::to_string(i),
                              i % 9 == 0 ? B("#!/bin/sh\nexit " + std::to_string(i) + "\n")
                                         : Text(i * 13 % 900, i),
                              ""});
        }
        return inputs;
    };
    std::vector<std::pair<std::string, Bytes>> old_files;
    for (int i = 0; i < 300; i += 25)
        old_files.push_back({"opt/" +
                                 (i % 2 == 0 ? std::string("big") : "d" + std::to_string(i % 37)) +
                                 "/f" + std::to_string(i),
                             B("old")});
    // Programs to run at once among files in many folders: each finds every file before it in
    // place and none after it.
    const auto batches = [](const World& w) {
        std::vector<Input> inputs;
        const auto path = [&](int i) {
            return w.Below("/opt/d" + std::to_string(i % 11) + "/f" + std::to_string(i)).string();
        };
        for (int i = 0; i < 150; ++i) {
            if (i != 40 && i != 41 && i != 97) {
                inputs.push_back({"/opt/d" + std::to_string(i % 11) + "/f" + std::to_string(i),
                                  Text(500 + i, i), ""});
                continue;
            }
            std::string script = "#!/bin/sh\n";
            for (int j = 0; j < 150; ++j) {
                if (j < i)
                    script += "[ -e '" + path(j) + "' ] || echo 'missing " + std::to_string(j) +
                              "' >> '" + w.marks() + "'\n";
                else if (j > i)
                    script += "[ -e '" + path(j) + "' ] && echo 'early " + std::to_string(j) +
                              "' >> '" + w.marks() + "'\n";
            }
            script += "echo 'ran " + std::to_string(i) + "' >> '" + w.marks() + "'\n";
            inputs.push_back({"/opt/d" + std::to_string(i % 11) + "/f" + std::to_string(i),
                              B(script), "RUN=now\n"});
        }
        return inputs;
    };
    const std::vector<Case> cases = {
        {"many folders and one big folder", many_folders, old_files},
        {"run now between batches", batches, {}, {"ran 40", "ran 41", "ran 97"}},
        {"many small files", many_small, {}},
        {"empty files", empty_files, {}},
        {"one name many times",
         same_name,
         {{"opt/kept.cfg", B("old")}, {"opt/replaced.cfg", B("old")}}},
        {"run now and at end", run_order, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.Build(c.inputs(w));
        std::optional<std::vector<std::string>> first_files, first_marks;
        std::string first_out;
        for (const std::string& on : {one, two, std::string("0-" + std::to_string(cpus.back()))}) {
            SCOPED_TRACE("on CPUs " + on);
            fs::remove_all(w.root());
            fs::remove(w.marks());
            for (const auto& [name, bytes] : c.before) {
                fs::create_directories((w.root() / name).parent_path());
                WriteFile((w.root() / name).string(), bytes);
            }
            const RunResult r = RunOn(w, on, w.Install());
            ASSERT_EQ(r.status, 0) << r.err;
            const auto files = Snapshot(w.root());
            const auto marks = fs::exists(w.marks()) ? SplitLines(S(ReadFile(w.marks())))
                                                     : std::vector<std::string>{};
            if (!c.marks.empty()) {
                EXPECT_EQ(marks, c.marks);
            }
            if (!first_files) {
                first_files = files;
                first_marks = marks;
                first_out = r.out;
                continue;
            }
            EXPECT_EQ(files, *first_files);
            EXPECT_EQ(marks, *first_marks);
            EXPECT_EQ(r.out, first_out);
        }
    }
}

// Damaged blocks in the middle of many files, found by their digests or (without the digest
// table) only when they are decoded, while the workers have written the temporaries of others:
// the first is told and nothing is left, with one worker or many.
TEST(InstallerStub, ADamagedBlockAmongManyWritesNothingOnAnyNumberOfCpus) {
    const std::vector<int> cpus = AllowedCpus();
    ASSERT_FALSE(cpus.empty());
    World w;
    std::vector<Input> inputs;
    for (std::uint32_t i = 0; i < 200; ++i)
        inputs.push_back({"/opt/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                          Text(300 + i * 11, i), ""});
    w.Build(inputs);
    // Two damaged blocks far apart, which workers check at the same time: the first is told.
    const Bytes whole = ReadFile(w.setup().string());
    Bytes damaged = whole;
    for (const std::size_t i : {120, 60}) {
        const Bytes coded = e2e::LibraryBlock(inputs[i].bytes);
        const auto at = std::search(whole.begin(), whole.end(), coded.begin(), coded.end());
        ASSERT_NE(at, whole.end());
        damaged[static_cast<std::size_t>(at - whole.begin()) + coded.size() / 2] ^= 0x10;
    }
    const struct {
        const char* name;
        Bytes setup;
        const char* said;
    } variants[] = {{"digest table", damaged, "digest mismatch"},
                    {"no digest table", test::WithoutDigestTable(damaged), "f60"}};
    for (const auto& v : variants) {
        w.Rewrite(v.setup);
        for (const std::string& on :
             {std::to_string(cpus.front()), "0-" + std::to_string(cpus.back())}) {
            SCOPED_TRACE(std::string(v.name) + ", on CPUs " + on);
            const RunResult r = RunOn(w, on, w.Install({"--quiet"}));
            ExpectOneLine(r, 3, {w.setup().string(), v.said, "/f60\""});
            EXPECT_FALSE(fs::exists(w.root())) << "no file, no temporary, no folder";
        }
    }
}

// A target that was not there when the plan was made but is at its rename (here a "run now"
// program of an earlier entry makes it) is replaced as an existing one is: the setup's file in
// its place, the other one gone, no temporary left.
TEST(InstallerStub, ATargetThatAppearsBeforeItsRenameIsReplaced) {
    World w;
    const fs::path later = w.Below("/opt/later.txt");
    const std::string script = "#!/bin/sh\necho 'made by the program' > '" + later.string() + "'\n";
    w.Build({{"/opt/make-later.sh", B(script), "RUN=now\n"},
             {"/opt/later.txt", B("from the setup"), ""}});
    const RunResult r = w.Run(w.Install({"--quiet"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(later.string()), B("from the setup"));
    EXPECT_EQ(Tree(w.Below("/opt")), (std::vector<std::string>{"later.txt", "make-later.sh"}));
}

TEST(InstallerStub, KeptFilesAreNotRun) {
    World w;
    w.Build({{"/opt/run.sh", MarkScript(w, "ran"), "NEVER\nRUN=now\n"}});
    fs::create_directories(w.Below("/opt"));
    WriteFile(w.Below("/opt/run.sh").string(), MarkScript(w, "old one ran"));
    fs::permissions(w.Below("/opt/run.sh"), fs::perms::owner_all);
    const RunResult r = w.Run(w.Install());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(w.marks()));
}

TEST(InstallerStub, ShortcutsAreDesktopEntries) {
    const std::string kEntryHead = "[Desktop Entry]\nType=Application\nName=";
    struct Case {
        const char* name;
        const char* line;                        // SHORTCUT=...
        std::map<std::string, std::string> env;  // beside HOME and PATH; "@" is the world
        const char* user_dirs;                   // contents of ~/.config/user-dirs.dirs
        bool thunar_folder;                      // ~/.local/share/Thunar exists
        bool thunar_program;                     // "thunar" on PATH
        const char* where;                       // below the home, or "" for none made
        const char* file_name;
        const char* exec_tail;  // after the quoted program
    } const cases[] = {
        {"desktop", "desktop=Tool", {}, nullptr, false, false, "Desktop", "Tool.desktop", ""},
        {"desktop_user_dirs",
         "desktop=Tool",
         {},
         "# a comment\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n",
         false,
         false,
         "Bureau",
         "Tool.desktop",
         ""},
        {"startup",
         "startup=Tool",
         {},
         nullptr,
         false,
         false,
         ".config/autostart",
         "Tool.desktop",
         ""},
        {"startup_xdg",
         "startup=Tool",
         {{"XDG_CONFIG_HOME", "@/cfg"}},
         nullptr,
         false,
         false,
         "../cfg/autostart",
         "Tool.desktop",
         ""},
        {"programs",
         "programs=Tool",
         {},
         nullptr,
         false,
         false,
         ".local/share/applications",
         "Tool.desktop",
         ""},
        {"startmenu_xdg",
         "startmenu=Tool",
         {{"XDG_DATA_HOME", "@/data"}},
         nullptr,
         false,
         false,
         "../data/applications",
         "Tool.desktop",
         ""},
        {"unsafe_name",
         "programs=.Group/Sub\\Tool",
         {},
         nullptr,
         false,
         false,
         ".local/share/applications",
         "_Group-Sub-Tool.desktop",
         ""},
        {"sendto_folder",
         "sendto=Tool",
         {},
         nullptr,
         true,
         false,
         ".local/share/Thunar/sendto",
         "Tool.desktop",
         " %F"},
        {"sendto_program",
         "sendto=Tool",
         {},
         nullptr,
         false,
         true,
         ".local/share/Thunar/sendto",
         "Tool.desktop",
         " %F"},
        {"sendto_none", "sendto=Tool", {}, nullptr, false, false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        const std::string program = "/opt/My Tool/run $HOME \"100%\".sh";
        w.Build({{program, B("#!/bin/sh\n"), std::string("SHORTCUT=") + c.line + "\n"}});
        Launch launch = w.Install();
        const std::string world = w.home().parent_path().string();
        for (auto [key, value] : c.env) {
            if (value.starts_with("@")) value = world + value.substr(1);
            launch.env[key] = value;
        }
        if (c.user_dirs) {
            fs::create_directories(w.home() / ".config");
            WriteFile((w.home() / ".config/user-dirs.dirs").string(), B(c.user_dirs));
        }
        if (c.thunar_folder) fs::create_directories(w.Below(w.home() / ".local/share/Thunar"));
        if (c.thunar_program) {
            WriteFile((w.path_dir() / "thunar").string(), B("#!/bin/sh\n"));
            fs::permissions(w.path_dir() / "thunar", fs::perms::owner_all);
        }
        const RunResult r = w.Run(launch);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> made;
        for (const std::string& f : Tree(w.root()))
            if (f.ends_with(".desktop")) made.push_back(f);
        if (*c.where == '\0') {
            EXPECT_EQ(made, std::vector<std::string>{});
            ExpectOneLine(r, 0, {"\"Tool\"", "no Send To"});
            continue;
        }
        EXPECT_EQ(r.err, "");
        const fs::path file = w.Below((w.home() / c.where / c.file_name).lexically_normal());
        ASSERT_EQ(made, std::vector<std::string>{file.lexically_relative(w.root()).string()});
        const std::string name = std::string(c.line).substr(std::string(c.line).find('=') + 1);
        std::string escaped_name;
        for (char ch : name) escaped_name += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
        EXPECT_EQ(S(ReadFile(file.string())),
                  kEntryHead + escaped_name +
                      "\nExec=\"/opt/My Tool/run \\\\$HOME \\\\\"100%%\\\\\".sh\"" + c.exec_tail +
                      "\nTerminal=false\n");
    }
}

// ============================================================================================
// the question
// ============================================================================================

TEST(InstallerStub, AsksTheQuestionFirst) {
    struct Case {
        const char* name;
        bool yes;
        std::optional<std::string> typed;
        int status;
        const char* said;  // on stderr
    } const cases[] = {
        {"yes_on_terminal", false, "y\n", 0, "Install the tool? [y/N]"},
        {"no_on_terminal", false, "n\n", 1, "answered no"},
        {"nothing_typed", false, "", 1, "answered no"},
        {"no_terminal", false, std::nullopt, 1, "--yes"},
        {"yes_option", true, std::nullopt, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.Build({{"/opt/tool", B("the tool, which is installed"), ""}}, "Install the tool?");
        Launch launch = w.Args({"--root", w.root().string()});
        if (c.yes) launch.args.push_back("--yes");
        launch.typed = c.typed;
        const RunResult r = w.Run(launch);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        if (c.status == 0)
            EXPECT_EQ(ReadFile(w.Below("/opt/tool").string()), B("the tool, which is installed"));
        else
            EXPECT_FALSE(fs::exists(w.root())) << "nothing written";
    }
}

// ============================================================================================
// damaged setup files, refused names, bad command lines
// ============================================================================================

// A small setup file with a question, a coded and a stored block, and options.
void BuildSmall(World& w) {
    w.Build({{"/opt/a.txt", Text(600, 7), "RUN=end\nSHORTCUT=desktop=A\n"},
             {"~/b.bin", Random(40, 8), "HAS=Replace b?\n"}},
            "Go?");
}

TEST(InstallerStub, EveryTruncationIsReportedAndWritesNothing) {
    World w;
    BuildSmall(w);
    const Bytes whole = ReadFile(w.setup().string());
    const Bytes stub = ReadFile(kStub);
    ASSERT_GT(whole.size(), stub.size());
    const std::string cut = (w.work() / "cut.bin").string();
    WriteFile(cut, whole);
    fs::permissions(cut, fs::perms::owner_all);
    // Every length that leaves the stub whole (a shorter file is no program at all), the
    // longest first, so that each is the last one cut shorter.
    for (std::size_t n = whole.size() - 1; n >= stub.size(); --n) {
        SCOPED_TRACE(n);
        // The program of a run just ended may be held for a moment after (see World::Rewrite).
        std::error_code busy;
        for (int tries = 0; tries < 200; ++tries) {
            fs::resize_file(cut, n, busy);
            if (busy != std::errc::text_file_busy) break;
            ::usleep(10'000);
        }
        ASSERT_FALSE(busy) << busy.message();
        Launch launch = w.Install();
        launch.args.push_back("--quiet");
        const RunResult r = RunProgram(cut, launch);
        ExpectOneLine(r, 3, {cut});
        ASSERT_FALSE(fs::exists(w.root())) << r.err;
        if (HasFailure()) break;
    }
}

TEST(InstallerStub, FlippedBytesInABlockAreReportedAndWriteNothing) {
    World w;
    // The coded block comes last, so that the entries before it are decoded and then dropped.
    w.Build({{"/opt/first.txt", Text(3000, 9), ""},
             {"/opt/sub/second.bin", Random(500, 10), ""},
             {"/opt/sub/deeper/coded.txt", Text(20'000, 11), ""}});
    const Bytes whole = ReadFile(w.setup().string());
    const Bytes coded = e2e::LibraryBlock(Text(20'000, 11));
    const auto at = std::search(whole.begin(), whole.end(), coded.begin(), coded.end());
    ASSERT_NE(at, whole.end());
    const std::size_t block = static_cast<std::size_t>(at - whole.begin());
    // The original size, the checksum, the first code bytes, the middle of the bit stream.
    for (const std::size_t offset :
         {std::size_t{8}, std::size_t{13}, std::size_t{21}, std::size_t{40}, coded.size() / 2}) {
        for (const std::vector<std::string>& mode :
             {std::vector<std::string>{"--root", w.root().string(), "--yes"},
              std::vector<std::string>{"--check"},
              std::vector<std::string>{"--extract", (w.root() / "x").string()}}) {
            SCOPED_TRACE(std::to_string(offset) + " " + mode.front());
            Bytes damaged = whole;
            damaged[block + offset] ^= 0x10;
            w.Rewrite(damaged);
            const RunResult r = w.Run(w.Args(mode));
            ExpectOneLine(r, 3, {w.setup().string(), "coded.txt"});
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(fs::exists(w.root())) << "no file, no temporary, no folder";
        }
    }
}

// A damaged block found after the replace decisions refuses the run in its one line: the files
// it would have kept (never replaced, or no terminal to ask on) are not told of.
TEST(InstallerStub, ARefusedInstallTellsOnlyWhy) {
    World w;
    const Bytes stored = Random(800, 15);
    w.Build({{"/opt/never.txt", B("new"), "NEVER=\n"},
             {"/opt/has.txt", B("new"), "HAS=Replace it?\n"},
             {"/opt/sub/stored.bin", stored, ""}});
    const Bytes whole = ReadFile(w.setup().string());
    const auto at = std::search(whole.begin(), whole.end(), stored.begin(), stored.end());
    ASSERT_NE(at, whole.end());
    Bytes damaged = whole;
    damaged[static_cast<std::size_t>(at - whole.begin()) + 400] ^= 0x01;
    WriteFile(w.setup().string(), damaged);
    fs::create_directories(w.Below("/opt"));
    WriteFile(w.Below("/opt/never.txt").string(), B("old"));
    WriteFile(w.Below("/opt/has.txt").string(), B("old"));
    const RunResult r = w.Run(w.Install());
    ExpectOneLine(r, 3, {w.setup().string(), "digest mismatch", "stored.bin"});
    EXPECT_EQ(r.err.find("kept"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(w.Below("/opt/never.txt").string()), B("old"));
    EXPECT_EQ(ReadFile(w.Below("/opt/has.txt").string()), B("old"));
}

TEST(InstallerStub, AStoredBlockDamagedIsFoundByItsDigestAndNothingIsWritten) {
    World w;
    // The damaged stored block comes last: the entries before it would be written first.
    const Bytes stored = Random(800, 13);
    w.Build({{"/opt/first.txt", Text(3000, 14), ""}, {"/opt/sub/stored.bin", stored, ""}});
    const Bytes whole = ReadFile(w.setup().string());
    const auto at = std::search(whole.begin(), whole.end(), stored.begin(), stored.end());
    ASSERT_NE(at, whole.end());
    Bytes damaged = whole;
    damaged[static_cast<std::size_t>(at - whole.begin()) + 400] ^= 0x01;
    w.Rewrite(damaged);
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"--root", w.root().string(), "--yes"},
          std::vector<std::string>{"--check"},
          std::vector<std::string>{"--extract", (w.root() / "x").string()}}) {
        SCOPED_TRACE(mode.front());
        const RunResult r = w.Run(w.Args(mode));
        ExpectOneLine(r, 3, {w.setup().string(), "digest mismatch", "stored.bin"});
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(w.root())) << "no file, no temporary, no folder";
    }

    // The file without its table, as an older builder wrote it: installed, and --check tells
    // that only the sums were checked.
    w.Rewrite(test::WithoutDigestTable(whole));
    const RunResult check = w.Run(w.Args({"--check"}));
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_TRUE(check.out.ends_with(
        ": 2 entries, every block sound (no digest table: only the block sums were checked)\n"))
        << check.out;
    const RunResult installed = w.Run(w.Install({"--quiet"}));
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(ReadFile(w.Below("/opt/sub/stored.bin").string()), stored);
}

TEST(InstallerStub, TheBareStubSaysItHasNoData) {
    const RunResult r = RunProgram(kStub, {"", {}, {}, std::nullopt});
    ExpectOneLine(r, 3, {"no setup data"});
    EXPECT_EQ(r.out, "");
}

TEST(InstallerStub, RefusesNamesItCannotPlace) {
    struct Case {
        const char* name;
        std::string output;
        bool extract;  // with --extract instead of --root
        const char* said;
    } const cases[] = {
        {"drive", "c:\\Program Files\\Tool\\tool.exe", false, "Windows path"},
        {"drive_relative", "D:tool.exe", false, "Windows path"},
        {"backslashes", "tools\\tool.exe", false, "Windows path"},
        {"dot_dot", "../outside.txt", false, "leads out"},
        {"dot_dot_inside", "/opt/../../etc/outside.txt", false, "leads out"},
        {"home_dot_dot", "~/../outside.txt", false, "leads out"},
        {"no_file", "/opt/folder/", false, "names no file"},
        {"extract_dot_dot", "../outside.txt", true, "names no file inside the folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.BuildPastTheCheck({{"/opt/fine.txt", B("fine"), ""}, {c.output, B("refused"), ""}});
        const RunResult r =
            w.Run(c.extract ? w.Args({"--extract", w.root().string()}) : w.Install());
        ExpectOneLine(r, 1, {c.said});
        EXPECT_FALSE(fs::exists(w.root())) << "nothing written";
        EXPECT_EQ(Tree(w.home()), std::vector<std::string>{});
    }
}

TEST(InstallerStub, NeverFollowsALinkOutOfTheRoot) {
    struct Case {
        const char* name;
        bool extract;
        const char* link;  // below the root (or the extraction folder)
        const char* output;
    } const cases[] = {
        {"root_folder_link", false, "opt", "/opt/tool"},
        {"root_deeper_link", false, "opt/app", "/opt/app/bin/tool"},
        {"root_home_link", false, "@home", "~/tool"},
        {"extract_folder_link", true, "opt", "/opt/tool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.Build({{c.output, B("must stay inside"), ""}});
        const fs::path outside = w.home().parent_path() / "outside";
        fs::create_directories(outside);
        std::string link = c.link;
        if (link == "@home") link = w.home().relative_path().string();
        const fs::path at = w.root() / link;
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(outside, at);
        const RunResult r =
            w.Run(c.extract ? w.Args({"--extract", w.root().string()}) : w.Install());
        ExpectOneLine(r, 1, {"link"});
        EXPECT_EQ(Tree(outside), std::vector<std::string>{});
    }
}

TEST(InstallerStub, BadCommandLines) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--root"},
        {"--root="},
        {"--extract"},
        {"--list", "--check"},
        {"--list", "--extract", "x"},
        {"--root", "a", "--extract", "b"},
        {"stray"},
        {"--yes=no"},
        {"--root", "a", "--root", "b"},
        {"--uninstall", "--list"},
        {"--uninstall", "--extract", "x"},
        {"--uninstall=yes"},
        {"/S"},
    };
    World w;
    BuildSmall(w);
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        const RunResult r = w.Run(w.Args(args));
        ExpectOneLine(r, 2, {"--help"});
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(w.root()));
}

// ============================================================================================
// list, check, extract, help, version
// ============================================================================================

TEST(InstallerStub, ListAndCheckPrintAsPondrelcDoes) {
    World w;
    BuildSmall(w);
    struct Case {
        const char* option;
        const char* command;
    } const cases[] = {{"--list", "list"}, {"--check", "check"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        const RunResult r = w.Run(w.Args({c.option}));
        const RunResult peer = e2e::Run(kPondrelc, {c.command, w.setup().string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, peer.out);
        EXPECT_FALSE(fs::exists(w.marks()));
        EXPECT_EQ(Tree(w.home()), std::vector<std::string>{}) << "nothing made";
    }
    EXPECT_NE(w.Run(w.Args({"--list"})).out.find("ask \"Replace b?\""), std::string::npos);
}

TEST(InstallerStub, ExtractWritesOnlyFiles) {
    World w;
    w.BuildPastTheCheck(
        {{"/opt/run.sh", MarkScript(w, "ran"), "RUN=now\nSHORTCUT=desktop=Run\nNEVER\n"},
         {"~/b.txt", Text(900, 12), "RUN=end\n"},
         {"c:\\win\\c.txt", B("drive"), ""}},
        "Go?");
    // An existing file is replaced: extraction knows no replace rules.
    fs::create_directories(w.root() / "x/opt");
    WriteFile((w.root() / "x/opt/run.sh").string(), B("old"));
    const RunResult r = w.Run(w.Args({"--extract", (w.root() / "x").string()}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Tree(w.root() / "x"), (std::vector<std::string>{"b.txt", "opt/run.sh", "win/c.txt"}));
    EXPECT_EQ(ReadFile((w.root() / "x/opt/run.sh").string()), MarkScript(w, "ran"));
    EXPECT_TRUE(IsExecutable(w.root() / "x/opt/run.sh"));
    EXPECT_FALSE(fs::exists(w.marks())) << "nothing run";
    EXPECT_EQ(Tree(w.home()), std::vector<std::string>{}) << "no shortcut";
}

TEST(InstallerStub, HelpAndVersion) {
    World w;
    BuildSmall(w);
    const RunResult help = w.Run(w.Args({"--help"}));
    EXPECT_EQ(help.status, 0);
    for (const char* option :
         {"--yes", "--root", "--list", "--check", "--extract", "--quiet", "--uninstall"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    const RunResult version = w.Run(w.Args({"--version"}));
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find(PONDREL_VERSION), std::string::npos) << version.out;
}

TEST(InstallerStub, IsStaticallyLinked) {
#if !PONDREL_STUB_STATIC
    GTEST_SKIP() << "the sanitizers link the stub dynamically";
#endif
    const Bytes elf = ReadFile(kStub);
    ASSERT_GE(elf.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    std::memcpy(&header, elf.data(), sizeof header);
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    ASSERT_LE(header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr), elf.size());
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, elf.data() + header.e_phoff + i * sizeof ph, sizeof ph);
        EXPECT_NE(ph.p_type, static_cast<std::uint32_t>(PT_INTERP)) << "needs a loader";
        EXPECT_NE(ph.p_type, static_cast<std::uint32_t>(PT_DYNAMIC)) << "needs libraries";
    }
}

// ============================================================================================
// hostile setup files, all-or-nothing installs, free space
// ============================================================================================

// A setup file of the real stub whose records hold `names`, each with an empty stored block,
// and then records of `filler` until the records are `size` bytes (or a little more).
Bytes CraftedSetup(const std::vector<std::string>& names, std::size_t size = 0,
                   const std::function<std::string(std::size_t)>& filler = {}) {
    const Bytes stub = ReadFile(kStub);
    std::string data = "|";
    const auto record = [&data](const std::string& name) {
        data += name + "|0|||||0|" + std::string(4, '\0');
    };
    for (const std::string& name : names) record(name);
    for (std::size_t i = 0; filler && data.size() < size; ++i) record(filler(i));
    Bytes setup = Concat({stub, B(data), B("|")});
    for (int k = 0; k < 4; ++k) setup.push_back(static_cast<std::uint8_t>(stub.size() >> (8 * k)));
    return setup;
}

// A name of `count` folders, each `part`, that begins with `first`.
std::string DeepName(const std::string& first, const std::string& part, std::size_t count) {
    std::string name = first;
    while (name.size() + 1 + part.size() <= 65536 && count-- > 0) name += "/" + part;
    return name;
}

// Setup files that declare much with few bytes: deep names (every folder of a name was once
// stored as a whole path, and every prefix of it), and a great many records. Each runs through
// every command of the stub and of pondrelc in 64 MiB of address space beyond what the program
// needs to start, and ends as it would with all the memory it liked.
TEST(InstallerStub, HostileSetupFilesNeedLittleMemory) {
#if !PONDREL_STUB_STATIC
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
#endif
    struct Case {
        const char* name;
        Bytes setup;
        // list, check, extract, install, uninstall by the stub; list, check, extract by pondrelc
        std::array<int, 8> status;
    };
    std::vector<std::string> eight;
    for (int i = 0; i < 8; ++i) eight.push_back(DeepName("b" + std::to_string(i), "b", 40'000));
    const std::size_t kMiB = 1 << 20;
    const std::vector<Case> cases = {
        // Too long a path for this system: refused by the plan, before anything is written (the
        // stub plans for --list and --check too; pondrelc's list and check make no plan).
        {"one name of 32,000 folders",
         CraftedSetup({DeepName("a", "a", 40'000)}),
         {1, 1, 1, 1, 1, 0, 0, 1}},
        {"eight such names", CraftedSetup(eight), {1, 1, 1, 1, 1, 0, 0, 1}},
        {"1 MiB of empty names",
         CraftedSetup({}, kMiB, [](std::size_t) { return ""; }),
         {1, 1, 1, 1, 1, 0, 0, 1}},
        // About 53,000 files: what they really need, in proportion to their number, fits.
        {"1 MiB of short names",
         CraftedSetup({}, kMiB, [](std::size_t i) { return "f/" + std::to_string(i); }),
         {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    const std::string limit = "--as=" + std::to_string(64 * kMiB + 32 * kMiB);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        fs::create_directories(w.work());
        WriteFile(w.setup().string(), c.setup);
        fs::permissions(w.setup(), fs::perms::owner_all);
        const std::string setup = w.setup().string();
        const std::string out = (w.root() / "x").string();
        const std::vector<std::vector<std::string>> commands = {
            {setup, "--list"},
            {setup, "--check"},
            {setup, "--extract", out},
            {setup, "--root", w.root().string(), "--yes", "--quiet"},
            {setup, "--uninstall", "--root", w.root().string(), "--yes", "--quiet"},
            {kPondrelc, "list", setup},
            {kPondrelc, "check", setup},
            {kPondrelc, "extract", setup, out},
        };
        for (std::size_t k = 0; k < commands.size(); ++k) {
            SCOPED_TRACE(commands[k][1]);
            Launch launch = w.Args({limit, "--"});
            launch.args.insert(launch.args.end(), commands[k].begin(), commands[k].end());
            const RunResult r = RunProgram("/usr/bin/prlimit", launch);
            EXPECT_EQ(r.status, c.status[k]) << r.err.substr(0, 300);
            EXPECT_EQ(r.err.find("out of memory"), std::string::npos) << r.err.substr(0, 300);
            EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1);
            if (c.status[k] == 1) {  // refused: before anything is written
                EXPECT_TRUE(!fs::exists(w.root()) || fs::is_empty(w.root()));
            }
            fs::remove_all(w.root());
        }
    }
}

// A rename that fails part-way (the last target is immutable, which stops even root) puts every
// file back as it was: the replaced ones with their old bytes, the new ones and the folders
// made for them gone, no temporary.
TEST(InstallerStub, AFailedRenamePutsEveryOldFileBack) {
    World w;
    w.Build({{"/opt/a.txt", B("new a"), ""},
             {"/opt/new.txt", B("new file"), ""},
             {"/opt/sub/b.txt", B("new b"), ""},
             {"/opt/made/c.txt", B("new c"), ""},
             {"/opt/z.txt", B("new z"), ""}});
    fs::create_directories(w.Below("/opt/sub"));
    WriteFile(w.Below("/opt/a.txt").string(), B("old a"));
    WriteFile(w.Below("/opt/sub/b.txt").string(), B("old b"));
    WriteFile(w.Below("/opt/z.txt").string(), B("old z"));
    const std::string locked = w.Below("/opt/z.txt").string();
    if (RunProgram("/usr/bin/chattr", w.Args({"+i", locked})).status != 0)
        GTEST_SKIP() << "cannot make a file immutable here (needs root on ext4 or tmpfs)";
    const std::vector<std::string> before = Tree(w.root());
    const RunResult r = w.Run(w.Install({"--quiet"}));
    RunProgram("/usr/bin/chattr", w.Args({"-i", locked}));
    ExpectOneLine(r, 4, {locked, "cannot replace", "put back"});
    EXPECT_EQ(Tree(w.root()), before);
    EXPECT_EQ(ReadFile(w.Below("/opt/a.txt").string()), B("old a"));
    EXPECT_EQ(ReadFile(w.Below("/opt/sub/b.txt").string()), B("old b"));
    EXPECT_EQ(ReadFile(locked), B("old z"));
}

// Among files in many folders, renamed at once by folder, one immutable target in the middle
// (in entry order) puts every file back, on one CPU and on all: the old files with their bytes,
// the new ones and their folders gone, no temporary.
TEST(InstallerStub, AFailedRenameAmongManyFoldersPutsEveryOldFileBack) {
    const std::vector<int> cpus = AllowedCpus();
    ASSERT_FALSE(cpus.empty());
    World w;
    std::vector<Input> inputs;
    for (std::uint32_t i = 0; i < 240; ++i)
        inputs.push_back(
            {"/opt/d" + std::to_string(i % 23) + "/f" + std::to_string(i), Text(200 + i, i), ""});
    w.Build(inputs);
    for (std::uint32_t i = 0; i < 240; i += 3) {
        fs::create_directories(w.Below(inputs[i].output).parent_path());
        WriteFile(w.Below(inputs[i].output).string(), B("old " + std::to_string(i)));
    }
    const std::string locked = w.Below(inputs[120].output).string();
    if (RunProgram("/usr/bin/chattr", w.Args({"+i", locked})).status != 0)
        GTEST_SKIP() << "cannot make a file immutable here (needs root on ext4 or tmpfs)";
    const std::vector<std::string> before = Snapshot(w.root());
    for (const std::string& on :
         {std::to_string(cpus.front()), "0-" + std::to_string(cpus.back())}) {
        SCOPED_TRACE("on CPUs " + on);
        const RunResult r = RunOn(w, on, w.Install({"--quiet"}));
        ExpectOneLine(r, 4, {locked, "cannot replace", "put back"});
        EXPECT_EQ(Snapshot(w.root()), before);
    }
    RunProgram("/usr/bin/chattr", w.Args({"-i", locked}));
}

// So does --extract: the same setup file, the same immutable last target, below the folder.
TEST(InstallerStub, AFailedRenameOfAnExtractionPutsEveryOldFileBack) {
    World w;
    w.Build({{"/opt/a.txt", B("new a"), ""},
             {"/opt/new.txt", B("new file"), ""},
             {"/opt/sub/b.txt", B("new b"), ""},
             {"/opt/made/c.txt", B("new c"), ""},
             {"/opt/z.txt", B("new z"), ""}});
    const fs::path x = w.root() / "x";
    fs::create_directories(x / "opt/sub");
    WriteFile((x / "opt/a.txt").string(), B("old a"));
    WriteFile((x / "opt/sub/b.txt").string(), B("old b"));
    WriteFile((x / "opt/z.txt").string(), B("old z"));
    const std::string locked = (x / "opt/z.txt").string();
    if (RunProgram("/usr/bin/chattr", w.Args({"+i", locked})).status != 0)
        GTEST_SKIP() << "cannot make a file immutable here (needs root on ext4 or tmpfs)";
    const std::vector<std::string> before = Tree(x);
    const RunResult r = w.Run(w.Args({"--extract", x.string()}));
    RunProgram("/usr/bin/chattr", w.Args({"-i", locked}));
    ExpectOneLine(r, 4, {locked, "cannot replace", "put back"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Tree(x), before);
    EXPECT_EQ(ReadFile((x / "opt/a.txt").string()), B("old a"));
    EXPECT_EQ(ReadFile((x / "opt/sub/b.txt").string()), B("old b"));
    EXPECT_EQ(ReadFile(locked), B("old z"));
}

// Runs the stub with its root on a tmpfs of 1 MiB of its own (a private mount namespace); returns
// the result and the files it left there.
RunResult InstallOnSmallDisk(const World& w, std::vector<std::string>& tree) {
    const fs::path disk = w.work() / "disk";
    const fs::path listing = w.work() / "listing";
    fs::create_directories(disk);
    const std::string script = "mount -t tmpfs -o size=1m tmpfs '" + disk.string() +
                               "' || exit 99\n'" + w.setup().string() + "' --root '" +
                               (disk / "root").string() + "' --yes --quiet\nstatus=$?\n" + "(cd '" +
                               disk.string() + "' && find . -print | sort) > '" + listing.string() +
                               "'\nexit $status\n";
    Launch launch = w.Args({"-m", "/bin/sh", "-c", script});
    launch.env["PATH"] = "/usr/bin:/bin";
    RunResult r = RunProgram("/usr/bin/unshare", launch);
    tree = SplitLines(S(ReadFile(listing.string())));
    return r;
}

TEST(InstallerStub, OnlyWhatFitsIsWrittenAndOnlyTheLastOfOneName) {
    {
        SCOPED_TRACE("three entries of one name, each 400 KB: one is written");
        World w;
        w.Build({{"/big.bin", Random(400'000, 21), ""},
                 {"/big.bin", Random(400'000, 22), ""},
                 {"/big.bin", Random(400'000, 23), ""}});
        std::vector<std::string> tree;
        const RunResult r = InstallOnSmallDisk(w, tree);
        if (r.status == 99 || (r.status == 1 && r.err.find("unshare") != std::string::npos))
            GTEST_SKIP() << "cannot mount a tmpfs here: " << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tree, (std::vector<std::string>{".", "./root", "./root/big.bin"}));
    }
    {
        SCOPED_TRACE("two files of 600 KB: refused before anything is written");
        World w;
        w.Build({{"/one.bin", Random(600'000, 24), ""}, {"/two.bin", Random(600'000, 25), ""}});
        std::vector<std::string> tree;
        const RunResult r = InstallOnSmallDisk(w, tree);
        ExpectOneLine(r, 4, {"not enough free space", "nothing written"});
        EXPECT_EQ(tree, (std::vector<std::string>{"."}));
    }
}

// A folder that nothing can be written into (immutable, which stops even root), named by the
// setup file with a terminal command in it and longer than a message quotes: every front end
// says so in one line of printable bytes, the name cut short.
TEST(InstallerStub, UnwritableFolderNamesAreShownSafelyAndShort) {
    World w;
    const std::string name = "\x1b[31m" + std::string(240, 'x');
    w.Build({{"/" + name + "/f.txt", B("f"), ""}});
    struct Case {
        const char* what;
        fs::path folder;
        std::string program;
        std::vector<std::string> args;
        int status;
    } const cases[] = {
        {"install",
         w.Below("/" + name),
         w.setup().string(),
         {"--root", w.root().string(), "--yes"},
         4},
        {"--extract",
         w.root() / "x" / name,
         w.setup().string(),
         {"--extract", (w.root() / "x").string()},
         4},
        {"pondrelc extract",
         w.root() / "x" / name,
         kPondrelc,
         {"extract", w.setup().string(), (w.root() / "x").string()},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(c.folder);
        if (RunProgram("/usr/bin/chattr", w.Args({"+i", c.folder.string()})).status != 0)
            GTEST_SKIP() << "cannot make a folder immutable here (needs root on ext4 or tmpfs)";
        const RunResult r = RunProgram(c.program, w.Args(c.args));
        RunProgram("/usr/bin/chattr", w.Args({"-i", c.folder.string()}));
        ExpectOneLine(r, c.status, {"...", "xxx/f.txt"});
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        EXPECT_LT(r.err.size(), 600u) << r.err;
        fs::remove_all(w.root());
    }
}

// The stub that cannot read its own file (here: deleted while it runs, so that /proc/self/exe
// names a file that is gone) says so and exits as for a damaged setup file.
TEST(InstallerStub, AnUnreadableOwnFileExitsWithThree) {
    World w;
    BuildSmall(w);
    Launch launch = w.Args(
        {"-c", "exec 3< \"$0\" && rm \"$0\" && exec /proc/self/fd/3 --list", w.setup().string()});
    launch.env["PATH"] = "/usr/bin:/bin";
    const RunResult r = RunProgram("/bin/sh", launch);
    ExpectOneLine(r, 3, {w.setup().string()});
    EXPECT_EQ(r.out, "");
}

// ============================================================================================
// uninstalling
// ============================================================================================

// A setup of coded and stored files (two of one name), shortcuts, and a folder the root held
// before the install; installed below the root, then changed as each case says and uninstalled.
TEST(InstallerStub, UninstallRemovesWhatTheInstallLeftAsItLeftIt) {
    const Bytes tool = Concat({B("#!/bin/sh\n"), Text(20'000, 31)});  // coded
    const Bytes data = Random(3000, 32);                              // stored
    const std::string kKept = ": kept: it does not hold what this setup installed there";
    struct Case {
        const char* name;
        bool without_table;  // as an older builder wrote it: compared by decoding
        // What is done to the installed tree before the uninstall (the world, the root).
        std::function<void(const World&)> change;
        std::vector<std::string> left;  // below the root, beside opt/shared/keep.txt
        std::vector<std::string> said;  // the lines on stderr, each after the root
        std::string summary;  // before ", N folders", whose count depends on the root's depth
    };
    const auto flip = [](const fs::path& file, std::size_t at) {
        Bytes bytes = ReadFile(file.string());
        bytes[at] ^= 0x20;
        WriteFile(file.string(), bytes);
    };
    const std::string home = "home";  // replaced by the world's home below the root
    const std::vector<Case> cases = {
        {"untouched", false, {}, {}, {}, "5 files removed, 2 shortcuts"},
        {"untouched, no digest table", true, {}, {}, {}, "5 files removed, 2 shortcuts"},
        {"a stored file changed, same size",
         false,
         [&](const World& w) { flip(w.Below("/opt/shared/app/data.bin"), 1500); },
         {"opt/shared/app/data.bin"},
         {"/opt/shared/app/data.bin" + kKept},
         "4 files removed, 1 kept, 2 shortcuts"},
        {"a stored file changed, same size, no digest table",
         true,
         [&](const World& w) { flip(w.Below("/opt/shared/app/data.bin"), 2999); },
         {"opt/shared/app/data.bin"},
         {"/opt/shared/app/data.bin" + kKept},
         "4 files removed, 1 kept, 2 shortcuts"},
        {"a coded file changed, same size",
         false,
         [&](const World& w) { flip(w.Below("/opt/shared/app/bin/tool"), 10'000); },
         {"opt/shared/app/bin/tool"},
         {"/opt/shared/app/bin/tool" + kKept},
         "4 files removed, 1 kept, 2 shortcuts"},
        {"a coded file grown, no digest table",
         true,
         [&](const World& w) {
             WriteFile(w.Below("/opt/shared/app/bin/tool").string(), Concat({tool, B("\n")}));
         },
         {"opt/shared/app/bin/tool"},
         {"/opt/shared/app/bin/tool" + kKept},
         "4 files removed, 1 kept, 2 shortcuts"},
        {"the earlier entry of a name is not what an install leaves",
         false,
         [&](const World& w) { WriteFile(w.Below("/opt/shared/dup.txt").string(), B("first")); },
         {"opt/shared/dup.txt"},
         {"/opt/shared/dup.txt" + kKept},
         "4 files removed, 1 kept, 2 shortcuts"},
        {"a file already gone, a shortcut not ours",
         false,
         [&](const World& w) {
             fs::remove(w.Below("/opt/shared/app/data.bin"));
             WriteFile(w.Below(w.home() / "Desktop/Tool.desktop").string(), B("[Desktop Entry]\n"));
         },
         {home + "/Desktop/Tool.desktop"},
         {home + "/Desktop/Tool.desktop: kept: a shortcut this setup did not make"},
         "4 files removed, 1 already gone, 1 shortcut"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.Build(
            {{"/opt/shared/app/bin/tool", tool, "SHORTCUT=desktop=Tool\nSHORTCUT=programs=Tool\n"},
             {"/opt/shared/app/data.bin", data, ""},
             {"/opt/shared/dup.txt", B("first"), ""},
             {"/opt/shared/dup.txt", B("second, what the install leaves"), ""},
             {"~/docs/deep/note.txt", Text(5000, 33), ""},
             {"/opt/shared/top.txt", B("top"), ""}});
        if (c.without_table)
            WriteFile(w.setup().string(), test::WithoutDigestTable(ReadFile(w.setup().string())));
        fs::create_directories(w.Below("/opt/shared"));
        WriteFile(w.Below("/opt/shared/keep.txt").string(), B("the user's"));
        const RunResult installed = w.Run(w.Install({"--quiet"}));
        ASSERT_EQ(installed.status, 0) << installed.err;
        if (c.change) c.change(w);

        const RunResult r = w.Run(w.Install({"--uninstall"}));
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string below_home = w.home().relative_path().string();
        std::vector<std::string> left = {"opt/shared/keep.txt"};
        for (std::string name : c.left) {
            if (name.starts_with(home + "/")) name = below_home + name.substr(home.size());
            left.push_back(name);
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(Tree(w.root()), left);
        std::vector<std::string> said;
        for (std::string line : c.said) {
            if (line.starts_with(home + "/")) line = "/" + below_home + line.substr(home.size());
            said.push_back(w.setup().filename().string() + ": " + w.root().string() + line);
        }
        EXPECT_EQ(SplitLines(r.err), said);
        const std::vector<std::string> out = SplitLines(r.out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().substr(0, out.back().rfind(", ")), c.summary);
        EXPECT_TRUE(out.back().ends_with(" folders")) << out.back();
        if (c.said.empty()) {
            EXPECT_NE(r.out.find("removed " + w.Below("/opt/shared/app/bin/tool").string() + "\n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("removed shortcut " +
                                 w.Below(w.home() / "Desktop/Tool.desktop").string() + "\n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("removed folder " + w.Below("/opt/shared/app").string() + "\n"),
                      std::string::npos)
                << r.out;
        }
        // Quiet: the same removal, no progress lines (an install again, then --quiet).
        const RunResult again = w.Run(w.Install({"--quiet"}));
        ASSERT_EQ(again.status, 0) << again.err;
        const RunResult quiet = w.Run(w.Install({"--uninstall", "--quiet"}));
        EXPECT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_EQ(quiet.out, "");
        EXPECT_EQ(Tree(w.root()), std::vector<std::string>{"opt/shared/keep.txt"});
    }
}

TEST(InstallerStub, UninstallAsksFirstAndNoRemovesNothing) {
    struct Case {
        const char* name;
        bool yes;
        std::optional<std::string> typed;
        int status;
        const char* said;  // on stderr
    } const cases[] = {
        {"yes_on_terminal", false, "y\n", 0,
         "Remove the files, shortcuts and folders that setup.bin installed? [y/N] "},
        {"no_on_terminal", false, "n\n", 1, "nothing removed: the question was answered no"},
        {"nothing_typed", false, "", 1, "nothing removed: the question was answered no"},
        {"no_terminal", false, std::nullopt, 1,
         "nothing removed: the uninstall asks first, and there is no terminal to answer on "
         "(--yes answers yes)"},
        {"yes_option", true, std::nullopt, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.Build({{"/opt/tool", B("the tool"), "SHORTCUT=desktop=Tool\n"}}, "Install the tool?");
        ASSERT_EQ(w.Run(w.Install({"--quiet"})).status, 0);
        const std::vector<std::string> installed = Tree(w.root());
        Launch launch = w.Args({"--root", w.root().string(), "--uninstall"});
        if (c.yes) launch.args.push_back("--yes");
        launch.typed = c.typed;
        const RunResult r = w.Run(launch);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Install the tool?"), std::string::npos) << "not the setup's question";
        EXPECT_EQ(Tree(w.root()), c.status == 0 ? std::vector<std::string>{} : installed);
    }
}

// Without a root: the files, shortcuts and the folders made for them go; the home, the current
// folder and the shortcut folders stay, even empty.
TEST(InstallerStub, UninstallWithoutARootKeepsTheUsersOwnFolders) {
    World w;
    w.Build({{"~/docs/app/a.txt", Text(3000, 34), "SHORTCUT=desktop=A\nSHORTCUT=startup=A\n"},
             {"rel/deep/b.bin", Random(100, 35), ""}});
    ASSERT_EQ(w.Run(w.Args({"--yes", "--quiet"})).status, 0);
    ASSERT_TRUE(fs::exists(w.home() / "Desktop/A.desktop"));
    const RunResult r = w.Run(w.Args({"--uninstall", "--yes"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(SplitLines(r.out).back(), "2 files removed, 2 shortcuts, 4 folders") << r.out;
    EXPECT_EQ(Tree(w.home()), (std::vector<std::string>{".config/autostart/", "Desktop/"}));
    EXPECT_EQ(Tree(w.work()), (std::vector<std::string>{"in0", "in1", "setup.bin", "setup.prj"}));
}

// Nothing is removed when the setup file is damaged (found by the digest table, or by decoding
// without one), or when a link below the root leads out of it.
TEST(InstallerStub, UninstallRefusesADamagedSetupOrALinkAndRemovesNothing) {
    const Bytes stored = Random(900, 36);
    const Bytes coded = Text(20'000, 37);
    struct Case {
        const char* name;
        bool without_table;
        const Bytes* damaged;  // the block in which a byte is flipped, or none
        int status;
        std::vector<std::string> said;
    } const cases[] = {
        {"stored block, digest table", false, &stored, 3, {"digest mismatch", "stored.bin"}},
        {"coded block, digest table", false, &coded, 3, {"digest mismatch", "coded.txt"}},
        {"coded block, no digest table", true, &coded, 3, {"coded.txt"}},
        {"a link below the root", false, nullptr, 1, {"is a link", "nothing removed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.Build({{"/opt/app/stored.bin", stored, ""}, {"/opt/app/coded.txt", coded, ""}});
        Bytes whole = ReadFile(w.setup().string());
        if (c.without_table) whole = test::WithoutDigestTable(whole);
        WriteFile(w.setup().string(), whole);
        ASSERT_EQ(w.Run(w.Install({"--quiet"})).status, 0);
        if (c.damaged != nullptr) {
            const Bytes block = c.damaged == &coded ? e2e::LibraryBlock(coded) : *c.damaged;
            const auto at = std::search(whole.begin(), whole.end(), block.begin(), block.end());
            ASSERT_NE(at, whole.end());
            whole[static_cast<std::size_t>(at - whole.begin()) + block.size() / 2] ^= 0x10;
            WriteFile(w.setup().string(), whole);
        } else {
            // The installed tree moved out of the root, a link in its place.
            const fs::path outside = w.home().parent_path() / "outside";
            fs::rename(w.Below("/opt"), outside);
            fs::create_directory_symlink(outside, w.Below("/opt"));
        }
        const std::vector<std::string> before = Tree(w.root());
        const std::vector<std::string> outside = Tree(w.home().parent_path() / "outside");
        const RunResult r = w.Run(w.Install({"--uninstall"}));
        ExpectOneLine(r, c.status, c.said);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Tree(w.root()), before);
        EXPECT_EQ(Tree(w.home().parent_path() / "outside"), outside);
    }
}

}  // namespace
}  // namespace pondrel::e2e
