// Tests of the LH5 decoder: known streams, stored blocks, every fault it names, damaged blocks,
// round trips through the encoder, and streams written by an independent LHA archiver (checked in
// under tests/data/jlha).

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "compress/expand.h"
#include "compress/stream.h"
#include "lh5_bits.h"
#include "lh5_harness.h"
#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"

namespace pondrel {
namespace {

using testing::BitWriter;
using testing::Bytes;
using testing::Sum;

constexpr std::size_t kNoLimit = std::size_t{1} << 31;

void PutLE32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A 21-byte header with the given fields, followed by `data`.
Bytes Block(std::int32_t size, std::uint32_t checksum, const Bytes& data,
            const char* method = "LH5", std::uint32_t flags = 0) {
    Bytes b(kBlockHeaderSize + data.size(), 0);
    std::copy(data.begin(), data.end(), b.begin() + kBlockHeaderSize);
    std::copy(kBlockSignature, kBlockSignature + 5, b.begin());
    std::copy(method, method + 3, b.begin() + 5);
    PutLE32(b, 8, static_cast<std::uint32_t>(size));
    PutLE32(b, 13, checksum);
    PutLE32(b, 17, flags);
    return b;
}

// The coded block of `original` whose LH5 data is `data`.
Bytes CodedBlock(const Bytes& original, const Bytes& data) {
    return Block(static_cast<std::int32_t>(original.size()), Sum(original), data);
}

Bytes Flipped(Bytes b, std::size_t at, std::uint8_t mask) {
    b[at] ^= mask;
    return b;
}

Bytes Truncated(const Bytes& b, std::size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// The head of a block with two 1-bit symbol codes, 'a' = 0 and the match of length 3 = 1, and the
// single distance class 0 (distance 1, no bits): each token is then one bit. Another single
// `distance_class` gives every match that class's distance bits.
BitWriter& PutTwoSymbolHead(BitWriter& w, unsigned tokens, unsigned distance_class = 0) {
    w.Put(tokens, 16, "token count");
    // Length code: symbol 2 (a run of 20+ zeros) = 0, symbol 3 (length 1) = 1.
    w.Put(4, 5, "length code: 4 lengths");
    w.Put(0, 3, "length code: symbol 0, not used");
    w.Put(0, 3, "length code: symbol 1, not used");
    w.Put(1, 3, "length code: symbol 2, 1 bit");
    w.Put(0, 2, "length code: no zero lengths after symbol 2");
    w.Put(1, 3, "length code: symbol 3, 1 bit");
    w.Put(257, 9, "symbol lengths: 257 lengths");
    w.Put(0, 1, "symbol lengths: 0..96 a run of zeros (length-code symbol 2)");
    w.Put(97 - 20, 9, "symbol lengths: the run's length - 20");
    w.Put(1, 1, "symbol lengths: 'a' 1 (length-code symbol 3)");
    w.Put(0, 1, "symbol lengths: 98..255 a run of zeros (length-code symbol 2)");
    w.Put(158 - 20, 9, "symbol lengths: the run's length - 20");
    w.Put(1, 1, "symbol lengths: 256 1 (length-code symbol 3)");
    w.Put(0, 4, "distance classes: count 0, the single-symbol form");
    w.Put(distance_class, 4,
          distance_class == 0 ? "distance classes: its class, 0 (distance 1, no extra bits)"
                              : "distance classes: its class, " + std::to_string(distance_class) +
                                    " (" + std::to_string(distance_class - 1) + " extra bits)");
    return w;
}

// The tokens of the two-symbol head.
BitWriter& PutA(BitWriter& w) {
    return w.Put(0, 1, "token 'a'");
}
BitWriter& PutMatch3(BitWriter& w) {
    return w.Put(1, 1, "token: a match of 3 at distance 1");
}

// The first `bits` bits of the worked example `name` (lh5_bits.h), as the start of a stream of a
// test's own, in fields of up to 16 bits.
BitWriter ExampleHead(const std::string& name, std::size_t bits) {
    const Bytes data = testing::ExampleData(name);
    BitWriter w;
    for (std::size_t at = 0; at < bits;) {
        const std::size_t first = at;
        const int width = static_cast<int>(std::min<std::size_t>(16, bits - at));
        std::uint32_t value = 0;
        for (int i = 0; i < width; ++i, ++at)
            value = value << 1 | ((data.at(at / 8) >> (7 - at % 8)) & 1u);
        w.Put(value, width,
              "\"" + name + "\" bits " + std::to_string(first) + ".." + std::to_string(at - 1));
    }
    return w;
}

// The worked example "one byte" (the literal 0x41) has every code in its single-symbol form: the
// token count (16 bits), the length code (5 + 5), the symbol code (9 + 9), the distance classes
// (4 + 4). The fault cases that differ from it in one field start with its bits before that field.
constexpr std::size_t kOneByteUpToItsSymbol = 16 + 5 + 5 + 9;
constexpr std::size_t kOneByteUpToItsClasses = kOneByteUpToItsSymbol + 9;
BitWriter OneSymbolHead() {
    return ExampleHead("one byte", kOneByteUpToItsClasses);
}

struct Outcome {
    bool ok = false;
    Bytes out;
    std::string fault;
    std::int64_t offset = -1;
};

Outcome ExpandInMemory(const Bytes& block, std::size_t max_size = kNoLimit) {
    Outcome r;
    try {
        r.out = ExpandBlock(block.data(), block.size(), max_size);
        r.ok = true;
    } catch (const EBadBlock& e) {
        r.fault = e.Fault();
        r.offset = e.Offset();
    }
    return r;
}

Outcome ExpandFromStream(const Bytes& block, std::size_t extra_after = 0) {
    Bytes held = block;
    held.resize(block.size() + extra_after, 0xEE);
    MemoryStream source(held);
    MemoryStream dest;
    Outcome r;
    try {
        const BlockInfo info = ExpandBlock(dest, source, static_cast<std::int64_t>(block.size()));
        r.ok = true;
        r.out = dest.Bytes();
        EXPECT_EQ(source.Position(), static_cast<std::int64_t>(block.size()));
        EXPECT_EQ(info.length, static_cast<std::int64_t>(block.size()));
        EXPECT_EQ(info.original_size, static_cast<std::int64_t>(r.out.size()));
    } catch (const EBadBlock& e) {
        r.fault = e.Fault();
        r.offset = e.Offset();
    }
    return r;
}

// Both forms must agree on every block: the same bytes, or the same fault at the same offset.
Outcome ExpandBoth(const Bytes& block) {
    Outcome mem = ExpandInMemory(block);
    Outcome str = ExpandFromStream(block, 3);
    EXPECT_EQ(mem.ok, str.ok);
    EXPECT_EQ(mem.fault, str.fault);
    EXPECT_EQ(mem.offset, str.offset);
    if (mem.ok && str.ok) {
        EXPECT_EQ(mem.out, str.out);
    }
    return mem;
}

// --- source material ---

Bytes TextLike(std::size_t n, std::uint32_t seed) {
    static const char* const kWords[] = {
        "the",    "stream", "block", "const",  "return", "std::size_t", "namespace", "int",
        "for",    "while",  "if",    "else",   "(",      ")",           "{",         "}",
        "value",  "buffer", "table", "length", "code",   "#include",    "template",  "auto",
        "static", "void",   "=",     "==",     ";",      "0x1A",        "struct",    "decoder"};
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n + 16);
    while (out.size() < n) {
        const char* w = kWords[rng() % std::size(kWords)];
        out.insert(out.end(), w, w + std::char_traits<char>::length(w));
        out.push_back(rng() % 9 == 0 ? '\n' : ' ');
    }
    out.resize(n);
    return out;
}

Bytes BinaryLike(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n + 16);
    std::uint32_t addr = 0x400000;
    while (out.size() < n) {
        switch (rng() % 4) {
            case 0:  // a little-endian address table
                for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(addr >> 8 * i));
                addr += 16 + rng() % 64;
                break;
            case 1:  // padding
                out.insert(out.end(), rng() % 24, 0);
                break;
            case 2:  // an instruction-like byte pattern
                out.insert(out.end(),
                           {0x48, 0x8b, 0x45, static_cast<std::uint8_t>(rng() % 16 * 8)});
                break;
            default:  // noise
                for (int i = 0; i < 6; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
        }
    }
    out.resize(n);
    return out;
}

Bytes RandomWithSignature(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    std::copy(kBlockSignature, kBlockSignature + 5, out.begin());
    return out;
}

// --- known streams ---

TEST(DecoderTest, KnownStreamsDecode) {
    for (const testing::WorkedExample& e : testing::WorkedExamples()) {
        SCOPED_TRACE(e.name);
        const Bytes block = CodedBlock(e.source, e.data.Finish());
        const Outcome r = ExpandBoth(block);
        ASSERT_TRUE(r.ok) << r.fault << " in\n" << e.data.Layout();
        EXPECT_EQ(r.out, e.source);
        const BlockInfo info =
            InspectBlock(block.data(), kBlockHeaderSize, static_cast<std::int64_t>(block.size()));
        EXPECT_TRUE(info.coded);
        EXPECT_EQ(info.original_size, static_cast<std::int64_t>(e.source.size()));
        EXPECT_EQ(info.checksum, Sum(e.source));
    }
}

TEST(DecoderTest, HandWrittenStreamsDecode) {
    // The two-symbol head with the tokens a, match(3, 1), a: "aaaaa".
    BitWriter w;
    PutA(PutMatch3(PutA(PutTwoSymbolHead(w, 3))));
    const Outcome r = ExpandBoth(CodedBlock(testing::ToBytes("aaaaa"), w.Finish()));
    ASSERT_TRUE(r.ok) << r.fault;
    EXPECT_EQ(r.out, testing::ToBytes("aaaaa"));

    // Two blocks back to back, the second starting in the middle of a byte: "aaaa" then "aaa",
    // the second block's match reaching back into the first block's output.
    BitWriter two;
    PutMatch3(PutA(PutTwoSymbolHead(two, 2)));
    PutMatch3(PutTwoSymbolHead(two, 1));
    const Outcome r2 = ExpandBoth(CodedBlock(testing::ToBytes("aaaaaaa"), two.Finish()));
    ASSERT_TRUE(r2.ok) << r2.fault;
    EXPECT_EQ(r2.out, testing::ToBytes("aaaaaaa"));
}

TEST(DecoderTest, StoredBlocksComeBackUnchanged) {
    const struct {
        const char* name;
        Bytes block;
    } cases[] = {
        {"empty", {}},
        {"one byte", {0x53}},
        {"20 bytes", Bytes(20, 0x7f)},
        {"20 bytes with the coded signature", Truncated(Block(1, 0, Bytes(8, 0)), 20)},
        {"21+ bytes without the signature", TextLike(300, 1)},
        {"signature with another method id", Block(5, 0, testing::ToBytes("hello"), "NON")},
        {"signature with a lower-case method id", Block(5, 0, testing::ToBytes("hello"), "lh5")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = ExpandBoth(c.block);
        ASSERT_TRUE(r.ok) << r.fault;
        EXPECT_EQ(r.out, c.block);
        const BlockInfo info =
            InspectBlock(c.block.data(), std::min<std::size_t>(c.block.size(), 21),
                         static_cast<std::int64_t>(c.block.size()));
        EXPECT_FALSE(info.coded);
        EXPECT_EQ(info.original_size, static_cast<std::int64_t>(c.block.size()));
    }
}

// --- faults ---

TEST(DecoderTest, HeaderFaults) {
    const Bytes data = testing::ExampleData("one byte");
    const struct {
        const char* name;
        Bytes block;
        const char* fault;
        std::int64_t offset;
    } cases[] = {
        {"negative size", Block(-1, 0x41, data), "negative original size", 8},
        {"nonzero flags", Block(1, 0x41, data, "LH5", 4), "unknown header flags", 17},
        {"checksum mismatch", Block(1, 0x42, data), "checksum mismatch", 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = ExpandBoth(c.block);
        ASSERT_FALSE(r.ok);
        EXPECT_NE(r.fault.find(c.fault), std::string::npos) << r.fault;
        EXPECT_EQ(r.offset, c.offset);
    }
    // The reserved byte is not looked at.
    Bytes reserved = Block(1, 0x41, data);
    reserved[12] = 0x99;
    EXPECT_TRUE(ExpandBoth(reserved).ok);
}

TEST(DecoderTest, MemoryFormRefusesSizeAboveLimit) {
    const Bytes block = CodedBlock(Bytes(64, 'a'), testing::ExampleData("64 a"));
    EXPECT_TRUE(ExpandInMemory(block, 64).ok);
    const Outcome r = ExpandInMemory(block, 63);
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.fault.find("above the limit"), std::string::npos) << r.fault;
    EXPECT_EQ(r.offset, 8);
    // A declared size near 2 GiB is refused before anything is allocated (or any data read).
    const Outcome big = ExpandInMemory(Block(0x7fffffff, 0, Bytes{0x00, 0x01}), 1 << 20);
    EXPECT_FALSE(big.ok);
    EXPECT_NE(big.fault.find("above the limit"), std::string::npos) << big.fault;
}

struct FaultCase {
    const char* name;
    Bytes block;
    const char* fault;
    std::int64_t offset = -1;  // -1: anywhere inside the block
    std::string layout;        // the hand-built data, field by field
};

std::vector<FaultCase> StreamFaultCases() {
    std::vector<FaultCase> cases;
    // A case whose fault is reported at the byte holding the last bit of the field `at`: the
    // last bit the decoder read.
    auto add = [&](const char* name, std::int32_t size, const BitWriter& w, const char* fault,
                   const std::string& at, std::uint32_t checksum = 0) {
        cases.push_back({name, Block(size, checksum, w.Finish()), fault,
                         static_cast<std::int64_t>(kBlockHeaderSize + w.ByteOf(at)), w.Layout()});
    };
    {
        BitWriter w;
        w.Put(0, 16, "token count: 0");
        w.Put(0, 16, "more data, so that it does not run short");
        add("token count 0", 1, w, "token count of 0", "token count: 0");
    }
    {
        BitWriter w;
        w.Put(1, 16, "token count");
        w.Put(20, 5, "length code: 20 lengths");
        add("length-code table count 20", 1, w, "length-code table count 20 beyond",
            "length code: 20 lengths");
    }
    {
        BitWriter w;
        w.Put(1, 16, "token count");
        w.Put(0, 5, "length code: count 0, the single-symbol form");
        w.Put(19, 5, "length code: its symbol, 19");
        add("single length-code symbol 19 outside", 1, w, "single length-code symbol 19 outside",
            "length code: its symbol, 19");
    }
    {
        BitWriter w;
        w.Put(1, 16, "token count");
        w.Put(1, 5, "length code: 1 length");
        w.Put(7, 3, "length code: symbol 0, 7 or more");
        w.Put(0x3ff, 10, "length code: symbol 0, ten more ones: 17");
        w.Put(0, 8, "more data");
        add("code length 17", 1, w, "code length above 16",
            "length code: symbol 0, ten more ones: 17");
    }
    {
        BitWriter w;
        w.Put(1, 16, "token count");
        w.Put(3, 5, "length code: 3 lengths");
        w.Put(1, 3, "length code: symbol 0, 1 bit");
        w.Put(1, 3, "length code: symbol 1, 1 bit");
        w.Put(1, 3, "length code: symbol 2, 1 bit");
        w.Put(0, 2, "length code: no zero lengths after symbol 2");
        add("three 1-bit length codes", 1, w, "over-subscribed length code",
            "length code: no zero lengths after symbol 2");
    }
    {
        BitWriter w;
        w.Put(1, 16, "token count");
        w.Put(3, 5, "length code: 3 lengths");
        w.Put(1, 3, "length code: symbol 0, 1 bit");
        w.Put(2, 3, "length code: symbol 1, 2 bits");
        w.Put(0, 3, "length code: symbol 2, not used");
        w.Put(0, 2, "length code: no zero lengths after symbol 2");
        add("length code with a free leaf", 1, w, "incomplete length code",
            "length code: no zero lengths after symbol 2");
    }
    {
        BitWriter w;
        w.Put(1, 16, "token count");
        w.Put(0, 5, "length code: count 0, the single-symbol form");
        w.Put(3, 5, "length code: its symbol, 3 (every length is 1)");
        w.Put(511, 9, "symbol lengths: 511 lengths");
        add("symbol table count 511", 1, w, "symbol length table count 511 beyond",
            "symbol lengths: 511 lengths");
    }
    {
        BitWriter w = ExampleHead("one byte", kOneByteUpToItsSymbol);
        w.Put(510, 9, "symbol lengths: its symbol, 510");
        add("single symbol 510 outside", 1, w, "single symbol 510 outside",
            "symbol lengths: its symbol, 510");
    }
    {
        BitWriter w;
        w.Put(1, 16, "token count");
        w.Put(0, 5, "length code: count 0, the single-symbol form");
        w.Put(1, 5, "length code: its symbol, 1 (a run of 3..18 zeros, no bits)");
        w.Put(5, 9, "symbol lengths: 5 lengths");
        w.Put(15, 4, "symbol lengths: a run of 15 + 3 zeros");
        add("zero run of 18 in a table of 5", 1, w, "past the end of the symbol length table",
            "symbol lengths: a run of 15 + 3 zeros");
    }
    {
        BitWriter w;
        w.Put(1, 16, "token count");
        w.Put(0, 5, "length code: count 0, the single-symbol form");
        w.Put(3, 5, "length code: its symbol, 3 (every length is 1)");
        w.Put(1, 9, "symbol lengths: 1 length");
        add("one symbol with a 1-bit code", 1, w, "incomplete symbol code",
            "symbol lengths: 1 length");
    }
    {
        BitWriter w;
        w.Put(1, 16, "token count");
        w.Put(0, 5, "length code: count 0, the single-symbol form");
        w.Put(3, 5, "length code: its symbol, 3 (every length is 1)");
        w.Put(3, 9, "symbol lengths: 3 lengths");
        add("three 1-bit symbol codes", 1, w, "over-subscribed symbol code",
            "symbol lengths: 3 lengths");
    }
    {
        BitWriter w = OneSymbolHead();
        w.Put(15, 4, "distance classes: 15 lengths");
        add("distance table count 15", 1, w, "distance-class table count 15 beyond",
            "distance classes: 15 lengths");
    }
    {
        BitWriter w = OneSymbolHead();
        w.Put(0, 4, "distance classes: count 0, the single-symbol form");
        w.Put(14, 4, "distance classes: its class, 14");
        add("single distance class 14 outside", 1, w, "single distance class 14 outside",
            "distance classes: its class, 14");
    }
    {
        BitWriter w = OneSymbolHead();
        w.Put(1, 4, "distance classes: 1 length");
        w.Put(1, 3, "distance classes: class 0, 1 bit");
        add("one class with a 1-bit code", 1, w, "incomplete distance-class code",
            "distance classes: class 0, 1 bit");
    }
    {
        BitWriter w;
        PutMatch3(PutTwoSymbolHead(w, 1));
        add("match at the start", 3, w, "reaches before the start of the output",
            "token: a match of 3 at distance 1");
    }
    {
        BitWriter w;
        PutTwoSymbolHead(w, 2, 13);
        w.Put(0, 1, "token 'a'");
        w.Put(1, 1, "token: a match of 3");
        w.Put(0xfff, 12, "its distance: 4096 + 4095 + 1 = 8192");
        add("distance 8192 after one byte", 4, w, "reaches before the start of the output",
            "its distance: 4096 + 4095 + 1 = 8192");
    }
    {
        BitWriter w;
        PutMatch3(PutA(PutTwoSymbolHead(w, 2)));
        add("match past the declared size", 3, w, "runs past the declared size",
            "token: a match of 3 at distance 1");
    }
    {
        BitWriter w;
        PutTwoSymbolHead(w, 2);
        w.Put(0, 1, "token 'a'");
        w.Put(0, 1, "token 'a' (one too many: not read)");
        w.Put(0, 8, "more data");
        add("tokens left once complete", 1, w,
            "tokens left in the block after the output is complete: 1", "token 'a'", 'a');
    }
    {
        BitWriter w;
        PutMatch3(PutA(PutTwoSymbolHead(w, 2)));
        w.Put(0, 8, "a whole byte more");
        add("a whole byte after the data", 4, w, "1 bytes left after the coded data",
            "a whole byte more", 4 * 'a');
    }
    const Bytes abc = testing::ExampleData("abc");
    // "abc" declared one byte longer: the next block's count runs off the end.
    cases.push_back({"declared size beyond the data", Block(4, Sum(testing::ToBytes("abc")), abc),
                     "truncated", -1, ""});
    cases.push_back({"abc less its last byte",
                     Truncated(CodedBlock(testing::ToBytes("abc"), abc), 30), "truncated", -1, ""});
    cases.push_back({"only a header", Block(1, 0x41, {}), "truncated", -1, ""});
    return cases;
}

TEST(DecoderTest, StreamFaultsAreNamed) {
    for (const auto& c : StreamFaultCases()) {
        SCOPED_TRACE(std::string(c.name) + "\n" + c.layout);
        const Outcome r = ExpandBoth(c.block);
        ASSERT_FALSE(r.ok) << "decoded " << r.out.size() << " bytes";
        EXPECT_NE(r.fault.find(c.fault), std::string::npos) << r.fault;
        if (std::string(c.fault) == "truncated") {
            EXPECT_EQ(r.offset, static_cast<std::int64_t>(c.block.size()));
        } else {
            EXPECT_EQ(r.offset, c.offset);
        }
    }
}

TEST(DecoderTest, ValidFormsNextToTheFaults) {
    // The same heads as the fault cases, made valid: they must decode.
    BitWriter w;
    PutMatch3(PutA(PutTwoSymbolHead(w, 2)));
    Outcome r = ExpandBoth(CodedBlock(testing::ToBytes("aaaa"), w.Finish()));
    ASSERT_TRUE(r.ok) << r.fault;
    EXPECT_EQ(r.out, testing::ToBytes("aaaa"));

    // Distance 8192 (the whole dictionary) is valid once 8192 bytes exist: 8192 literals would be
    // long to write, so one literal is followed by matches of 256 with distance 1, then one match
    // reaching back exactly 8192 bytes.
    BitWriter d;
    const unsigned runs = 32;  // 1 + 32 * 256 = 8193 bytes before the far match
    d.Put(1 + runs + 1, 16, "token count");
    // Length code: symbol 2 (a run of 20+ zeros) = 0, symbol 3 (length 1) = 10, symbol 4
    // (length 2) = 11.
    d.Put(5, 5, "length code: 5 lengths");
    d.Put(0, 3, "length code: symbol 0, not used");
    d.Put(0, 3, "length code: symbol 1, not used");
    d.Put(1, 3, "length code: symbol 2, 1 bit");
    d.Put(0, 2, "length code: no zero lengths after symbol 2");
    d.Put(2, 3, "length code: symbol 3, 2 bits");
    d.Put(2, 3, "length code: symbol 4, 2 bits");
    // Symbol code: 'z' (122) = 0, symbol 509 (a match of 256) = 1.
    d.Put(510, 9, "symbol lengths: 510 lengths");
    d.Put(0, 1, "symbol lengths: 0..121 a run of zeros (length-code symbol 2)");
    d.Put(122 - 20, 9, "symbol lengths: the run's length - 20");
    d.Put(0b10, 2, "symbol lengths: 'z' 1 (length-code symbol 3)");
    d.Put(0, 1, "symbol lengths: 123..508 a run of zeros (length-code symbol 2)");
    d.Put(386 - 20, 9, "symbol lengths: the run's length - 20");
    d.Put(0b10, 2, "symbol lengths: 509 1 (length-code symbol 3)");
    // Distance classes 0 and 13, 1 bit each: class 0 = 0, class 13 = 1.
    d.Put(14, 4, "distance classes: 14 lengths");
    d.Put(1, 3, "distance classes: class 0, 1 bit");
    for (int i = 1; i <= 12; ++i)
        d.Put(0, 3, "distance classes: class " + std::to_string(i) + ", not used");
    d.Put(1, 3, "distance classes: class 13, 1 bit");
    d.Put(0, 1, "token 'z'");
    for (unsigned i = 0; i < runs; ++i) {
        d.Put(1, 1, "token: a match of 256");
        d.Put(0, 1, "its distance class, 0: distance 1");
    }
    d.Put(1, 1, "token: a match of 256");
    d.Put(1, 1, "its distance class, 13 (12 extra bits)");
    d.Put(0xfff, 12, "its distance: 4096 + 4095 + 1 = 8192");
    const Bytes expected(1 + (runs + 1) * 256, 'z');
    r = ExpandBoth(CodedBlock(expected, d.Finish()));
    ASSERT_TRUE(r.ok) << r.fault << " in\n" << d.Layout();
    EXPECT_EQ(r.out, expected);
}

TEST(DecoderTest, StreamFormFaults) {
    const Bytes block = CodedBlock(testing::ToBytes("abc"), testing::ExampleData("abc"));
    {
        // The source holds fewer bytes than the block length says.
        MemoryStream source(Truncated(block, 25));
        MemoryStream dest;
        try {
            ExpandBlock(dest, source, static_cast<std::int64_t>(block.size()));
            FAIL() << "no fault";
        } catch (const EBadBlock& e) {
            EXPECT_NE(e.Fault().find("truncated"), std::string::npos) << e.Fault();
            EXPECT_EQ(e.Offset(), 25);
        }
    }
    {
        MemoryStream source(Bytes(10, 1));
        MemoryStream dest;
        EXPECT_THROW(ExpandBlock(dest, source, 20), EBadBlock);  // stored, 10 bytes short
        MemoryStream dest2;
        source.Seek(0);
        EXPECT_THROW(ExpandBlock(dest2, source, -1), EBadBlock);
    }
}

TEST(DecoderTest, StreamFormReportsProgressAndStopsAtBlockEnd) {
    const Bytes original = TextLike(700000, 7);
    const Bytes block = testing::CompressBlock(original);
    Bytes held = block;
    held.insert(held.end(), {1, 2, 3});  // the next block's bytes stay unread
    MemoryStream source(held);
    MemoryStream dest;
    std::int64_t last_done = 0, calls = 0;
    ExpandBlock(dest, source, static_cast<std::int64_t>(block.size()),
                [&](std::int64_t done, std::int64_t total) {
                    EXPECT_GE(done, last_done);
                    EXPECT_EQ(total, static_cast<std::int64_t>(original.size()));
                    last_done = done;
                    ++calls;
                });
    EXPECT_EQ(dest.Bytes(), original);
    EXPECT_EQ(source.Position(), static_cast<std::int64_t>(block.size()));
    EXPECT_EQ(last_done, static_cast<std::int64_t>(original.size()));
    EXPECT_GE(calls, 1);
}

// --- damaged blocks ---

// Every cut and every damaged byte must give a fault or bytes that pass every check the block
// allows: a coded block's declared size and checksum. (A byte sum cannot see every change: a
// damaged code that turns "abc" into "bbb" keeps the sum, so such a result is accepted.)
void SweepDamage(const Bytes& block, bool every_bit) {
    for (std::size_t n = 0; n < block.size(); ++n) {
        const Bytes cut = Truncated(block, n);
        const Outcome r = ExpandBoth(cut);
        const BlockInfo info = InspectBlock(cut.data(), std::min<std::size_t>(n, kBlockHeaderSize),
                                            static_cast<std::int64_t>(n));
        // A cut coded block has lost bits it needs; a cut stored block is still a stored block.
        if (info.coded) {
            EXPECT_FALSE(r.ok) << "cut at " << n << " decoded";
        } else {
            EXPECT_EQ(r.out, cut);
        }
    }
    for (std::size_t at = 0; at < block.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            const auto mask = static_cast<std::uint8_t>(every_bit ? 1u << bit : 0xffu);
            const Bytes damaged = Flipped(block, at, mask);
            const Outcome r = ExpandBoth(damaged);
            if (r.ok) {
                const BlockInfo info = InspectBlock(damaged.data(), kBlockHeaderSize,
                                                    static_cast<std::int64_t>(damaged.size()));
                if (info.coded) {
                    EXPECT_EQ(static_cast<std::int64_t>(r.out.size()), info.original_size);
                    EXPECT_EQ(Sum(r.out), info.checksum) << "byte " << at << " mask " << int{mask};
                } else {
                    EXPECT_EQ(r.out, damaged);
                }
            } else {
                EXPECT_FALSE(r.fault.empty());
            }
            if (!every_bit) break;
        }
    }
}

TEST(DecoderTest, DamagedKnownStreams) {
    SweepDamage(CodedBlock(testing::ToBytes("abc"), testing::ExampleData("abc")), true);
    SweepDamage(CodedBlock(Bytes(64, 'a'), testing::ExampleData("64 a")), true);
}

TEST(DecoderTest, DamagedEncoderBlocks) {
    const Bytes sources[] = {TextLike(3000, 11), BinaryLike(2500, 12),
                             RandomWithSignature(600, 13)};
    for (const auto& original : sources) {
        const Bytes block = testing::CompressBlock(original);
        ASSERT_EQ(ExpandBoth(block).out, original);
        SweepDamage(block, false);
    }
}

// --- round trips through the encoder ---

TEST(DecoderTest, RoundTripsThroughTheEncoder) {
    const struct {
        const char* name;
        Bytes source;
    } cases[] = {
        {"text", TextLike(50000, 1)},
        {"binary", BinaryLike(50000, 2)},
        {"random with the signature", RandomWithSignature(40000, 3)},
        {"signature only", RandomWithSignature(5, 4)},
        {"zeros", Bytes(100000, 0)},
        {"two-byte period",
         [] {
             Bytes b;
             for (int i = 0; i < 30000; ++i) b.push_back(i % 2 ? 'x' : 'y');
             return b;
         }()},
        {"text 8191", TextLike(8191, 5)},
        {"text 8192", TextLike(8192, 5)},
        {"text 8193", TextLike(8193, 5)},
        {"random 8192 twice",
         [] {
             Bytes b = RandomWithSignature(8192, 6);
             Bytes twice = b;
             twice.insert(twice.end(), b.begin(), b.end());
             return twice;
         }()},
        {"binary 16383", BinaryLike(16383, 7)},
        {"binary 16384", BinaryLike(16384, 7)},
        {"binary 16385", BinaryLike(16385, 7)},
        {"text 1.5 MB", TextLike(1500000, 8)},
        {"binary 1.2 MB", BinaryLike(1200000, 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes block = testing::CompressBlock(c.source);
        const Outcome r = ExpandBoth(block);
        ASSERT_TRUE(r.ok) << r.fault << " at " << r.offset;
        EXPECT_EQ(r.out.size(), c.source.size());
        EXPECT_TRUE(r.out == c.source);
    }
}

// --- streams from an independent LHA archiver ---

// The archives in tests/data/jlha were written by jlha from the originals beside them (see
// remake.sh there): text, program-like records, zeros, runs, a source just past the dictionary
// and a repeat at distance 8191.
const char* const kArchiverStreams[] = {"text.txt",  "text_8193.txt", "binary.bin",
                                        "zeros.bin", "runs.bin",      "period_8191.bin"};

Bytes ReadDataFile(const std::string& name) {
    const std::string path = std::string(PONDREL_TEST_DATA) + "/jlha/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot open " << path;
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The member of a one-member archive with a level-2 header: the header size (2 bytes), the
// method, the packed and the original size (4 bytes each), ..., the level at offset 20; the
// packed data follows the header.
struct ArchiveMember {
    std::string method;
    std::uint32_t original_size = 0;
    Bytes packed;
};

ArchiveMember ReadArchiveMember(const Bytes& archive) {
    ArchiveMember m;
    if (archive.size() < 24) {
        ADD_FAILURE() << "archive of " << archive.size() << " bytes";
        return m;
    }
    auto le = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | archive[at + i];
        return v;
    };
    EXPECT_EQ(archive[20], 2) << "expected a level-2 header";
    const std::size_t header = le(0, 2);
    const std::size_t packed = le(7, 4);
    m.method.assign(archive.begin() + 2, archive.begin() + 7);
    m.original_size = le(11, 4);
    if (header + packed > archive.size()) {
        ADD_FAILURE() << "archive shorter than its header says";
        return m;
    }
    m.packed.assign(archive.begin() + static_cast<std::ptrdiff_t>(header),
                    archive.begin() + static_cast<std::ptrdiff_t>(header + packed));
    return m;
}

TEST(DecoderTest, DecodesAnIndependentArchiversStreams) {
    for (const std::string name : kArchiverStreams) {
        SCOPED_TRACE(name);
        const Bytes original = ReadDataFile(name);
        const ArchiveMember member =
            ReadArchiveMember(ReadDataFile(name.substr(0, name.rfind('.')) + ".lzh"));
        ASSERT_EQ(member.method, "-lh5-");
        ASSERT_EQ(member.original_size, original.size());
        const Outcome r = ExpandBoth(CodedBlock(original, member.packed));
        ASSERT_TRUE(r.ok) << r.fault << " at " << r.offset;
        EXPECT_TRUE(r.out == original);
    }
}

// --- the table cache, the copy paths, and short sources ---

// A symbol code of three symbols, 'a' = 0, 'b' = 10 and the match of length 3 = 11, repeated in
// every block; the tokens and the distance-class code vary. A match entry carries the class code
// that follows it, so the symbol table must be remade when only the class code changes, and may
// be kept when both codes repeat.
TEST(DecoderTest, BlocksThatRepeatTheSymbolCodeWithOtherClassCodes) {
    struct Tok {
        char literal;  // 0: a match of length 3
        int distance_class;
    };
    struct BlockSpec {
        int single_class;  // -1: classes 0 and 1, one bit each
        std::vector<Tok> tokens;
    };
    std::vector<Tok> run(200, Tok{0, 1});
    const BlockSpec blocks[] = {
        {0, {{'a', 0}, {'b', 0}, {0, 0}}},
        {1, {{'a', 0}, {0, 1}}},                     // same symbol code, another single class
        {-1, {{'b', 0}, {0, 0}, {'a', 0}, {0, 1}}},  // a class code with two classes
        {-1, {{'a', 0}, {0, 1}, {'b', 0}, {0, 0}}},  // both codes repeated
        {1, run},                                    // long enough for the fast path
    };
    BitWriter w;
    Bytes expected;
    for (const auto& b : blocks) {
        w.Put(static_cast<std::uint32_t>(b.tokens.size()), 16, "token count");
        // Length code: symbol 2 (a run of 20+ zeros) = 0, symbol 3 (length 1) = 10, symbol 4
        // (length 2) = 11.
        w.Put(5, 5, "length code: 5 lengths");
        w.Put(0, 3, "length code: symbol 0, not used");
        w.Put(0, 3, "length code: symbol 1, not used");
        w.Put(1, 3, "length code: symbol 2, 1 bit");
        w.Put(0, 2, "length code: no zero lengths after symbol 2");
        w.Put(2, 3, "length code: symbol 3, 2 bits");
        w.Put(2, 3, "length code: symbol 4, 2 bits");
        // Symbol code: 'a' = 0, 'b' = 10, symbol 256 (a match of 3) = 11.
        w.Put(257, 9, "symbol lengths: 257 lengths");
        w.Put(0b0, 1, "symbol lengths: 0..96 a run of zeros (length-code symbol 2)");
        w.Put(97 - 20, 9, "symbol lengths: the run's length - 20");
        w.Put(0b10, 2, "symbol lengths: 'a' 1 (length-code symbol 3)");
        w.Put(0b11, 2, "symbol lengths: 'b' 2 (length-code symbol 4)");
        w.Put(0b0, 1, "symbol lengths: 99..255 a run of zeros (length-code symbol 2)");
        w.Put(157 - 20, 9, "symbol lengths: the run's length - 20");
        w.Put(0b11, 2, "symbol lengths: 256 2 (length-code symbol 4)");
        if (b.single_class >= 0) {
            w.Put(0, 4, "distance classes: count 0, the single-symbol form");
            w.Put(static_cast<std::uint32_t>(b.single_class), 4, "distance classes: its class");
        } else {
            w.Put(2, 4, "distance classes: 2 lengths");
            w.Put(1, 3, "distance classes: class 0 (distance 1), 1 bit");
            w.Put(1, 3, "distance classes: class 1 (distance 2), 1 bit");
        }
        for (const Tok& t : b.tokens) {
            if (t.literal) {
                if (t.literal == 'a')
                    w.Put(0b0, 1, "token 'a'");
                else
                    w.Put(0b10, 2, "token 'b'");
                expected.push_back(static_cast<std::uint8_t>(t.literal));
                continue;
            }
            w.Put(0b11, 2, "token: a match of 3");
            if (b.single_class < 0)
                w.Put(static_cast<std::uint32_t>(t.distance_class), 1, "its distance class");
            for (int k = 0; k < 3; ++k)
                expected.push_back(
                    expected[expected.size() - 1 - static_cast<std::size_t>(t.distance_class)]);
        }
    }
    const Outcome r = ExpandBoth(CodedBlock(expected, w.Finish()));
    ASSERT_TRUE(r.ok) << r.fault << " at " << r.offset << "\n" << w.Layout();
    EXPECT_EQ(r.out, expected);
}

// Runs with every period from 1 to 40 between random bytes: the encoder codes them as matches at
// those distances, which the decoder copies as a filled word (1), a repeated pattern (2..7),
// 8-byte steps (8..15) and 16-byte steps (16 and more).
TEST(DecoderTest, MatchesAtEveryShortDistance) {
    std::mt19937 rng(31);
    Bytes source;
    for (int period = 1; period <= 40; ++period) {
        Bytes pattern(static_cast<std::size_t>(period));
        for (auto& b : pattern) b = static_cast<std::uint8_t>(rng());
        for (int i = 0; i < 700; ++i)
            source.push_back(pattern[static_cast<std::size_t>(i % period)]);
        for (int i = 0; i < 50; ++i) source.push_back(static_cast<std::uint8_t>(rng()));
    }
    const Outcome r = ExpandBoth(testing::CompressBlock(source));
    ASSERT_TRUE(r.ok) << r.fault << " at " << r.offset;
    EXPECT_TRUE(r.out == source);
}

// A source that ends inside a block of several input chunks is reported where it ends, whether
// the cut falls near a chunk boundary or near the end of the block.
TEST(DecoderTest, StreamSourceCutInsideALargeBlock) {
    const Bytes block = testing::CompressBlock(BinaryLike(600000, 32));
    ASSERT_GT(block.size(), std::size_t{3} * 65536);
    const std::size_t chunk_end = kBlockHeaderSize + 65536;  // where the first chunk of data ends
    const std::size_t cuts[] = {
        kBlockHeaderSize + 1, chunk_end - 9,     chunk_end - 1,    chunk_end,       chunk_end + 1,
        chunk_end + 7,        2 * chunk_end - 3, block.size() - 8, block.size() - 1};
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE(cut);
        MemoryStream source(Truncated(block, cut));
        MemoryStream dest;
        try {
            ExpandBlock(dest, source, static_cast<std::int64_t>(block.size()));
            ADD_FAILURE() << "no fault";
        } catch (const EBadBlock& e) {
            EXPECT_EQ(e.Fault(), "truncated: the source ends inside the block");
            EXPECT_EQ(e.Offset(), static_cast<std::int64_t>(cut));
        }
    }
}

}  // namespace
}  // namespace pondrel
