// End-to-end tests of interrupted pondrelc runs: a signal removes what the run made and ends it
// as the signal does; after a kill -9 the next run of the same target removes what the dead one
// left, and nothing else; names of the longest length a file system allows work throughout.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "inputs.h"
#include "interrupt_support.h"
#include "process.h"

namespace pondrel::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kPondrelc = PONDRELC_PATH;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Names of 255 bytes, the most a name may hold on the common file systems: ASCII, and two- and
// three-byte UTF-8 characters (a shortened name must not end inside one).
const std::vector<std::string> kLongNames = {
    std::string(251, 'n') + ".bin",
    [] {
        std::string s;
        for (int i = 0; i < 125; ++i) s += "\xc3\xa9";  // é
        return s + "x.bin";
    }(),
    [] {
        std::string s;
        for (int i = 0; i < 83; ++i) s += "\xe2\x82\xac";  // €
        return s + "xx.bin";
    }(),
};

std::string SignalName(int sig) {
    return sigabbrev_np(sig);
}

// A project in a folder of its own: p.prj writes `exe` from the inputs (OUTPUT names -> bytes).
void WriteProject(const TempDir& dir, const std::string& exe,
                  const std::vector<std::pair<std::string, Bytes>>& entries) {
    std::string script = "EXE=" + exe + "\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string input = "in" + std::to_string(i);
        WriteFile(dir / input, entries[i].second);
        script += "INPUT=" + input + "\nOUTPUT=" + entries[i].first + "\n";
    }
    WriteFile(dir / "p.prj", B(script));
}

// Opens the writing end of `fifo` once pondrelc has opened it to read the header; -1 when the run
// ended first.
int OpenHeaderFifo(const std::string& fifo, Background& run) {
    for (;;) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != ENXIO || run.Ended()) return -1;
        ::usleep(1000);
    }
}

struct Fifo {
    explicit Fifo(std::string p) : path(std::move(p)) {
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
    }
    ~Fifo() {
        if (fd >= 0) ::close(fd);
    }
    std::string path;
    int fd = -1;
};

// SIGPIPE ignored while it lives: a write to a FIFO between two of its readers fails instead.
struct IgnoreSigpipe {
    IgnoreSigpipe() {
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &old);
    }
    ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &old, nullptr); }
    struct sigaction ignore {};
    struct sigaction old {};
};

// A build that waits on its header (a FIFO held open by the test) with its temporary in place,
// and an older setup file beside it.
struct HeldBuild {
    IgnoreSigpipe ignore_sigpipe;
    TempDir dir;
    Fifo header{dir / "header"};
    std::optional<Background> run;

    HeldBuild() {
        WriteProject(dir, "setup.exe", {{"a.txt", Text(3000, 1)}});
        WriteFile(dir / "setup.exe", B("the setup file of an earlier build"));
        run.emplace(kPondrelc, std::vector<std::string>{"build", "--header", "header", "p.prj"},
                    dir.Path());
        header.fd = OpenHeaderFifo(header.path, *run);
        if (header.fd < 0) throw std::runtime_error("the build ended early: " + run->Err());
        // The header a little at a time, until the temporary appears: the script check reads the
        // head of the header, then the writer makes the temporary and copies the rest into it,
        // and waits for more as long as the FIFO is held open.
        const std::string chunk(64, 'h');
        for (int i = 0; Temporaries(fs::path(dir.Path())).empty(); ++i) {
            if (run->Ended() || i == 10000)
                throw std::runtime_error("the build made no temporary: " + run->Err());
            if (i < 100 && ::write(header.fd, chunk.data(), chunk.size()) < 0 && errno != EPIPE &&
                errno != EAGAIN)
                throw std::runtime_error("write to the header FIFO");
            ::usleep(1000);
        }
    }
};

TEST(InterruptedPondrelc, ABuildEndsByTheSignalAndLeavesNothingBehind) {
    for (const int sig : kSignals) {
        SCOPED_TRACE(SignalName(sig));
        HeldBuild build;
        ASSERT_EQ(Temporaries(fs::path(build.dir.Path())).size(), 1u)
            << "the temporary is being written";
        ::kill(build.run->Pid(), sig);
        EXPECT_EQ(build.run->Wait(), 128 + sig) << build.run->Err();
        EXPECT_EQ(build.dir.List(),
                  (std::vector<std::string>{"header", "in0", "p.prj", "setup.exe"}));
        EXPECT_EQ(ReadFile(build.dir / "setup.exe"), B("the setup file of an earlier build"));
    }
}

// The setup files of an extract test, built once per size: an entry named `first`, a small one,
// and a big one in a folder.
class ExtractInputs {
  public:
    explicit ExtractInputs(std::string first) : first_(std::move(first)) {}

