// The match finder's token stream: the lazy rule, tie breaks, clipping at the end of the input,
// and the sliding window.

#include <gtest/gtest.h>

#include <algorithm>

#include "lh5_harness.h"

namespace pondrel::testing {
namespace {

std::vector<Token> Literals(const std::string& s) {
    std::vector<Token> t;
    for (unsigned char c : s) t.push_back(Lit(c));
    return t;
}

std::vector<Token> Concat(std::vector<Token> a, const std::vector<Token>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct TokenCase {
    const char* name;
    Bytes source;
    std::vector<Token> expected;
};

TEST(MatchFinder, TokenStreamsOfWorkedExamples) {
    const TokenCase cases[] = {
        {"empty", {}, {}},
        {"aaa", ToBytes("aaa"), Literals("aaa")},
        {"aaaa", ToBytes("aaaa"), {Lit('a'), Match(3, 1)}},
        {"64 a", Bytes(64, 'a'), {Lit('a'), Match(63, 1)}},
        // The match abc at offset 9 loses to the longer bcde at offset 10.
        {"lazy beats", ToBytes("abcXbcdeYabcde"), Concat(Literals("abcXbcdeYa"), {Match(4, 6)})},
        // A tie goes to the earlier position: abcd at offset 10, not bcde at offset 11.
        {"tie keeps earlier", ToBytes("abcdXbcdeYabcdeZ"),
         Concat(Concat(Literals("abcdX"), {Match(3, 4)}),
                Concat(Literals("eY"), Concat({Match(4, 10)}, Literals("eZ"))))},
    };
    for (const auto& c : cases) EXPECT_EQ(Tokens(c.source), c.expected) << c.name;
}

TEST(MatchFinder, LongRunOfZeros) {
    std::vector<Token> expected{Lit(0)};
    expected.insert(expected.end(), 390, Match(256, 1));
    expected.push_back(Match(159, 1));
    EXPECT_EQ(Tokens(Bytes(100000, 0)), expected);
}

TEST(MatchFinder, RepeatAtTheEdgeOfTheDictionary) {
    // 8191 bytes repeated: coded as matches reaching back exactly 8191 bytes.
    Bytes half = RandomBytes(8191, 7);
    Bytes source = half;
    source.insert(source.end(), half.begin(), half.end());
    auto tokens = Tokens(source);
    std::size_t covered = 0, pos = 0;
    for (const Token& t : tokens) {
        std::size_t len = t.symbol < 256 ? 1 : static_cast<std::size_t>(t.symbol - 253);
        if (pos >= 8191 && t.symbol >= 256) {
            EXPECT_EQ(t.distance, 8190);
            covered += len;
        }
        pos += len;
    }
    EXPECT_GT(covered, 8000u);

    // 8192 bytes repeated: nothing reaches back 8192 bytes, so the repeat is literals.
    half = RandomBytes(8192, 7);
    source = half;
    source.insert(source.end(), half.begin(), half.end());
    tokens = Tokens(source);
    EXPECT_TRUE(std::none_of(tokens.begin(), tokens.end(),
                             [](const Token& t) { return t.symbol >= 256 && t.distance == 8191; }));
    EXPECT_GT(tokens.size(), 16000u);
}

// Every token stream rebuilds its source exactly: no match runs past the end, no distance reaches
// before the start, across window slides and at the sizes where the window slides.
TEST(MatchFinder, TokensRebuildTheSource) {
    struct Case {
        const char* name;
        Bytes source;
    };
    auto periodic = [](std::size_t n, std::size_t period) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('a' + i % period);
        return b;
    };
    auto text = [](std::size_t n) {
        static const char* words[] = {"setup ", "file ",    "installer ", "the ", "of ",
                                      "block ", "window\n", "match ",     "a ",   "code "};
        std::mt19937 rng(3);
        Bytes b;
        while (b.size() < n) {
            const char* w = words[rng() % 10];
            b.insert(b.end(), w, w + std::char_traits<char>::length(w));
        }
        b.resize(n);
        return b;
    };
    std::vector<Case> cases = {
        {"cut at end", ToBytes("abcabcabcabcab")},
        {"period 7", periodic(5000, 7)},
        {"7936", periodic(7936, 13)},
        {"7937", periodic(7937, 13)},
        {"8192 slides once", text(8192)},
        {"8193", text(8193)},
        {"16384", text(16384)},
        {"16385", text(16385)},
        {"text 200k", text(200000)},
        {"random 50k", RandomBytes(50000, 11)},
        {"zeros then random",
         [] {
             Bytes b(20000, 0);
             Bytes r = RandomBytes(20000, 5);
             b.insert(b.end(), r.begin(), r.end());
             return b;
         }()},
    };
    for (const auto& c : cases) {
        Bytes rebuilt;
        auto tokens = Tokens(c.source);
        ASSERT_TRUE(Replay(tokens, rebuilt)) << c.name;
        EXPECT_EQ(rebuilt, c.source) << c.name;
        for (const Token& t : tokens) {
            ASSERT_LE(t.symbol, 509) << c.name;
            ASSERT_LE(t.distance, 8190) << c.name;
        }
    }
}

}  // namespace
}  // namespace pondrel::testing
