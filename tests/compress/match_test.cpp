// The match finder's token stream: the lazy rule, tie breaks, clipping at the end of the input,
// and the sliding window; and the invariants of its trie (described at the head of lh5_match.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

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

// Reads the match finder's tables between two positions and checks what the head of
// lh5_match.h says holds there. Returns the first fault found, or an empty string.
class TrieCheck {
  public:
    static constexpr int kDic = MatchTables::kDicSize;
    static constexpr std::uint16_t kFlag = 0x8000;

    explicit TrieCheck(const MatchTables& tables) : t_(tables) {}

    // `cur` is CurPos, just after the string there went in.
    std::string Check(int cur) const {
        const auto& links = t_.Links;
        const auto& shapes = t_.Shapes;
        // Leaf numbers above cur hold strings from before the last slide.
        auto window = [cur](int v) { return v > cur ? v - kDic : v; };
        auto fault = [](const std::string& what, int node) {
            return what + " (node " + std::to_string(node) + ")";
        };
        for (int root = kDic; root < kDic + 256; ++root) {
            if (links[root].NodePos != 0) return fault("a root records a position", root);
            if (shapes[root].NodeDepth != 1) return fault("a root's depth is not 1", root);
        }
        // The internal nodes in the trie are the ancestors of the leaves in the trie.
        std::vector<int> children(kDic + 256, 0);
        std::vector<int> internal;
        std::vector<bool> seen(kDic, false);
        for (int leaf = kDic; leaf < 2 * kDic; ++leaf) {
            if (links[leaf].ParentNode == 0) continue;
            ++children[links[leaf].ParentNode];
            for (int n = links[leaf].ParentNode; n < kDic && !seen[n];) {
                seen[n] = true;
                internal.push_back(n);
                const int up = links[n].ParentNode;
                if (up <= 0) return fault("an internal node without a parent", n);
                ++children[up];
                n = up;
            }
        }
        for (int n : internal) {
            const int parent = links[n].ParentNode;
            if (shapes[n].ChildCount != children[n] || children[n] < 2)
                return fault("child count " + std::to_string(shapes[n].ChildCount) + ", " +
                                 std::to_string(children[n]) + " children",
                             n);
            if (shapes[n].NodeDepth <= shapes[parent].NodeDepth)
                return fault("not deeper than its parent", n);
            const int recorded = links[n].NodePos & ~kFlag;
            if (recorded < kDic || recorded >= 2 * kDic)
                return fault("a position not in leaf-number form", n);
            // The recorded string, through its replacements, is a leaf below the node.
            int leaf = recorded;
            for (int hops = 0; links[leaf].ParentNode == 0; ++hops) {
                leaf = links[leaf].NextLink;
                if (leaf < kDic || leaf >= 2 * kDic || hops > kDic)
                    return fault("its position has left the dictionary", n);
            }
            int up = links[leaf].ParentNode;
            while (up != n && up < kDic && up > 0) up = links[up].ParentNode;
            if (up != n) return fault("its position is not below it", n);
            // It shares the parent's prefix with the parent's position.
            if (parent < kDic) {
                const int mine = window(recorded);
                const int theirs = window(links[parent].NodePos & ~kFlag);
                if (!std::equal(t_.Window + mine, t_.Window + mine + shapes[parent].NodeDepth,
                                t_.Window + theirs))
                    return fault("its string does not share its parent's prefix", n);
                if (!(links[n].NodePos & kFlag) && mine > theirs)
                    return fault("unflagged, and newer than its parent", n);
            }
        }
        return {};
    }

  private:
    const MatchTables& t_;
};

// The tokens of a finder whose tables start out as `tables` holds them (its window cleared).
std::vector<Token> TokensOver(MatchTables& tables, const Bytes& source) {
    TCompThreadSafety state;
    MemoryStream src(source), dst;
    ScopedRun run(state, src, dst, static_cast<std::int32_t>(source.size()),
                  std::numeric_limits<std::int32_t>::max());
    std::memset(tables.Window, 0, sizeof tables.Window);
    std::vector<Token> tokens;
    auto record = [&tokens](std::uint16_t s, std::uint16_t d) { tokens.push_back({s, d}); };
    MatchFinder<decltype(record)> finder(state, tables, record);
    finder.Run();
    return tokens;
}

