// The block container: coding or storing, the header, the output allowance and the fallback, the
// progress calls and the read/write pattern.

#include <gtest/gtest.h>

#include <cstring>

#include "compress/compress.h"
#include "lh5_harness.h"

namespace pondrel::testing {
namespace {

std::uint32_t LE32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

struct Result {
    Bytes block;
    std::vector<int> progress;
};

Result Compress(const Bytes& source, const Bytes& prefix = {}) {
    MemoryStream src(source), dst(prefix);
    dst.Seek(static_cast<std::int64_t>(prefix.size()));
    TCompress c;
    Result r;
    c.OnShowProgress = [&r](std::int32_t& p) { r.progress.push_back(p); };
    c.CompressStream(dst, src, kMethodLH5);
    EXPECT_EQ(c.HeaderSize, 0);
    EXPECT_EQ(dst.Position(), dst.Size());
    r.block.assign(dst.Bytes().begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                   dst.Bytes().end());
    return r;
}

bool IsCoded(const Bytes& block) {
    return block.size() >= 21 && std::memcmp(block.data(), "SPIS\x1aLH5", 8) == 0;
}

Bytes Text(std::size_t n) {
    Bytes b;
    const std::string line =
        "INPUT=c:\\work\\demo.exe\r\nOUTPUT=c:\\program files\\demo\\demo.exe\r\n";
    while (b.size() < n) b.insert(b.end(), line.begin(), line.end());
    b.resize(n);
    return b;
}

TEST(Container, SmallSourcesAreStored) {
    for (std::size_t n : {0, 1, 2, 20, 21}) {
        Bytes source(n, 'a');
        Result r = Compress(source);
        EXPECT_EQ(r.block, source) << n;  // 21 bytes: the allowance is 0, the first byte fails
    }
    EXPECT_EQ(Compress({}).progress, (std::vector<int>{0, 100}));
}

TEST(Container, CodedBlockHeader) {
    Bytes source = Text(5000);
    Result r = Compress(source);
    ASSERT_TRUE(IsCoded(r.block));
    EXPECT_EQ(LE32(r.block, 8), source.size());
    EXPECT_EQ(r.block[12], 0);
    EXPECT_EQ(LE32(r.block, 13), Sum(source));
    EXPECT_EQ(LE32(r.block, 17), 0u);
    EXPECT_LT(r.block.size(), source.size());
    Bytes data(r.block.begin() + 21, r.block.end());
    EXPECT_EQ(data, CodeRaw(source));
}

TEST(Container, ChecksumWrapsModulo32Bits) {
    Bytes source(17000000, 0xFF);  // 17e6 * 255 > 2^32
    Result r = Compress(source);
    ASSERT_TRUE(IsCoded(r.block));
    EXPECT_EQ(LE32(r.block, 13), static_cast<std::uint32_t>(17000000ull * 255));
}

TEST(Container, FallbackOverwritesTheAttempt) {
    Bytes source = RandomBytes(30000, 1);
    const Bytes prefix = ToBytes("previous block");
    Result r = Compress(source, prefix);
    EXPECT_EQ(r.block, source);
}

// Coded output of exactly size - 21 bytes is kept; one byte more and the source is stored.
TEST(Container, AllowanceEdge) {
    // Random bytes followed by a run: the coded size grows slowly with the run length, so some
    // run length lands exactly on the edge.
    const Bytes head = RandomBytes(300, 9);
    bool keptAtEdge = false, storedPastEdge = false;
    for (std::size_t run = 0; run < 400 && !(keptAtEdge && storedPastEdge); ++run) {
        Bytes source = head;
        source.insert(source.end(), run, 'z');
        const std::size_t coded = CodeRaw(source).size();
        if (coded == source.size() - 21) {
            Result r = Compress(source);
            EXPECT_TRUE(IsCoded(r.block));
            EXPECT_EQ(r.block.size(), source.size());
            keptAtEdge = true;
        } else if (coded == source.size() - 20) {
            EXPECT_EQ(Compress(source).block, source);
            storedPastEdge = true;
        }
    }
    EXPECT_TRUE(keptAtEdge);
    EXPECT_TRUE(storedPastEdge);
}

TEST(Container, SignatureSourceIsAlwaysCoded) {
    // Stored, it would read as a coded block; so it is coded although that makes it longer.
    Bytes source = RandomBytes(30000, 2);
    std::memcpy(source.data(), "SPIS\x1a", 5);
    Result r = Compress(source);
    ASSERT_TRUE(IsCoded(r.block));
    EXPECT_GT(r.block.size(), source.size());
    EXPECT_EQ(Bytes(r.block.begin() + 21, r.block.end()), CodeRaw(source));
    // Below 21 bytes a source is stored whatever it holds; four signature bytes are not enough.
    Bytes tiny(source.begin(), source.begin() + 20);
    EXPECT_EQ(Compress(tiny).block, tiny);
    Bytes almost = RandomBytes(30000, 3);
    std::memcpy(almost.data(), "SPIS\x1b", 5);
    EXPECT_EQ(Compress(almost).block, almost);
}

TEST(Container, ProgressSequences) {
    EXPECT_EQ(Compress(Text(20000)).progress, (std::vector<int>{0, 40, 81, 100, 100}));
    std::vector<int> big = Compress(Text(150000)).progress;
    ASSERT_GE(big.size(), 2u);
    EXPECT_EQ(big[1], 5);  // 8192 div 1500
    EXPECT_EQ(big.back(), 100);

    // A source that does not code: the abandoned attempt's calls, then the storing run's.
    Result r = Compress(RandomBytes(20000, 4));
    std::vector<int> expected{0, 40, 81, 100};  // the attempt reads all; its output fails late
    expected.insert(expected.end(), {0, 40, 81, 100, 100});
    EXPECT_EQ(r.progress, expected);
}

// A stream that records the size of every read and write.
class RecordingStream : public Stream {
  public:
    explicit RecordingStream(Bytes b = {}) : inner_(std::move(b)) {}
    std::size_t Read(void* buf, std::size_t n) override {
        reads.push_back(n);
        return inner_.Read(buf, n);
    }
    void Write(const void* buf, std::size_t n) override {
        writes.push_back(n);
        inner_.Write(buf, n);
    }
    void Seek(std::int64_t pos) override { inner_.Seek(pos); }
    std::int64_t Position() const override { return inner_.Position(); }
    std::int64_t Size() const override { return inner_.Size(); }
    std::vector<std::size_t> reads, writes;
    MemoryStream inner_;
};

TEST(Container, ReadsAndWritesIn8192ByteChunks) {
    RecordingStream src(Text(100000)), dst;
    TCompress c;
    c.CompressStream(dst, src, kMethodLH5);
    for (std::size_t i = 0; i < src.reads.size(); ++i)
        EXPECT_EQ(src.reads[i], i + 1 < src.reads.size() ? 8192u : 100000u % 8192u);
    ASSERT_GE(dst.writes.size(), 3u);
    EXPECT_EQ(dst.writes.front(), 21u);
    EXPECT_EQ(dst.writes.back(), 21u);
    for (std::size_t i = 1; i + 2 < dst.writes.size(); ++i) EXPECT_EQ(dst.writes[i], 8192u);
}

// A source that claims more bytes than it has, or a larger size than a block can carry.
class LyingStream : public Stream {
  public:
    LyingStream(Bytes b, std::int64_t size) : inner_(std::move(b)), size_(size) {}
    std::size_t Read(void* buf, std::size_t n) override { return inner_.Read(buf, n); }
    void Write(const void*, std::size_t) override {}
    void Seek(std::int64_t pos) override { inner_.Seek(pos); }
    std::int64_t Position() const override { return inner_.Position(); }
    std::int64_t Size() const override { return size_; }