    const std::string& Setup(std::size_t size) {
        auto [at, fresh] = setups_.try_emplace(size);
        if (fresh) {
            const std::string exe = "setup" + std::to_string(size);
            WriteProject(dir_, exe,
                         {{first_, Text(2000, 2)},
                          {"small.txt", Text(500, 4)},
                          {"deep/er/big.bin", Random(size, 3)}});
            const RunResult r = RunIn(dir_.Path(), kPondrelc, {"build", "p.prj"});
            if (r.status != 0) throw std::runtime_error("build: " + r.out + r.err);
            at->second = dir_ / exe;
        }
        return at->second;
    }

  private:
    std::string first_;
    TempDir dir_;
    std::map<std::size_t, std::string> setups_;
};

// Runs `start(size)` with ever larger inputs until `sig` arrives while a temporary is in place
// below `root`; returns the status, or nullopt when no run was slow enough to be caught.
// `start` removes what an earlier, uncaught run wrote. `nothing_in_place`: see
// InterruptWhileWriting.
template <typename Start>
std::optional<int> InterruptSomeRun(const fs::path& root, int sig, bool nothing_in_place,
                                    Start start) {
    for (std::size_t size = std::size_t{4} << 20; size <= std::size_t{64} << 20; size *= 4) {
        Background run = start(size);
        if (auto status = InterruptWhileWriting(run, root, sig, nothing_in_place)) return status;
    }
    return std::nullopt;
}

TEST(InterruptedPondrelc, AnExtractRemovesItsTemporariesAndTheFoldersItMade) {
    ExtractInputs inputs("readme.txt");
    for (const int sig : kSignals) {
        SCOPED_TRACE(SignalName(sig));
        TempDir dir;
        const fs::path out = fs::path(dir.Path()) / "out" / "new";
        std::size_t caught = 0;
        const auto status =
            InterruptSomeRun(fs::path(dir.Path()) / "out", sig, true, [&](std::size_t size) {
                fs::remove_all(fs::path(dir.Path()) / "out");
                caught = size;
                return Background(kPondrelc, {"extract", inputs.Setup(size), out.string()});
            });
        ASSERT_TRUE(status) << "no extract was caught writing";
        EXPECT_EQ(*status, 128 + sig);
        ExpectWholeFilesOrNothing(fs::path(dir.Path()) / "out",
                                  {{"new/readme.txt", Text(2000, 2)},
                                   {"new/small.txt", Text(500, 4)},
                                   {"new/deep/er/big.bin", Random(caught, 3)}});
    }
}

TEST(InterruptedPondrelc, CompressAndExpandRemoveTheirTemporaries) {
    std::map<std::size_t, Bytes> texts, blocks;  // per size, made when first needed
    const auto text = [&](std::size_t size) -> const Bytes& {
        auto [at, fresh] = texts.try_emplace(size);
        if (fresh) at->second = Text(size, 5);
        return at->second;
    };
    const auto block = [&](std::size_t size) -> const Bytes& {
        auto [at, fresh] = blocks.try_emplace(size);
        if (fresh) at->second = LibraryBlock(text(size));
        return at->second;
    };
    for (const int sig : kSignals) {
        SCOPED_TRACE(SignalName(sig));
        TempDir dir;
        const auto compress = InterruptSomeRun(dir.Path(), sig, false, [&](std::size_t size) {
            WriteFile(dir / "in.txt", text(size));
            fs::remove(fs::path(dir.Path()) / "out.blk");
            return Background(kPondrelc, {"compress", dir / "in.txt", dir / "out.blk"});
        });
        ASSERT_TRUE(compress) << "no compress was caught writing";
        EXPECT_EQ(*compress, 128 + sig);
        EXPECT_EQ(dir.List(), std::vector<std::string>{"in.txt"});

        const auto expand = InterruptSomeRun(dir.Path(), sig, false, [&](std::size_t size) {
            WriteFile(dir / "in.txt", block(size));
            fs::remove(fs::path(dir.Path()) / "out.txt");
            return Background(kPondrelc, {"expand", dir / "in.txt", dir / "out.txt"});
        });
        ASSERT_TRUE(expand) << "no expand was caught writing";
        EXPECT_EQ(*expand, 128 + sig);
        EXPECT_EQ(dir.List(), std::vector<std::string>{"in.txt"});
    }
}

// The temporary's name with the hex field at `field` (0 tag, 1 pid, 2 start) replaced.
std::string WithField(const std::string& temporary, int field, unsigned long long value) {
    static constexpr int kAt[] = {0, 9, 18};
    static constexpr int kWidth[] = {8, 8, 16};
    const std::size_t marker = temporary.rfind(kTemporaryMarker) + std::strlen(kTemporaryMarker);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%0*llx", kWidth[field], value);
    std::string out = temporary;
    out.replace(marker + kAt[field], kWidth[field], hex);
    return out;
}

