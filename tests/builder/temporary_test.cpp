// Tests of temporary names (the longest target names included), of telling dead writers from
// living ones, and of the sweep of dead writers' temporaries.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "builder/output_file.h"
#include "builder/temporary.h"
#include "tests/support/temp_dir.h"

namespace pondrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Looks at the form of each sequence: the lead byte gives its length, and each byte after it must
// begin with the bits 10. That is enough to catch a name cut within a character: a lone 0xC3 at
// the end asks for two bytes and fails.
bool ValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80         ? 1
                              : (c >> 5) == 6  ? 2
                              : (c >> 4) == 14 ? 3
                              : (c >> 3) == 30 ? 4
                                               : 0;
        // Zero stands for a byte that cannot lead a sequence. The length test must come before the
        // loop below, which reads up to s[i + n - 1].
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::string Repeat(const std::string& part, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += part;
    return s;
}

// The stream is a temporary that closes at the end of the statement, so the file is complete on
// return.
void Touch(const fs::path& path, const std::string& text = "x") {
    std::ofstream(path, std::ios::binary) << text;
}

// A process id that no process has: a child that has ended and been reaped.
std::uint32_t DeadPid() {
    const pid_t pid = ::fork();
    // _exit keeps the child from running the test program's exit handlers and from writing out its
    // copy of unflushed output.
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return static_cast<std::uint32_t>(pid);
}

// --- names ----------------------------------------------------------------------------------

TEST(TemporaryName, RecordsTheWriterAndParsesBack) {
    // The numbers are written in lower-case hex at fixed widths, so 4242 becomes 00001092 and the
    // suffix behind the stem is 60 bytes for every writer.
    const TemporaryWriter w{0x0badcafe, 4242, 0x123456789};
    const std::string name = TemporaryName("setup.exe", w, 0xfeedface12345678u, 255);
    EXPECT_EQ(name, ".setup.exe.pondrel-0badcafe-00001092-0000000123456789-feedface12345678");
    const auto parsed = ParseTemporaryName(name);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->stem, "setup.exe");
    EXPECT_EQ(parsed->writer, w);

    // The later names each miss the form in one place: no leading dot, upper-case digits, a last
    // number one digit short, '_' for a dash, '+' for a dash.
    for (const char* other :
         {"setup.exe", ".setup.exe.pondrel-0123456789abcdef",  // the form of earlier versions
          "setup.exe.pondrel-0badcafe-00001092-0000000123456789-feedface12345678",
          ".setup.exe.pondrel-0BADCAFE-00001092-0000000123456789-feedface12345678",
          ".setup.exe.pondrel-0badcafe-00001092-0000000123456789-feedface1234567",
          ".setup.exe.pondrel-0badcafe_00001092-0000000123456789-feedface12345678",
          ".setup.exe.pondrel+0badcafe-00001092-0000000123456789-feedface12345678"})
        EXPECT_FALSE(ParseTemporaryName(other)) << other;
}

TEST(TemporaryName, FitsTheLimitAndKeepsWholeCharacters) {
    const TemporaryWriter w = ThisWriter();
    // One character each of one, two, three and four bytes, so that the cut falls at every
    // possible place within a character.
    const std::vector<std::string> parts = {"n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x93\xa6"};
    for (const std::size_t name_max : {std::size_t{255}, std::size_t{143}}) {
        for (const std::string& part : parts) {
            for (std::size_t size = 1; size <= 255; ++size) {
                // Exactly `size` bytes: 10 with the four-byte character gives two of them and
                // "xx", and a size below the character's own gives only 'x's.
                const std::string name =
                    Repeat(part, size / part.size()) + std::string(size % part.size(), 'x');
                const std::string temp = TemporaryName(name, w, 1, name_max);
                const std::string stem = ParseTemporaryName(temp)->stem;
                ASSERT_LE(temp.size(), name_max) << name;
                ASSERT_TRUE(ValidUtf8(stem)) << name;
                // The 1 is the leading dot. With a suffix of 60 bytes, names of up to 194 bytes
                // stay whole under the limit of 255, and up to 82 under 143.
                if (1 + name.size() + kTemporarySuffixSize <= name_max) {
                    ASSERT_EQ(stem, name);
                } else {
                    // As much of the name as fits, less at most one character, then the hash.
                    const std::string kept = stem.substr(0, stem.size() - 9);
                    ASSERT_EQ(name.compare(0, kept.size(), kept), 0) << name;
                    // The 9 is the '~' and eight bytes of hash. Under 255 that leaves 185 bytes
                    // for the name, of which four-byte characters fill 184; 184 + 4 + 9 + 60 is
                    // 257, so one more character would not have fitted.
                    ASSERT_GE(kept.size() + part.size() + 9 + kTemporarySuffixSize, name_max);
                    ASSERT_EQ(stem[kept.size()], '~');
                }
            }
        }
    }
}

