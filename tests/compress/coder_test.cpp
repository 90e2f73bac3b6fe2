// The block coder's bytes: worked examples, the code construction and its length limit, block
// boundaries.

#include <gtest/gtest.h>

#include <numeric>

#include "lh5_bits.h"
#include "lh5_harness.h"

namespace pondrel::testing {
namespace {

TEST(BlockCoder, BytesOfWorkedExamples) {
    for (const WorkedExample& e : WorkedExamples())
        EXPECT_EQ(Hex(CodeRaw(e.source)), Hex(e.data.Finish())) << e.name << ", expected:\n"
                                                                << e.data.Layout();
    EXPECT_EQ(CodeRaw({}), Bytes{}) << "an empty source gives no data";
}

struct Code {
    std::vector<int> lengths;
    std::vector<unsigned> codes;
    int root;
};

Code Build(std::vector<std::uint16_t> weights) {
    auto tables = std::make_unique<CoderTables>();
    const int n = static_cast<int>(weights.size());
    std::vector<std::uint16_t> w(2 * n, 0);
    std::copy(weights.begin(), weights.end(), w.begin());
    std::vector<std::uint8_t> len(n);
    std::vector<std::uint16_t> code(n);
    Code c;
    c.root = BuildCodeForTest(*tables, n, w.data(), len.data(), code.data());
    c.lengths.assign(len.begin(), len.end());
    c.codes.assign(code.begin(), code.end());
    return c;
}

// The code is complete (Kraft sum exactly 1) and canonical: shorter codes first, and within one
// length lower symbols get lower codes.
void ExpectCanonical(const Code& c) {
    std::uint32_t kraft = 0;
    for (int L : c.lengths)
        if (L) kraft += 1u << (16 - L);
    EXPECT_EQ(kraft, 1u << 16);
    for (std::size_t a = 0; a < c.lengths.size(); ++a)
        for (std::size_t b = a + 1; b < c.lengths.size(); ++b) {
            if (!c.lengths[a] || !c.lengths[b]) continue;
            bool before = c.lengths[a] < c.lengths[b] || (c.lengths[a] == c.lengths[b] && a < b);
            EXPECT_EQ(c.codes[a] < c.codes[b], before) << a << " " << b;
        }
}

TEST(BlockCoder, LengthsFollowPopOrder) {
    // Equal weights: the symbols popped first take the longest codes.
    Code c = Build({1, 1, 2, 2, 2, 2});
    EXPECT_EQ(c.lengths[4], 3);
    EXPECT_EQ(c.lengths[3], 2);
    EXPECT_GE(c.root, 6);
    ExpectCanonical(c);
}

TEST(BlockCoder, LengthLimitOnFibonacciWeights) {
    // A tree 17 deep: one leaf each at depths 1..15, three at 16 (excess 1); after the limit one
    // each at 1..14 and four at 16, the four lightest symbols taking the 16-bit codes.
    std::vector<std::uint16_t> w{1, 1};
    while (w.size() < 18)
        w.push_back(static_cast<std::uint16_t>(w[w.size() - 1] + w[w.size() - 2]));
    Code c = Build(w);
    std::vector<int> perLength(17, 0);
    for (int L : c.lengths) ++perLength[L];
    for (int L = 1; L <= 14; ++L) EXPECT_EQ(perLength[L], 1) << L;
    EXPECT_EQ(perLength[15], 0);
    EXPECT_EQ(perLength[16], 4);
    for (int s = 0; s < 4; ++s) EXPECT_EQ(c.lengths[s], 16) << s;
    ExpectCanonical(c);
}

TEST(BlockCoder, SingleAndNoSymbol) {
    Code one = Build({0, 0, 5, 0});
    EXPECT_EQ(one.root, 2);
    EXPECT_EQ(one.lengths, (std::vector<int>{0, 0, 0, 0}));
    Code none = Build({0, 0, 0});
    EXPECT_EQ(none.root, 0);
}

TEST(BlockCoder, FullBlocksHold14544Tokens) {
    // No 3-byte string repeats: every token is a literal and a block ends after 1818 groups.
    Bytes source;
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            source.push_back(static_cast<std::uint8_t>(a));
            source.push_back(static_cast<std::uint8_t>(b));
        }
    source.resize(40000);
    auto tokens = Tokens(source);
    for (const Token& t : tokens) ASSERT_LT(t.symbol, 256);
    Bytes coded = CodeRaw(source);
    ASSERT_GE(coded.size(), 2u);
    EXPECT_EQ(coded[0] << 8 | coded[1], 14544);
}

}  // namespace
}  // namespace pondrel::testing