TEST(MatchFinder, StartsFromTheSameStateWhateverTheTablesHeld) {
    // A run sets up only what it will read (a small one fewer leaves and slots): tables full of
    // another byte, or left as another source's run left them, give the same tokens.
    Bytes every_byte(3000);
    for (std::size_t i = 0; i < every_byte.size(); ++i)
        every_byte[i] = static_cast<std::uint8_t>(i * 7 % 256);
    Bytes runs;
    for (std::uint32_t i = 0; runs.size() < 7000; ++i)
        runs.insert(runs.end(), 1 + i * 37 % 300, static_cast<std::uint8_t>("ab \n"[i % 4]));
    // Few distinct bytes and many forks: the run sets slots one by one rather than in ranges.
    Bytes four = RandomBytes(2000, 6), two = RandomBytes(2500, 7);
    for (auto& b : four) b = static_cast<std::uint8_t>("ACGT"[b % 4]);
    for (auto& b : two) b = static_cast<std::uint8_t>('0' + b % 2);
    Bytes unique_start = ToBytes("Zq");
    unique_start.insert(unique_start.end(), four.begin(), four.begin() + 1000);
    const Bytes sources[] = {ToBytes("abcabcabcabc and some text, some text"),
                             four,
                             two,
                             unique_start,
                             every_byte,
                             runs,
                             RandomBytes(7934, 1),
                             RandomBytes(7935, 2),
                             RandomBytes(7936, 3),
                             Bytes(7935, ' '),
                             RandomBytes(20000, 4),
                             Bytes(300, 0)};
    auto leftover = std::make_unique<MatchTables>();
    TokensOver(*leftover, RandomBytes(30000, 5));
    for (const Bytes& source : sources) {
        SCOPED_TRACE("size " + std::to_string(source.size()));
        const std::vector<Token> expected = Tokens(source);
        for (const std::uint8_t fill : {0x00, 0xA5, 0xFF}) {
            auto filled = std::make_unique<MatchTables>();
            std::memset(static_cast<void*>(filled.get()), fill, sizeof(MatchTables));
            EXPECT_EQ(TokensOver(*filled, source), expected) << "tables filled with " << +fill;
        }
        auto reused = std::make_unique<MatchTables>(*leftover);
        EXPECT_EQ(TokensOver(*reused, source), expected) << "tables another run left";
        // Each run leaves its tables to the next.
        TokensOver(*leftover, source);
    }
}

TEST(MatchFinder, TrieInvariantsHold) {
    struct Case {
        const char* name;
        Bytes source;
        int every;  // check after every so many tokens
    };
    Bytes runs;
    for (std::uint32_t i = 0; runs.size() < 60000; ++i)
        runs.insert(runs.end(), 1 + i * 37 % 300, static_cast<std::uint8_t>(i % 3));
    Bytes alphabet4 = RandomBytes(40000, 9);
    for (auto& b : alphabet4) b = static_cast<std::uint8_t>("ACGT"[b % 4]);
    Bytes edge = RandomBytes(8191, 3);
    for (int k = 0; k < 3; ++k) edge.insert(edge.end(), edge.begin(), edge.begin() + 8191);
    const Case cases[] = {
        {"text",
         [] {
             static const char* const words[] = {"setup ", "file ",  "installer ", "the ",
                                                 "of ",    "block ", "window\n",   "match ",
                                                 "a ",     "code ",  "folder ",    "entry "};
             std::mt19937 rng(5);
             Bytes b;
             while (b.size() < 40000) {
                 const char* w = words[rng() % std::size(words)];
                 b.insert(b.end(), w, w + std::char_traits<char>::length(w));
             }
             return b;
         }(),
         12},
        {"zeros", Bytes(40000, 0), 1},
        {"runs", runs, 2},
        {"four symbols", alphabet4, 30},
        {"repeat at 8191", edge, 30},
        {"random", RandomBytes(30000, 4), 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TCompThreadSafety state;
        MemoryStream src(c.source), dst;
        ScopedRun run(state, src, dst, static_cast<std::int32_t>(c.source.size()),
                      std::numeric_limits<std::int32_t>::max());
        auto tables = std::make_unique<MatchTables>();
        const TrieCheck check(*tables);
        std::size_t covered = 0, tokens = 0, checks = 0;
        std::string first_fault;
        auto sink = [&](std::uint16_t symbol, std::uint16_t) {
            // CurPos stands one past the token's first byte: 8448 + that source index in the
            // first round, then 8192 + its offset since each slide.
            const std::size_t next = covered + 1;
            const int cur = next < 7936 ? static_cast<int>(8448 + next)
                                        : static_cast<int>(8192 + (next - 7936) % 8192);
            covered += symbol < 256 ? 1 : symbol - 253u;
            if (++tokens % static_cast<std::size_t>(c.every) != 0 || !first_fault.empty()) return;
            ++checks;
            first_fault = check.Check(cur);
            if (!first_fault.empty()) first_fault += " before source byte " + std::to_string(next);
        };
        MatchFinder<decltype(sink)> finder(state, *tables, sink);
        finder.Run();
        EXPECT_EQ(first_fault, "");
        EXPECT_EQ(covered, c.source.size());
        EXPECT_GE(checks, 40u);
    }
}

}  // namespace
}  // namespace pondrel::testing