// The two names first differ at byte 244, beyond what a shortened stem keeps, so the hash alone
// tells them apart. It must also come out the same each time, or a later run could not match a
// leftover to its target.
TEST(TemporaryName, LongNamesThatBeginAlikeHaveTheirOwnStems) {
    const std::string common(240, 'v');
    EXPECT_NE(TemporaryStem(common + "1.2.3.exe", 255), TemporaryStem(common + "1.2.4.exe", 255));
    EXPECT_EQ(TemporaryStem(common + "1.2.3.exe", 255), TemporaryStem(common + "1.2.3.exe", 255));
}

TEST(OutputFile, WritesTargetsOfTheLongestNames) {
    TempDir dir;
    // Each name is 255 bytes long, which leaves no room for the dot and suffix unless the stem is
    // shortened.
    for (const std::string& name :
         {std::string(255, 'a'), Repeat("\xc3\xa9", 127) + "x", Repeat("\xe2\x82\xac", 85)}) {
        const std::string target = dir.Path(name);
        OutputFile out(target);
        out.Write("contents", 8);
        EXPECT_LE(fs::path(out.TemporaryPath()).filename().string().size(), 255u);
        out.Commit();
        EXPECT_EQ(fs::file_size(target), 8u) << name;
    }
    // Three entries for three targets: no temporary is left behind after Commit.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(dir.Path())), fs::directory_iterator()),
              3);
}

// --- writers --------------------------------------------------------------------------------

