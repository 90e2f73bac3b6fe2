// The LH5 encoder on several threads against the encoder of one thread: the same bytes, whatever
// the seams do. The plans here are tiny (segments of 16 KB, the smallest warm-up) so that sources
// of a few hundred KB have many seams.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compress/expand.h"
#include "lh5_harness.h"

namespace pondrel::testing {
namespace {

constexpr std::int64_t kFirstSlide = 7936;

ParallelPlan TinyPlan(std::int64_t segment = 16384, std::int64_t warmup = 8192,
                      std::int64_t checkpoint = 2048) {
    ParallelPlan plan;
    plan.Segment = segment;
    plan.Warmup = warmup;
    plan.Checkpoint = checkpoint;
    plan.Threshold = 0;
    return plan;
}

// The raw LH5 stream of the parallel encoder, and what it did at its seams.
Bytes CodeParallel(const Bytes& source, unsigned threads, const ParallelPlan& plan,
                   ParallelStats* stats = nullptr) {
    TCompThreadSafety state;
    state.Threads = threads;
    state.Plan = plan;
    MemoryStream src(source), dst;
    ScopedRun run(state, src, dst, static_cast<std::int32_t>(source.size()),
                  std::numeric_limits<std::int32_t>::max());
    CompressLH5(state);
    run.FlushTail();
    if (stats) *stats = state.Stats;
    return dst.Bytes();
}

Bytes Text(std::size_t n, std::uint32_t seed) {
    static const char* const words[] = {"setup ",  "file ",    "installer ", "the ", "of ",
                                        "block ",  "window\n", "match ",     "a ",   "code ",
                                        "folder ", "entry ",   "shortcut ",  "run ", "ask, "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % std::size(words)];
        b.insert(b.end(), w, w + std::char_traits<char>::length(w));
        if (rng() % 7 == 0) b.push_back(static_cast<std::uint8_t>('0' + rng() % 10));
    }
    b.resize(n);
    return b;
}

// Fixed-size records: a counter, small integers, a skewed opcode, padding.
Bytes Binary(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    for (std::uint32_t i = 0; b.size() < n; ++i) {
        b.push_back(static_cast<std::uint8_t>(i));
        b.push_back(static_cast<std::uint8_t>(i >> 8));
        b.push_back(static_cast<std::uint8_t>(rng() % 5));
        b.push_back(static_cast<std::uint8_t>(rng() % 3 == 0 ? 0x8b : rng() % 64));
        b.insert(b.end(), rng() % 4, 0);
    }
    b.resize(n);
    return b;
}

Bytes Periodic(std::size_t n, std::size_t period, std::uint32_t seed) {
    const Bytes unit = RandomBytes(period, seed);
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = unit[i % period];
    return b;
}

// Stretches of several kinds one after another, so that some seams fall in each.
Bytes Mixed(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    for (int part = 0; b.size() < n; ++part) {
        const std::size_t len = 3000 + rng() % 40000;
        Bytes piece;
        switch (part % 5) {
            case 0:
                piece = Text(len, seed + part);
                break;
            case 1:
                piece = Bytes(len, static_cast<std::uint8_t>(part));
                break;
            case 2:
                piece = RandomBytes(len, seed + part);
                break;
            case 3:
                piece = Periodic(len, 1 + rng() % 300, seed + part);
                break;
            default:
                piece = Binary(len, seed + part);
                break;
        }
        b.insert(b.end(), piece.begin(), piece.end());
    }
    b.resize(n);
    return b;
}

struct Input {
    const char* name;
    Bytes bytes;
};

std::vector<Input> Inputs() {
    return {
        {"text", Text(300000, 1)},
        {"binary", Binary(300000, 2)},
        {"random", RandomBytes(200000, 3)},
        {"zeros", Bytes(250000, 0)},
        {"periodic 4000", Periodic(300000, 4000, 4)},
        {"periodic 7", Periodic(200000, 7, 5)},
        {"mixed", Mixed(400000, 6)},
    };
}

TEST(ParallelEncoder, SameBytesAsOneThread) {
    struct Run {
        const char* name;
        unsigned threads;
        ParallelPlan plan;
    };
    ParallelPlan all_forced = TinyPlan();
    all_forced.ForcedMismatches = std::numeric_limits<int>::max();
    ParallelPlan first_forced = TinyPlan();
    first_forced.ForcedMismatches = 1;
    ParallelPlan two_comparisons = TinyPlan(32768, 8192, 1024);
    two_comparisons.Checkpoints = 2;
    const Run runs[] = {
        {"2 threads", 2, TinyPlan()},
        {"3 threads", 3, TinyPlan()},
        {"8 threads", 8, TinyPlan()},
        {"long warm-up", 4, TinyPlan(32768, 24576, 8192)},
        {"checkpoint past the segment", 4, TinyPlan(16384, 8192, 100000)},
        {"every comparison a mismatch", 4, all_forced},
        {"the first comparison a mismatch", 4, first_forced},
        {"two comparisons a segment", 4, two_comparisons},
    };
    int joined = 0, taken_over = 0;
    for (const Input& input : Inputs()) {
        SCOPED_TRACE(input.name);
        const Bytes expected = CodeRaw(input.bytes);
        for (const Run& run : runs) {
            SCOPED_TRACE(run.name);
            ParallelStats stats;
            const Bytes got = CodeParallel(input.bytes, run.threads, run.plan, &stats);
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
            EXPECT_GT(stats.Segments, 5);
            EXPECT_EQ(stats.Joined + stats.TakenOver + stats.Continued, stats.Segments - 1);
            if (run.plan.ForcedMismatches == std::numeric_limits<int>::max()) {
                EXPECT_EQ(stats.Joined, 0);
            }
            joined += stats.Joined;
            taken_over += stats.TakenOver;
        }
    }
    // Both kinds of seam were met: finders that agreed, and finders that never did.
    EXPECT_GT(joined, 0);
    EXPECT_GT(taken_over, 0);
}

TEST(ParallelEncoder, SeamsThatNeverAgreeStillGiveTheSameBytes) {
    // A period near the dictionary size keeps the recorded positions apart at every seam.
    const Bytes source = Periodic(300000, 8000, 11);
    ParallelStats stats;
    EXPECT_TRUE(CodeParallel(source, 4, TinyPlan(), &stats) == CodeRaw(source));
    // No seam joins; whether the predecessor took a seam over or found its segment not yet
    // started (and simply went on) depends on how the threads ran.
    EXPECT_EQ(stats.Joined, 0);
    EXPECT_EQ(stats.TakenOver + stats.Continued, stats.Segments - 1);
    EXPECT_GT(stats.Segments, 1);
}

TEST(ParallelEncoder, SegmentsOfSeveralResultChunks) {
    // The results are kept and given back in chunks of 65536 positions: segments of several
    // chunks, with the hand-over from the predecessor's results to the cold finder's inside a
    // chunk or at a chunk's end, and predecessors that record the whole segment.
    const Bytes source = Mixed(1700000, 41);
    const Bytes expected = CodeRaw(source);
    struct Run {
        const char* name;
        std::int64_t checkpoint;
        int forced;
    };
    const Run runs[] = {
        {"agreeing where they can", 40960, 0},
        {"no agreement before 81920, inside the second chunk", 40960, 2},
        {"no agreement before 65536, the second chunk's start", 32768, 2},
        {"every comparison a mismatch", 40960, std::numeric_limits<int>::max()},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        ParallelPlan plan = TinyPlan(196608, 8192, run.checkpoint);
        plan.ForcedMismatches = run.forced;
        for (unsigned threads : {2u, 4u}) {
            SCOPED_TRACE(threads);
            ParallelStats stats;
            EXPECT_TRUE(CodeParallel(source, threads, plan, &stats) == expected);
            EXPECT_GT(stats.Segments, 5);
            if (run.forced == std::numeric_limits<int>::max()) {
                EXPECT_EQ(stats.Joined, 0);
            }
        }
    }
}

TEST(ParallelEncoder, SizesAroundSegmentEnds) {
    // Seams and the recorded part's end at every offset near a segment end; text and runs of
    // zeros put short and 256-byte matches across them.
    const ParallelPlan plan = TinyPlan();
    const std::int64_t deltas[] = {-600, -513, -512, -511, -300, -257, -256, -255, -1,
                                   0,    1,    255,  256,  257,  511,  512,  513,  700};
    Bytes base = Mixed(kFirstSlide + 3 * plan.Segment + 2000, 21);
    for (std::size_t i = 0; i < base.size(); i += 9000)
        std::fill(base.begin() + static_cast<std::ptrdiff_t>(i),
                  base.begin() + static_cast<std::ptrdiff_t>(std::min(base.size(), i + 700)), 0);
    for (int k = 1; k <= 3; ++k) {
        for (std::int64_t d : deltas) {
            const std::int64_t size = kFirstSlide + k * plan.Segment + 512 + d;
            if (size <= 0 || size > static_cast<std::int64_t>(base.size())) continue;
            SCOPED_TRACE("size " + std::to_string(size));
            const Bytes source(base.begin(), base.begin() + size);
            for (unsigned threads : {2u, 5u}) {
                EXPECT_TRUE(CodeParallel(source, threads, plan) == CodeRaw(source));
            }
        }
    }
}

// A source that reports more bytes than it holds, as a file cut short while it is read.
class ShortSource final : public Stream {
  public:
    ShortSource(const Bytes& bytes, std::int64_t missing) : inner_(bytes), missing_(missing) {}
    std::size_t Read(void* buf, std::size_t n) override { return inner_.Read(buf, n); }
    void Write(const void*, std::size_t) override { FAIL() << "a source is not written"; }
    void Seek(std::int64_t pos) override { inner_.Seek(pos); }
    std::int64_t Position() const override { return inner_.Position(); }
    std::int64_t Size() const override { return inner_.Size() + missing_; }
    std::string Name() const override { return "short source"; }