TEST(InterruptedPondrelc, ABuildAfterAKilledOneRemovesWhatItLeftAndNothingElse) {
    HeldBuild build;
    ::kill(build.run->Pid(), SIGKILL);
    ASSERT_EQ(build.run->Wait(), 128 + SIGKILL);
    const std::vector<std::string> left = Temporaries(fs::path(build.dir.Path()));
    ASSERT_EQ(left.size(), 1u) << "kill -9 leaves the temporary";
    const std::string& dead = left[0];
    ASSERT_EQ(dead.rfind(".setup.exe.pondrel-", 0), 0u) << dead;
    // TAG-PID-START-RANDOM, in hex of fixed widths: the machine, the writer and its start time.
    const std::string fields = dead.substr(std::strlen(".setup.exe.pondrel-"));
    ASSERT_TRUE(fields.size() == 51 && fields[8] == '-' && fields[17] == '-' && fields[34] == '-')
        << "the temporary names its writer: " << dead;

    // Beside it: the same target's temporary of a live writer (this test), the dead writer's
    // temporary of another target, one from another machine, and a file that is no temporary.
    const std::string suffix = dead.substr(dead.rfind(kTemporaryMarker));
    const std::string live =
        WithField(WithField(dead, 1, static_cast<unsigned>(::getpid())), 2, OwnStartTime());
    const std::string tag = suffix.substr(std::strlen(kTemporaryMarker), 8);
    const std::string elsewhere = WithField(dead, 0, std::stoull(tag, nullptr, 16) ^ 1);
    const std::vector<std::string> kept = {live, ".other.exe" + suffix, elsewhere,
                                           ".setup.exe.bak"};
    for (const std::string& name : kept) WriteFile(build.dir / name, B("not the build's"));

    WriteFile(build.dir / "header2", B("a header"));
    const RunResult r =
        RunIn(build.dir.Path(), kPondrelc, {"build", "--header", "header2", "p.prj"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(build.dir / dead));
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(build.dir / name)) << name;
    const Bytes setup = ReadFile(build.dir / "setup.exe");
    EXPECT_EQ(Bytes(setup.begin(), setup.begin() + 8), B("a header"));
}

TEST(InterruptedPondrelc, AnExtractAfterAKilledOneRemovesWhatItLeft) {
    ExtractInputs inputs("readme.txt");
    TempDir dir;
    const fs::path out = fs::path(dir.Path()) / "out";
    std::string setup;
    const auto status = InterruptSomeRun(out, SIGKILL, true, [&](std::size_t size) {
        setup = inputs.Setup(size);
        fs::remove_all(out);
        return Background(kPondrelc, {"extract", setup, out.string()});
    });
    ASSERT_TRUE(status) << "no extract was caught writing";
    ASSERT_EQ(*status, 128 + SIGKILL);
    ASSERT_FALSE(Temporaries(out).empty()) << "kill -9 leaves the temporaries";

    const RunResult r = e2e::Run(kPondrelc, {"extract", setup, out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Temporaries(out), std::vector<std::string>{});
    EXPECT_EQ(Tree(out), (std::vector<std::string>{"deep/er/big.bin", "readme.txt", "small.txt"}));
    EXPECT_EQ(ReadFile((out / "readme.txt").string()), Text(2000, 2));
}

TEST(LongNames, BuildAndExtractWriteNamesOfTheFullLength) {
    TempDir dir;
    // A value holds at most 255 bytes; a name without a folder goes into the latest one named.
    std::vector<std::pair<std::string, Bytes>> entries = {{"d/first.txt", Text(900, 9)}};
    for (std::size_t i = 0; i < kLongNames.size(); ++i)
        entries.push_back({kLongNames[i], Text(1000 + i, static_cast<std::uint32_t>(i))});
    for (const std::string& exe : kLongNames) {
        SCOPED_TRACE(exe);
        WriteProject(dir, exe, entries);
        const RunResult r = RunIn(dir.Path(), kPondrelc, {"build", "p.prj"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(fs::is_regular_file(fs::path(dir.Path()) / exe));

        fs::remove_all(fs::path(dir.Path()) / "out");
        const RunResult x = e2e::Run(kPondrelc, {"extract", dir / exe, dir / "out"});
        ASSERT_EQ(x.status, 0) << x.err;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string name = i == 0 ? entries[0].first : "d/" + entries[i].first;
            EXPECT_EQ(ReadFile(dir / ("out/" + name)), entries[i].second) << name;
        }
        EXPECT_EQ(Temporaries(dir.Path()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace pondrel::e2e
