// End-to-end tests of interrupted installations by the real stub: a signal removes the
// temporaries and the folders the install made and ends it as the signal does; after a kill -9
// the next install of the same setup file removes what the dead one left; output names of the
// longest length a file system allows install and extract.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/inputs.h"
#include "tests/e2e/interrupt_support.h"
#include "tests/e2e/process.h"

namespace pondrel::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kPondrelc = PONDRELC_PATH;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

std::string Utf8LongName() {
    std::string s;
    for (int i = 0; i < 125; ++i) s += "\xc3\xa9";  // é: 250 bytes
    return s + "x.txt";
}

// A setup file and the folders to run it in: work/ (the project, and the stub's working
// folder), home/, an empty PATH folder, and root/ to install into.
class SetupWorld {
  public:
    struct Entry {
        std::string output;
        Bytes bytes;
        std::string options;  // script lines before INPUT
    };

    explicit SetupWorld(const std::vector<Entry>& entries) {
        fs::create_directories(work());
        fs::create_directories(Dir("home"));
        fs::create_directories(Dir("path"));
        std::string script = "EXE=setup.bin\n";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string input = "in" + std::to_string(i);
            WriteFile((work() / input).string(), entries[i].bytes);
            script +=
                entries[i].options + "INPUT=" + input + "\nOUTPUT=" + entries[i].output + "\n";
        }
        WriteFile((work() / "setup.prj").string(), B(script));
        const RunResult r = RunIn(work().string(), kPondrelc, {"build", "setup.prj"});
        if (r.status != 0) throw std::runtime_error("build: " + r.out + r.err);
    }

    fs::path Dir(const std::string& name) const { return fs::path(dir_.Path()) / name; }
    fs::path work() const { return Dir("work"); }
    fs::path root() const { return Dir("root"); }
    std::string setup() const { return (work() / "setup.bin").string(); }

    Background Start(std::vector<std::string> args) const {
        return Background(setup(), args, work().string(),
                          {"HOME=" + Dir("home").string(), "PATH=" + Dir("path").string()});
    }
    Background StartInstall() const { return Start({"--root", root().string(), "--yes", "-q"}); }

  private:
    TempDir dir_;
};

// A program to run at once that, on its first run only, writes its process id to `mark` and then
// waits: while it runs, the install holds every later entry under its temporary name.
Bytes HoldingScript(const fs::path& mark) {
    const std::string m = "'" + mark.string() + "'";
    return B("#!/bin/sh\nif [ -e " + m + " ]; then exit 0; fi\necho $$ > " + m + ".new\n: > " + m +
             "\nexec /bin/sleep 60\n");
}

