// Test helpers: run the LH5 coder without an output allowance, record the token stream, replay
// tokens, and format bytes.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "comp_state.h"
#include "lh5_match.h"

namespace pondrel::testing {

using Bytes = std::vector<std::uint8_t>;

struct Token {
    int symbol;
    int distance;  // distance value (distance - 1); 0 for literals
    bool operator==(const Token&) const = default;
};

inline Token Lit(int b) {
    return {b, 0};
}
inline Token Match(int length, int distance) {
    return {length + 253, distance - 1};
}

inline Bytes ToBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The sum of the bytes modulo 2^32, as a block header's checksum holds it.
inline std::uint32_t Sum(const Bytes& b) {
    std::uint32_t s = 0;
    for (auto c : b) s += c;
    return s;
}

// The block that the compression component writes for a source (method 4).
inline Bytes CompressBlock(const Bytes& source) {
    MemoryStream in(source), out;
    TCompress c;
    c.CompressStream(out, in, kMethodLH5);
    return out.Bytes();
}

inline std::string Hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out += ' ';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

inline Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// The raw LH5 stream for a source, with no output allowance (as if coding always paid).
inline Bytes CodeRaw(const Bytes& source) {
    TCompThreadSafety state;
    MemoryStream src(source), dst;
    ScopedRun run(state, src, dst, static_cast<std::int32_t>(source.size()),
                  std::numeric_limits<std::int32_t>::max());
    CompressLH5(state);
    run.FlushTail();
    return dst.Bytes();
}

// The token stream the match finder produces for a source.
inline std::vector<Token> Tokens(const Bytes& source) {
    TCompThreadSafety state;
    MemoryStream src(source), dst;
    ScopedRun run(state, src, dst, static_cast<std::int32_t>(source.size()),
                  std::numeric_limits<std::int32_t>::max());
    auto tables = std::make_unique<MatchTables>();
    std::vector<Token> tokens;
    auto record = [&tokens](std::uint16_t s, std::uint16_t d) { tokens.push_back({s, d}); };
    MatchFinder<decltype(record)> finder(state, *tables, record);
    finder.Run();
    return tokens;
}

// Rebuilds the source from tokens; fails (returns false) on a distance before the start.
inline bool Replay(const std::vector<Token>& tokens, Bytes& out) {
    out.clear();
    for (const Token& t : tokens) {
        if (t.symbol < 256) {
            out.push_back(static_cast<std::uint8_t>(t.symbol));
            continue;
        }
        const std::size_t length = static_cast<std::size_t>(t.symbol - 253);
        const std::size_t distance = static_cast<std::size_t>(t.distance) + 1;
        if (distance > out.size()) return false;
        for (std::size_t i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
    }
    return true;
}

}  // namespace pondrel::testing