  private:
    MemoryStream inner_;
    std::int64_t missing_;
};

TEST(ParallelEncoder, ASourceCutShortFailsAsOnOneThread) {
    const Bytes source = Text(200000, 9);
    for (const std::int64_t missing : {1, 70000}) {
        SCOPED_TRACE("missing " + std::to_string(missing));
        std::string messages[2];
        for (int many = 0; many < 2; ++many) {
            TCompThreadSafety state;
            state.Threads = many ? 4 : 1;
            state.Plan = TinyPlan();
            ShortSource src(source, missing);
            MemoryStream dst;
            ScopedRun run(state, src, dst, static_cast<std::int32_t>(src.Size()),
                          std::numeric_limits<std::int32_t>::max());
            try {
                CompressLH5(state);
                ADD_FAILURE() << "no failure";
            } catch (const StreamError& e) {
                messages[many] = e.what();
            }
        }
        EXPECT_NE(messages[0], "");
        EXPECT_EQ(messages[1], messages[0]);
    }
}

TEST(ParallelEncoder, TheComponentDecodesBack) {
    // Through TCompress: the header, the checksum and the decoder's view of the block.
    const Bytes source = Mixed(9 << 20, 31);
    MemoryStream one_in(source), one_out, many_in(source), many_out;
    TCompress one, many;
    many.Threads = 4;
    one.CompressStream(one_out, one_in, kMethodLH5);
    many.CompressStream(many_out, many_in, kMethodLH5);
    ASSERT_TRUE(many_out.Bytes() == one_out.Bytes());
    const Bytes& block = many_out.Bytes();
    EXPECT_TRUE(ExpandBlock(block.data(), block.size(), source.size()) == source);
}

}  // namespace
}  // namespace pondrel::testing