  private:
    MemoryStream inner_;
    std::int64_t size_;
};

TEST(Container, RefusesSourcesItCannotDescribe) {
    TCompress c;
    MemoryStream dst;
    LyingStream huge(Text(100), std::int64_t{1} << 31);
    EXPECT_THROW(c.CompressStream(dst, huge, kMethodLH5), ESourceTooLarge);
    EXPECT_EQ(dst.Size(), 0);  // nothing written

    LyingStream shrunk(Text(10000), 20000);
    EXPECT_THROW(c.CompressStream(dst, shrunk, kMethodLH5), StreamError);
    EXPECT_EQ(c.HeaderSize, 0);
}

// A destination that fails after n bytes, like a full disk.
class FailingStream : public Stream {
  public:
    explicit FailingStream(std::size_t limit) : limit_(limit) {}
    std::size_t Read(void* buf, std::size_t n) override { return inner_.Read(buf, n); }
    void Write(const void* buf, std::size_t n) override {
        if (static_cast<std::size_t>(inner_.Position()) + n > limit_)
            throw StreamError("disk full");
        inner_.Write(buf, n);
    }
    void Seek(std::int64_t pos) override { inner_.Seek(pos); }
    std::int64_t Position() const override { return inner_.Position(); }
    std::int64_t Size() const override { return inner_.Size(); }

  private:
    std::size_t limit_;
    MemoryStream inner_;
};

TEST(Container, WriteErrorsPassToTheCaller) {
    Bytes source = RandomBytes(200000, 6);
    for (auto& b : source) b = static_cast<std::uint8_t>('a' + b % 16);  // codes to about half
    for (std::size_t limit : {0, 21, 8192, 20000}) {
        MemoryStream src(source);
        FailingStream dst(limit);
        TCompress c;
        EXPECT_THROW(c.CompressStream(dst, src, kMethodLH5), StreamError) << limit;
        EXPECT_EQ(c.HeaderSize, 0);
    }
}

TEST(Container, StopAtTheOpeningCallReadsNothing) {
    RecordingStream src(Text(5000)), dst;
    TCompress c;
    c.OnShowProgress = [](std::int32_t& p) { p = -1; };
    c.CompressStream(dst, src, kMethodStore);
    EXPECT_TRUE(src.reads.empty());
    EXPECT_EQ(dst.Size(), 0);
}

TEST(Container, PercentOf) {
    EXPECT_EQ(PercentOf(8192, 20000), 40);
    EXPECT_EQ(PercentOf(16384, 20000), 81);
    EXPECT_EQ(PercentOf(8192, 150000), 5);
    EXPECT_EQ(PercentOf(100000, 100000), 100);
    EXPECT_EQ(PercentOf(2147483647, 2147483647), 100);
}

}  // namespace
}  // namespace pondrel::testing