TEST(TemporaryWriter, TellsTheDeadFromTheLiving) {
    const TemporaryWriter self = ThisWriter();
    // The cases below change or compare the start time, so they mean nothing if it could not be
    // read.
    ASSERT_NE(self.start, 0u) << "/proc/self/stat holds the start time";
    EXPECT_EQ(self.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(WriterIsGone(self));

    TemporaryWriter reused = self;  // this id, another start: the id was used again
    reused.start += 1;
    EXPECT_TRUE(WriterIsGone(reused));

    TemporaryWriter dead = self;
    dead.pid = DeadPid();
    EXPECT_TRUE(WriterIsGone(dead));

    // Copied from the writer just found gone, so the changed tag is the only reason for the other
    // answer.
    TemporaryWriter elsewhere = dead;  // another machine's ids say nothing here
    elsewhere.tag ^= 1;
    EXPECT_FALSE(WriterIsGone(elsewhere));

    // A zombie has ended, though its id is still taken.
    const pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    TemporaryWriter ended = self;
    ended.pid = static_cast<std::uint32_t>(zombie);
    // The child may not have ended yet, so this asks again for about a second at most. It is
    // reaped only afterwards, which keeps its id taken meanwhile.
    for (int i = 0; i < 1000 && !WriterIsGone(ended); ++i) ::usleep(1000);
    EXPECT_TRUE(WriterIsGone(ended));
    ::waitpid(zombie, nullptr, 0);

    // A child that runs, with its own start time.
    int ready[2];
    // The child has to report its own start time, and the blocking read also holds the parent
    // until the child is running.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const TemporaryWriter me = ThisWriter();
        if (::write(ready[1], &me, sizeof me) != sizeof me) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    TemporaryWriter running;
    ASSERT_EQ(::read(ready[0], &running, sizeof running), static_cast<ssize_t>(sizeof running));
    // Fails if ThisWriter handed the child values remembered from before the fork.
    EXPECT_EQ(running.pid, static_cast<std::uint32_t>(child));
    EXPECT_EQ(running.tag, self.tag);
    EXPECT_FALSE(WriterIsGone(running));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The same record that counted as living above: only the end of the process has changed the
    // answer.
    EXPECT_TRUE(WriterIsGone(running));
    ::close(ready[0]);
    ::close(ready[1]);
}

// --- the sweep ------------------------------------------------------------------------------

TEST(TemporarySweep, RemovesOnlyDeadWritersTemporariesOfTheTarget) {
    TempDir dir;
    const TemporaryWriter self = ThisWriter();
    TemporaryWriter dead = self;
    dead.pid = DeadPid();
    TemporaryWriter reused = self;
    reused.start += 7;
    TemporaryWriter elsewhere = dead;
    elsewhere.tag ^= 0x80000000u;
    // Both names are 238 bytes and differ behind the part that is kept, so their temporaries can
    // be told apart only by the hash in the stem.
    const std::string long_name = std::string(230, 'L') + "-1.0.exe";
    const std::string long_other = std::string(230, 'L') + "-2.0.exe";

    struct Case {
        std::string file;
        bool removed;
    };
    // The number given to each name keeps the files distinct, and two leftovers of one dead writer
    // must both go. "setup.ex" guards against matching a target by the beginning of its name.
    const std::vector<Case> cases = {
        {TemporaryName("setup.exe", dead, 1, 255), true},
        {TemporaryName("setup.exe", dead, 2, 255), true},
        {TemporaryName("setup.exe", reused, 3, 255), true},
        {TemporaryName(long_name, dead, 4, 255), true},
        {TemporaryName("setup.exe", self, 5, 255), false},       // this run's own
        {TemporaryName("setup.exe", elsewhere, 6, 255), false},  // another machine's
        {TemporaryName("other.exe", dead, 7, 255), false},       // another target's
        {TemporaryName("setup.ex", dead, 8, 255), false},
        {TemporaryName(long_other, dead, 9, 255), false},
        {".setup.exe.pondrel-0123456789abcdef", false},  // not one of ours by its form
        {"setup.exe", false},
        {".setup.exe", false},
    };
    for (const Case& c : cases) Touch(dir.Path(c.file));
    // Of a dead writer and of the target's name, but not a regular file of this user.
    const std::string folder = TemporaryName("setup.exe", dead, 10, 255);
    fs::create_directory(dir.Path(folder));
    const std::string link = TemporaryName("setup.exe", dead, 11, 255);
    // The link leads to a file that exists, so it is not spared merely for being broken.
    fs::create_symlink("setup.exe", dir.Path(link));
    const std::string foreign = TemporaryName("setup.exe", dead, 12, 255);
    Touch(dir.Path(foreign));
    // Only root can give a file away. Otherwise the file still belongs to this user and the check
    // at the end is skipped.
    const bool chowned = ::geteuid() == 0 && ::chown(dir.Path(foreign).c_str(), 4242, 4242) == 0;

    TemporarySweep sweep;
    sweep.Clean(dir.Path("setup.exe"));
    // Both targets are in one folder, so a sweep that passed over a folder it had already been
    // through would leave the long name's temporary.
    sweep.Clean(dir.Path(long_name));
    for (const Case& c : cases) EXPECT_EQ(fs::exists(dir.Path(c.file)), !c.removed) << c.file;
    EXPECT_TRUE(fs::is_directory(dir.Path(folder)));
    // symlink_status looks at the link itself; plain status would follow it to setup.exe.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.Path(link))));
    if (chowned) {
        EXPECT_TRUE(fs::exists(dir.Path(foreign))) << "another user's";
    }
}

TEST(TemporarySweep, AnOutputFileSweepsBeforeItWrites) {
    TempDir dir;
    TemporaryWriter dead = ThisWriter();
    dead.pid = DeadPid();
    const std::string left = TemporaryName("data.bin", dead, 1, 255);
    Touch(dir.Path(left));
    OutputFile out(dir.Path("data.bin"));
    // Checked before any Write or Commit, so the constructor must have done the sweep.
    EXPECT_FALSE(fs::exists(dir.Path(left)));
    out.Commit();
}

}  // namespace
}  // namespace pondrel
