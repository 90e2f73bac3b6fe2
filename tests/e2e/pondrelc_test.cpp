// End-to-end tests of pondrelc: the real binary on real files in temporary folders.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "compress/stream.h"
#include "expect.h"
#include "inputs.h"
#include "process.h"
#include "tests/support/platform.h"

namespace pondrel::e2e {
namespace {

const std::string kPondrelc = PONDRELC_PATH;

RunResult Pondrelc(const std::vector<std::string>& args) {
    return Run(kPondrelc, args);
}

// --- inputs ---------------------------------------------------------------------------------

Bytes Sequence(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('a' + i % 26);
    return b;
}

// Begins like a coded block: a stored copy would be taken for one, so it must be coded.
Bytes SignatureStart(std::size_t n) {
    Bytes b = {0x53, 0x50, 0x49, 0x53, 0x1A, 'L', 'H', '5'};
    // n must be at least 8, because the subtraction is unsigned; for n = 21 the eight fixed bytes
    // are followed by 13 letters.
    Bytes rest = Sequence(n - b.size());
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

bool IsCoded(const Bytes& block) {
    // The size is tested first so that a block shorter than a header is not read past its end by
    // the comparisons that follow.
    return block.size() >= static_cast<std::size_t>(kBlockHeaderSize) &&
           std::equal(std::begin(kBlockSignature), std::end(kBlockSignature), block.begin()) &&
           block[5] == 'L' && block[6] == 'H' && block[7] == '5';
}

// --- checks ---------------------------------------------------------------------------------

void ExpectSuccess(const RunResult& r) {
    EXPECT_EQ(r.status, 0) << "stderr: " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");  // no progress bar: stderr is not a terminal here
}

// --- round trips ----------------------------------------------------------------------------

struct InputCase {
    const char* name;
    // A function rather than ready bytes, so that the megabytes are built only in the test that
    // needs them and not when the program starts.
    std::function<Bytes()> make;
};

// googletest finds this by argument-dependent lookup and prints the case's name; otherwise it
// would fall back to dumping the struct's raw bytes.
void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

// Each name becomes part of a test name, so it has to be unique and may hold just letters, digits
// and underscores.
const InputCase kInputs[] = {
    {"empty", [] { return Bytes{}; }},
    {"one_byte", [] { return Bytes{0x41}; }},
    {"twenty_bytes", [] { return Sequence(20); }},
    {"twenty_one_bytes", [] { return Sequence(21); }},
    {"signature_21_bytes", [] { return SignatureStart(21); }},
    {"signature_start", [] { return SignatureStart(5000); }},
    {"text", [] { return Text(300'000, 1); }},
    {"random", [] { return Random(100'000, 2); }},
    {"zeros", [] { return Bytes(1 << 20, 0); }},
    {"mixed_few_mb",
     [] {
         return Concat(
             {Text(1'500'000, 3), Random(700'000, 4), Bytes(300'000, 0x20), Text(1'000'000, 5)});
     }},
};

// Empty fixture that carries the parameter: ten inputs and two TEST_P bodies make twenty tests.
class RoundTrip : public testing::TestWithParam<InputCase> {};

// Compares the program's file with what LibraryBlock gives for the same input, so a wrong byte, a
// missing end or a leftover tail of the old OUT all fail here.
TEST_P(RoundTrip, CompressWritesTheLibraryBlock) {
    TempDir dir;
    const Bytes input = GetParam().make();
    WriteFile(dir / "in", input);
    // A longer OUT must be replaced as a whole, not overwritten in place.
    WriteFile(dir / "out.blk", Random(input.size() + 70'000, 9));
    ExpectSuccess(Pondrelc({"compress", dir / "in", dir / "out.blk"}));
    EXPECT_EQ(ReadFile(dir / "out.blk"), LibraryBlock(input));
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"in", "out.blk"}));
}

TEST_P(RoundTrip, ExpandGivesBackTheInput) {
    TempDir dir;
    const Bytes input = GetParam().make();
    WriteFile(dir / "in", input);
    ExpectSuccess(Pondrelc({"compress", dir / "in", dir / "in.blk"}));
    ExpectSuccess(Pondrelc({"expand", dir / "in.blk", dir / "back"}));
    EXPECT_EQ(ReadFile(dir / "back"), input);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"back", "in", "in.blk"}));
}

INSTANTIATE_TEST_SUITE_P(Inputs, RoundTrip, testing::ValuesIn(kInputs),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Compress, InPlaceReadsTheWholeInputFirst) {
    TempDir dir;
    const Bytes input = Text(200'000, 7);
    WriteFile(dir / "file", input);
    // IN and OUT are the same path. Had OUT been emptied before IN was read to its end, the block
    // would describe a shorter input and the comparison below would fail.
    ExpectSuccess(Pondrelc({"compress", dir / "file", dir / "file"}));
    EXPECT_EQ(ReadFile(dir / "file"), LibraryBlock(input));
    EXPECT_EQ(dir.List(), std::vector<std::string>{"file"});
}

TEST(Compress, OutputNamedRelativeToTheCurrentFolder) {
    TempDir dir;
    const Bytes input = Text(50'000, 8);
    WriteFile(dir / "in", input);
    // A bare OUT name has no folder part: the temporary goes into the current folder.
    const auto cwd = std::filesystem::current_path();
    // The child inherits the test process's current folder, so the folder is changed around the
    // run and put back before the checks and before dir goes out of scope.
    std::filesystem::current_path(dir.Path());
    RunResult r = Pondrelc({"compress", "in", "out"});
    std::filesystem::current_path(cwd);
    ExpectSuccess(r);
    EXPECT_EQ(ReadFile(dir / "out"), LibraryBlock(input));
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"in", "out"}));
}

// --- the command line -----------------------------------------------------------------------

TEST(CommandLine, HelpAndVersion) {
    RunResult version = Pondrelc({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("pondrelc ") + PONDREL_VERSION + "\n");
    EXPECT_EQ(version.err, "");

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"compress", "--help"}, {"expand", "-h"}}) {
        RunResult help = Pondrelc(args);
        EXPECT_EQ(help.status, 0) << args[0];
        EXPECT_NE(help.out.find("Usage"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
    }
    EXPECT_NE(Pondrelc({"--help"}).out.find("expand"), std::string::npos);
    EXPECT_NE(Pondrelc({"compress", "--help"}).out.find("OUT"), std::string::npos);
}

TEST(CommandLine, BadCommandLinesExitWithTwo) {
    TempDir dir;
    WriteFile(dir / "in", Sequence(100));
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"--bogus"},
        {"compress"},
        {"compress", dir / "in"},
        {"compress", dir / "in", dir / "out", dir / "extra"},
        {"expand", "--bogus", dir / "in", dir / "out"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        ExpectFailure(Pondrelc(args), 2, {});
    }
    // Checked once after all seven runs: a run that had got as far as creating out or extra would
    // show up here.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"in"});
}

// --- failures while reading or writing ------------------------------------------------------

TEST(Files, MissingInputExitsWithThreeAndKeepsOut) {
    for (const char* command : {"compress", "expand"}) {
        SCOPED_TRACE(command);
        TempDir dir;
        const Bytes old = Sequence(1000);
        WriteFile(dir / "out", old);
        ExpectFailure(Pondrelc({command, dir / "missing", dir / "out"}), 3,
                      {dir / "missing", "cannot open"});
        // A failure to open the input must come before OUT is touched, so the old contents have to
        // survive byte for byte.
        EXPECT_EQ(ReadFile(dir / "out"), old);
        EXPECT_EQ(dir.List(), std::vector<std::string>{"out"});
    }
}

TEST(Files, UnwritableOutputExitsWithThreeAndNamesOut) {
    TempDir dir;
    WriteFile(dir / "in", Text(10'000, 11));
    WriteFile(dir / "plain", Sequence(10));
    std::filesystem::create_directory(dir / "folder");
    const std::vector<std::string> outs = {
        dir / "no-such-folder/out",  // the folder is missing
        dir / "plain/out",           // the "folder" is a file
        dir / "folder",              // OUT is a folder
    };
    for (const auto& out : outs) {
        SCOPED_TRACE(out);
        RunResult r = Pondrelc({"compress", dir / "in", out});
        // The same good input is used each time, so status 3 can come from the output side alone,
        // and the message must show OUT as it was given.
        ExpectFailure(r, 3, {out});
        EXPECT_EQ(r.err.find(".pondrelc-"), std::string::npos) << "names the temporary: " << r.err;
    }
    // Nothing left behind, the folder still a folder.
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"folder", "in", "plain"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
}

TEST(Files, ExpandIntoMissingFolderExitsWithThree) {
    TempDir dir;
    WriteFile(dir / "in.blk", LibraryBlock(Text(10'000, 12)));
    ExpectFailure(Pondrelc({"expand", dir / "in.blk", dir / "none/out"}), 3, {dir / "none/out"});
}

TEST(Files, SourceTooLargeIsRefusedBeforeWriting) {
    TempDir dir;
    // A sparse file of 2 GiB: one byte more than a block can describe.
    {
        std::filesystem::path big = dir / "big";
        WriteFile(big.string(), {});
        // The shift is done in uintmax_t because 1 << 31 does not fit a 32-bit int; the result is
        // 2,147,483,648, one above the largest signed 32-bit value.
        std::filesystem::resize_file(big, std::uintmax_t{1} << 31);
    }
    // A refused size gives status 1, as a damaged block does, while files that cannot be opened or
    // written give 3.
    ExpectFailure(Pondrelc({"compress", dir / "big", dir / "out"}), 1, {dir / "big", "too large"});
    EXPECT_EQ(dir.List(), std::vector<std::string>{"big"});
}

// --- damaged blocks -------------------------------------------------------------------------

Bytes Truncated(Bytes b, std::size_t keep) {
    // resize would pad a short block with zeros; the min keeps this a pure cut.
    b.resize(std::min(keep, b.size()));
    return b;
}

Bytes Flipped(Bytes b, std::size_t at, std::uint8_t mask = 0xFF) {
    // at throws if the offset lies outside the block, and XOR with a nonzero mask is certain to
    // change the byte: 0x35 becomes 0xCA with 0xFF, and 0x34 with 0x01.
    b.at(at) ^= mask;
    return b;
}

struct DamageCase {
    const char* name;
    std::function<Bytes(const Bytes&)> damage;
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

// The cuts come first, then single-byte flips. Offsets taken from b.size() move with the block,
// while 10, 11 and 13 are tied to the block format.
const DamageCase kDamage[] = {
    {"header_only", [](const Bytes& b) { return Truncated(b, kBlockHeaderSize); }},
    {"cut_in_half", [](const Bytes& b) { return Truncated(b, b.size() / 2); }},
    {"last_byte_missing", [](const Bytes& b) { return Truncated(b, b.size() - 1); }},
    {"checksum_flipped", [](const Bytes& b) { return Flipped(b, 13, 0x01); }},
    {"size_grown", [](const Bytes& b) { return Flipped(b, 10, 0x01); }},
    {"size_negative", [](const Bytes& b) { return Flipped(b, 11, 0x80); }},
    {"bit_stream_flipped", [](const Bytes& b) { return Flipped(b, b.size() / 2); }},
};

class DamagedBlock : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedBlock, ExpandRefusesItAndKeepsOut) {
    const Bytes block = LibraryBlock(Text(60'000, 13));
    // Stops the test if the block was merely stored, since the damage is meant for coded data.
    ASSERT_TRUE(IsCoded(block)) << "the encoder stored a compressible text";
    TempDir dir;
    WriteFile(dir / "in.blk", GetParam().damage(block));
    const Bytes old = Sequence(777);
    WriteFile(dir / "out", old);
    ExpectFailure(Pondrelc({"expand", dir / "in.blk", dir / "out"}), 1,
                  {dir / "in.blk", "at block offset"});
    // The damage may come to light only near the end of decoding, as with last_byte_missing, so
    // expand must leave OUT alone until the whole block has passed.
    EXPECT_EQ(ReadFile(dir / "out"), old);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"in.blk", "out"}));
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedBlock, testing::ValuesIn(kDamage),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- progress -------------------------------------------------------------------------------

// The percentages of the bar's redraws, in order, from what the terminal received.
std::vector<int> Redraws(const std::string& screen) {
    std::vector<int> shown;
    for (std::size_t pos = screen.find('%'); pos != std::string::npos;
         pos = screen.find('%', pos + 1)) {
        std::size_t start = pos;
        // Walks back over the digits before the percent sign. The cast matters because isdigit is
        // undefined for negative char values.
        while (start > 0 && (std::isdigit(static_cast<unsigned char>(screen[start - 1])) != 0))
            --start;
        // A percent sign with no digits in front is skipped, as stoi would throw on an empty
        // string. From " 7% 12%" the result is 7, 12.
        if (start < pos) shown.push_back(std::stoi(screen.substr(start, pos - start)));
    }
    return shown;
}

TEST(Progress, BarOnATerminalRedrawsOnlyOnChangeAndEndsTheLine) {
    if (test::kWindows) GTEST_SKIP() << test::kNoTerminals;
    TempDir dir;
    const Bytes input = Text(3'000'000, 14);
    WriteFile(dir / "in", input);
    // The order counts: expand reads the in.blk that the compress pass has just written.
    for (const char* command : {"compress", "expand"}) {
        SCOPED_TRACE(command);
        const std::string in = std::string(command) == "compress" ? dir / "in" : dir / "in.blk";
        const std::string out = std::string(command) == "compress" ? dir / "in.blk" : dir / "back";
        RunResult r = RunWithTerminalStderr(kPondrelc, {command, in, out});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<int> shown = Redraws(r.err);
        // An ASSERT, because back() on an empty vector or string is undefined; with a number
        // found, r.err is not empty either.
        ASSERT_FALSE(shown.empty()) << r.err;
        EXPECT_EQ(shown.back(), 100);
        EXPECT_GT(shown.size(), 2u) << r.err;  // it moves while the run goes on
        for (std::size_t i = 1; i < shown.size(); ++i)
            EXPECT_NE(shown[i], shown[i - 1]) << "redrawn without a change at draw " << i;
        // One line break in total, and it comes last, so the redraws all stayed on the same line.
        // A carriage return that the terminal adds before it does not disturb either check.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
    }
    EXPECT_EQ(ReadFile(dir / "back"), input);
}

}  // namespace
}  // namespace pondrel::e2e