// Waits until the holding script has started; returns its process id (it then sleeps).
pid_t WaitForHold(const fs::path& mark, Background& run) {
    for (int i = 0; i < 30000 && !run.Ended(); ++i) {
        if (fs::exists(mark)) {
            const Bytes pid = ReadFile(mark.string() + ".new");
            return static_cast<pid_t>(std::stol(std::string(pid.begin(), pid.end())));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("the holding script never ran: " + run.Err());
}

struct Reaper {
    pid_t pid = -1;
    ~Reaper() {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
};

// The entries of an install held by its first program: later files in folders it must make, one
// of them named `name` (in /opt/other: a name without a folder goes into the latest one named).
std::vector<SetupWorld::Entry> HeldEntries(const fs::path& mark, const std::string& name) {
    return {{"/opt/app/hold.sh", HoldingScript(mark), "RUN=now\n"},
            {"/opt/app/sub/deep/data.txt", Text(4000, 1), ""},
            {"/opt/other/o.txt", Text(1000, 4), ""},
            {name, Text(3000, 2), ""},
            {"/opt/app/readme.txt", Text(2000, 3), ""}};
}

TEST(InterruptedInstall, EndsByTheSignalAndLeavesOnlyWhatWasInPlace) {
    for (const int sig : kSignals) {
        SCOPED_TRACE(sigabbrev_np(sig));
        TempDir marks;
        const fs::path mark = fs::path(marks.Path()) / "held";
        const SetupWorld setup(HeldEntries(mark, "o2.txt"));
        Background run = setup.StartInstall();
        Reaper hold{WaitForHold(mark, run)};
        ASSERT_EQ(Temporaries(setup.root()).size(), 4u)
            << "four files wait under their temporaries";
        ::kill(run.Pid(), sig);
        EXPECT_EQ(run.Wait(), 128 + sig) << run.Err();
        // hold.sh was in place and ran; the folders made for the rest are gone with them.
        EXPECT_EQ(Tree(setup.root()), std::vector<std::string>{"opt/app/hold.sh"});
    }
}

// The workers make the temporaries, many at once: a signal at any moment of that (the calling
// thread has made the folders and goes on to the renames) leaves no temporary, and one that
// falls before the renames leaves nothing at all, the folders the install made included.
TEST(InterruptedInstall, ASignalWhileTheWorkersMakeTemporariesLeavesNone) {
    std::vector<SetupWorld::Entry> entries;
    for (int i = 0; i < 3000; ++i)
        entries.push_back(
            {"/opt/many/d" + std::to_string(i % 8) + "/f" + std::to_string(i),
             Text(200 + static_cast<std::size_t>(i % 7) * 300, static_cast<std::uint32_t>(i)), ""});
    const SetupWorld setup(entries);
    const fs::path first = setup.root() / "opt" / "many" / "d0";
    int before_renames = 0;
    for (const int sig : kSignals) {
        for (const int delay_us : {0, 300, 1000, 3000}) {
            SCOPED_TRACE(std::string(sigabbrev_np(sig)) + " " + std::to_string(delay_us) + " us");
            fs::remove_all(setup.root());
            Background run = setup.StartInstall();
            while (!fs::exists(first) && !run.Ended()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            ::kill(run.Pid(), sig);
            const int status = run.Wait();
            EXPECT_TRUE(status == 128 + sig || status == 0) << status << run.Err();
            EXPECT_EQ(Temporaries(setup.root()), std::vector<std::string>{});
            if (status == 128 + sig && Tree(setup.root()).empty()) {
                ++before_renames;
                EXPECT_FALSE(fs::exists(setup.root() / "opt")) << "the folders it made go too";
            }
        }
    }
    EXPECT_GT(before_renames, 0) << "no signal fell while the temporaries were made";
}

TEST(InterruptedInstall, TheNextInstallRemovesWhatAKilledOneLeft) {
    TempDir marks;
    const fs::path mark = fs::path(marks.Path()) / "held";
    const SetupWorld setup(HeldEntries(mark, "o2.txt"));
    {
        Background run = setup.StartInstall();
        Reaper hold{WaitForHold(mark, run)};
        ::kill(run.Pid(), SIGKILL);
        ASSERT_EQ(run.Wait(), 128 + SIGKILL);
    }
    ASSERT_EQ(Temporaries(setup.root()).size(), 4u) << "kill -9 leaves the temporaries";

    Background again = setup.StartInstall();
    ASSERT_EQ(again.Wait(), 0) << again.Err();
    EXPECT_EQ(Temporaries(setup.root()), std::vector<std::string>{});
    EXPECT_EQ(Tree(setup.root()),
              (std::vector<std::string>{"opt/app/hold.sh", "opt/app/readme.txt",
                                        "opt/app/sub/deep/data.txt", "opt/other/o.txt",
                                        "opt/other/o2.txt"}));
}

TEST(InterruptedInstall, AnExtractRemovesItsTemporariesAndTheFoldersItMade) {
    std::vector<std::optional<SetupWorld>> setups(3);  // 4, 16 and 64 MiB, built when first needed
    for (const int sig : kSignals) {
        SCOPED_TRACE(sigabbrev_np(sig));
        std::optional<int> status;
        fs::path out;
        std::size_t used = 0;
        for (std::size_t k = 0; k < setups.size() && !status; ++k) {
            if (!setups[k])
                setups[k].emplace(std::vector<SetupWorld::Entry>{
                    {"a/first.txt", Text(1000, 4), ""},
                    {"a/b/big.bin", Random(std::size_t{4} << (20 + 2 * k), 5), ""}});
            out = setups[k]->Dir("out");
            fs::remove_all(out);
            Background run = setups[k]->Start({"--extract", (out / "x").string(), "-q"});
            status = InterruptWhileWriting(run, out, sig, true);
            used = k;
        }
        ASSERT_TRUE(status) << "no extract was caught writing";
        EXPECT_EQ(*status, 128 + sig);
        ExpectWholeFilesOrNothing(
            out, {{"x/a/first.txt", Text(1000, 4)},
                  {"x/a/b/big.bin", Random(std::size_t{4} << (20 + 2 * used), 5)}});
    }
}

TEST(LongNames, TheStubInstallsAndExtractsNamesOfTheFullLength) {
    const std::string ascii(255, 'a');
    // A value holds 255 bytes; a name without a folder goes into the latest one named.
    const SetupWorld setup({{"/opt/first.txt", Text(900, 8), ""},
                            {ascii, Text(1000, 6), ""},
                            {Utf8LongName(), Text(1100, 7), ""}});
    Background install = setup.StartInstall();
    ASSERT_EQ(install.Wait(), 0) << install.Err();
    EXPECT_EQ(ReadFile((setup.root() / "opt" / ascii).string()), Text(1000, 6));
    EXPECT_EQ(ReadFile((setup.root() / "opt" / Utf8LongName()).string()), Text(1100, 7));

    Background extract = setup.Start({"--extract", setup.Dir("out").string(), "-q"});
    ASSERT_EQ(extract.Wait(), 0) << extract.Err();
    EXPECT_EQ(Tree(setup.Dir("out")),
              (std::vector<std::string>{"opt/" + ascii, "opt/first.txt", "opt/" + Utf8LongName()}));
    EXPECT_EQ(Temporaries(setup.root()), std::vector<std::string>{});
}

}  // namespace
}  // namespace pondrel::e2e
