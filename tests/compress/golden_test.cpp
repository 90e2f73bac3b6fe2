// Golden outputs of the byte-exact coder: for each case (generator, seed, size) the block that
// TCompress writes must have the length and the SHA-256 recorded in tests/data/golden_blocks.csv,
// and must decode back to its source. A change of one output bit anywhere fails the row that
// shows it; each case is a test of its own, named after its row
// (Rows/GoldenBlock.MatchesTheTable/text_16_1000000).
//
// The cases cover tiny sources (stored by size), stored fallbacks (noise, and an allowance spent
// only near the end), sources beginning with the block signature (coded whatever the cost),
// sources around the dictionary and window sizes (8192, 8448, 16384, 16640), multi-block sources
// up to a few MB, blocks of literals only (closed at 14544 tokens), repeats at and beyond the far
// edge of the dictionary, long runs (matches of 256), and skewed byte weights (symbol codes of up
// to 14 bits, which the decoder reads through its second-level tables).
//
// The generators are written here with their own random number generator, so the sources are the
// same on every machine and with every standard library.
//
// To rewrite the table after a deliberate change of the output, run this from the source folder
// (one command):
//   PONDREL_GOLDEN_WRITE=tests/data/golden_blocks.csv
//       build/bin/compress_tests --gtest_filter='*Golden*'
// and read the diff. The rows of the old table still fail in that run: no new table is taken
// unseen.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "compress/compress.h"
#include "compress/expand.h"
#include "compress/stream.h"

namespace pondrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// SplitMix64: a small generator whose every output is fixed by its seed.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // A number in 0..n-1 (n small: the bias is far below anything a test could see).
    unsigned Below(unsigned n) { return static_cast<unsigned>(Next() % n); }
    std::uint8_t Byte() { return static_cast<std::uint8_t>(Next() >> 56); }

  private:
    std::uint64_t state_;
};

// --- generators ---

Bytes Zeros(std::uint64_t, std::size_t n) {
    return Bytes(n, 0);
}

Bytes Random(std::uint64_t seed, std::size_t n) {
    Rng rng(seed);
    Bytes b(n);
    for (auto& x : b) x = rng.Byte();
    return b;
}

// Random bytes behind the block signature: such a source is always coded, at whatever length.
Bytes RandomSignature(std::uint64_t seed, std::size_t n) {
    Bytes b = Random(seed, n);
    for (std::size_t i = 0; i < 5 && i < n; ++i) b[i] = kBlockSignature[i];
    return b;
}

// Words of a small vocabulary, the common ones far more often (the lower of two draws), in
// sentences and lines of about 70 characters.
Bytes Text(std::uint64_t seed, std::size_t n) {
    static const char* const kWords[] = {
        "the",     "of",     "and",     "to",      "a",       "in",      "is",     "it",
        "that",    "for",    "file",    "setup",   "folder",  "block",   "window", "with",
        "on",      "as",     "by",      "be",      "this",    "program", "which",  "from",
        "or",      "are",    "data",    "name",    "size",    "each",    "when",   "not",
        "install", "path",   "version", "user",    "copy",    "entry",   "read",   "write",
        "table",   "length", "match",   "code",    "stream",  "header",  "output", "source",
        "archive", "byte",   "error",   "message", "options", "system",  "value",  "until"};
    constexpr unsigned kCount = std::size(kWords);
    Rng rng(seed);
    Bytes b;
    b.reserve(n + 16);
    std::size_t line = 0;
    bool start = true;
    while (b.size() < n) {
        const std::string_view word = kWords[std::min(rng.Below(kCount), rng.Below(kCount))];
        const bool capital = start;
        start = rng.Below(12) == 0;
        const char* mark = !start ? "" : rng.Below(4) == 0 ? "," : ".";
        const std::size_t length = word.size() + (start ? 1 : 0);
        if (line + length > 70) {
            b.push_back('\n');
            line = 0;
        } else if (!b.empty()) {
            b.push_back(' ');
            ++line;
        }
        b.insert(b.end(), word.begin(), word.end());
        if (capital) b[b.size() - word.size()] = static_cast<std::uint8_t>(word[0] - 'a' + 'A');
        if (start) b.push_back(static_cast<std::uint8_t>(*mark));
        line += length;
    }
    b.resize(n);
    return b;
}

// Records of a program-like file: address tables, zero padding, instruction-like byte patterns
// and short stretches of noise.
Bytes Binary(std::uint64_t seed, std::size_t n) {
    Rng rng(seed);
    Bytes b;
    b.reserve(n + 32);
    std::uint32_t address = 0x401000;
    while (b.size() < n) {
        switch (rng.Below(4)) {
            case 0:
                for (int i = 0; i < 4; ++i)
                    b.push_back(static_cast<std::uint8_t>(address >> 8 * i));
                address += 16 + rng.Below(64);
                break;
            case 1:
                b.insert(b.end(), rng.Below(24), 0);
                break;
            case 2:
                b.insert(b.end(), {0x48, 0x8b, 0x45, static_cast<std::uint8_t>(rng.Below(16) * 8)});
                break;
            default:
                for (int i = 0; i < 6; ++i) b.push_back(rng.Byte());
        }
    }
    b.resize(n);
    return b;
}

// Text with stretches of noise between, so that the codes change from block to block.
Bytes Mixed(std::uint64_t seed, std::size_t n) {
    Rng rng(seed);
    Bytes b;
    b.reserve(n + 70000);
    std::uint64_t part = 0;
    while (b.size() < n) {
        const Bytes text = Text(seed * 1000 + part, 20000 + rng.Below(30000));
        const Bytes noise = Random(seed * 1000 + part + 500, 1000 + rng.Below(8000));
        b.insert(b.end(), text.begin(), text.end());
        b.insert(b.end(), noise.begin(), noise.end());
        ++part;
    }
    b.resize(n);
    return b;
}

// Byte k with a weight falling by the ratio num/den from one byte to the next: a few common
// symbols and a long tail of rare ones with long codes (up to 14 bits here; the cut to 16 bits
// needs a block of near-Fibonacci counts, which the match finder does not let a source steer to,
// and is tested on the code builder itself).
Bytes Skewed(std::uint64_t seed, std::size_t n, unsigned num, unsigned den) {
    Rng rng(seed);
    Bytes b(n);
    for (auto& x : b) {
        unsigned k = 0;
        while (k < 255 && rng.Below(den) < num) ++k;
        x = static_cast<std::uint8_t>(k);
    }
    return b;
}
Bytes GeometricHalf(std::uint64_t seed, std::size_t n) {
    return Skewed(seed, n, 1, 2);
}
Bytes GeometricPhi(std::uint64_t seed, std::size_t n) {  // ratio 0.618
    return Skewed(seed, n, 618, 1000);
}

// Random bytes over an alphabet of four: many short matches at short distances.
Bytes FourSymbols(std::uint64_t seed, std::size_t n) {
    Rng rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>("ACGT"[rng.Below(4)]);
    return b;
}

// Runs of one byte, 1 to 1000 long: matches of every length up to the longest, 256.
Bytes Runs(std::uint64_t seed, std::size_t n) {
    Rng rng(seed);
    Bytes b;
    b.reserve(n + 1000);
    while (b.size() < n) b.insert(b.end(), 1 + rng.Below(1000), rng.Byte());
    b.resize(n);
    return b;
}

// Every pair of bytes in order: no 3-byte string repeats within the dictionary, so every token
// is a literal and every block but the last is full.
Bytes Pairs(std::uint64_t, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 2 ? i / 2 : i / 512);
    return b;
}

// A random pattern repeated: matches reach back exactly one period. 8191 is the farthest the
// coder reaches, 8192 and 8193 lie beyond it.
template <std::size_t Period>
Bytes Periodic(std::uint64_t seed, std::size_t n) {
    const Bytes pattern = Random(seed, Period);
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = pattern[i % Period];
    return b;
}

struct Generator {
    const char* name;
    Bytes (*make)(std::uint64_t seed, std::size_t n);
};

const Generator kGenerators[] = {
    {"zeros", Zeros},
    {"random", Random},
    {"random_signature", RandomSignature},
    {"text", Text},
    {"binary", Binary},
    {"mixed", Mixed},
    {"geometric_half", GeometricHalf},
    {"geometric_phi", GeometricPhi},
    {"four_symbols", FourSymbols},
    {"runs", Runs},
    {"pairs", Pairs},
    {"period7", Periodic<7>},
    {"period8191", Periodic<8191>},
    {"period8192", Periodic<8192>},
    {"period8193", Periodic<8193>},
};

const Generator* FindGenerator(const std::string& name) {
    for (const Generator& g : kGenerators)
        if (name == g.name) return &g;
    return nullptr;
}

// --- the cases ---

struct Case {
    const char* generator;
    std::uint64_t seed;
    std::size_t size;
};

const Case kCases[] = {
    // Tiny: below 21 bytes stored by size; at 21 the allowance is 0 and the coder gives up at once.
    {"zeros", 0, 0},
    {"zeros", 0, 1},
    {"text", 1, 20},
    {"zeros", 0, 21},
    {"zeros", 0, 22},
    {"text", 1, 64},
    {"text", 2, 300},
    {"random_signature", 1, 5},
    {"random_signature", 2, 21},
    {"random_signature", 3, 64},
    // Stored fallbacks: noise never shrinks; the signature keeps the same noise coded.
    {"random", 1, 1000},
    {"random", 2, 70000},
    {"random_signature", 4, 70000},
    // Around the dictionary (8192), the first read (8448 with the look-ahead) and the window
    // (16384 + 256), where the window slides.
    {"text", 3, 8191},
    {"text", 3, 8192},
    {"text", 3, 8193},
    {"binary", 4, 8448},
    {"binary", 4, 8449},
    {"text", 5, 16383},
    {"text", 5, 16384},
    {"text", 5, 16385},
    {"binary", 6, 16640},
    {"binary", 6, 16641},
    // Repeats at and beyond the far edge of the dictionary: 8191 back is the farthest reach; from
    // 8192 on the noise finds no match and is stored, its allowance spent only near the end.
    {"period8191", 7, 40000},
    {"period8192", 8, 40000},
    {"period8193", 9, 40000},
    {"period7", 10, 5000},
    // Skewed weights: long symbol codes, short matches, long runs, literals only.
    {"geometric_half", 11, 60000},
    {"geometric_phi", 12, 60000},
    {"geometric_phi", 13, 200000},
    {"four_symbols", 14, 100000},
    {"runs", 15, 200000},
    {"pairs", 0, 40000},
    {"pairs", 0, 131072},
    // Multi-block sources up to a few MB.
    {"text", 16, 1000000},
    {"binary", 17, 600000},
    {"mixed", 18, 500000},
    {"zeros", 0, 3000000},
};

// --- the table ---

std::string Sha256Hex(const Bytes& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static const char* const kDigits = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}

struct Row {
    std::string form;  // "coded" or "stored"
    std::uint64_t block_length = 0;
    std::string sha256;
    bool operator==(const Row&) const = default;
};

using Key = std::tuple<std::string, std::uint64_t, std::uint64_t>;

std::string KeyText(const Key& k) {
    return std::get<0>(k) + "," + std::to_string(std::get<1>(k)) + "," +
           std::to_string(std::get<2>(k));
}

std::string RowText(const Key& k, const Row& r) {
    return KeyText(k) + "," + r.form + "," + std::to_string(r.block_length) + "," + r.sha256;
}

constexpr const char* kTableHeader = "generator,seed,size,form,block_length,sha256";

std::string TablePath() {
    return std::string(PONDREL_TEST_DATA) + "/golden_blocks.csv";
}

// The checked-in table; a malformed line fails the test that reads it.
std::map<Key, Row> ReadTable() {
    std::ifstream in(TablePath());
    EXPECT_TRUE(in) << "cannot open " << TablePath();
    std::map<Key, Row> table;
    std::string line;
    if (!std::getline(in, line)) return table;
    EXPECT_EQ(line, kTableHeader);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string part; std::getline(fields, part, ',');) f.push_back(part);
        if (f.size() != 6) {
            ADD_FAILURE() << "malformed table line: " << line;
            continue;
        }
        const Key key{f[0], std::stoull(f[1]), std::stoull(f[2])};
        const bool fresh = table.emplace(key, Row{f[3], std::stoull(f[4]), f[5]}).second;
        EXPECT_TRUE(fresh) << "row given twice: " << KeyText(key);
    }
    return table;
}

Bytes CompressToBlock(const Bytes& source) {
    MemoryStream in(source), out;
    TCompress compress;
    compress.CompressStream(out, in, kMethodLH5);
    return out.Bytes();
}

Key KeyOf(const Case& c) {
    return {c.generator, c.seed, c.size};
}

// The row of a case as the coder gives it now. Fails the test when the block does not decode to
// its source: a table rewritten from it would pin a fault.
Row Compute(const Case& c) {
    const Generator* g = FindGenerator(c.generator);
    if (g == nullptr) {
        ADD_FAILURE() << "no generator " << c.generator;
        return {};
    }
    const Bytes source = g->make(c.seed, c.size);
    EXPECT_EQ(source.size(), c.size);
    const Bytes block = CompressToBlock(source);
    EXPECT_TRUE(ExpandBlock(block.data(), block.size(), c.size) == source)
        << "the block does not decode to its source";
    const BlockInfo info =
        InspectBlock(block.data(), std::min<std::size_t>(block.size(), kBlockHeaderSize),
                     static_cast<std::int64_t>(block.size()));
    return {info.coded ? "coded" : "stored", block.size(), Sha256Hex(block)};
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << KeyText(KeyOf(c));
}

class GoldenBlock : public testing::TestWithParam<Case> {};

TEST_P(GoldenBlock, MatchesTheTable) {
    const Key key = KeyOf(GetParam());
    const std::map<Key, Row> table = ReadTable();
    const Row row = Compute(GetParam());
    const auto it = table.find(key);
    ASSERT_NE(it, table.end()) << "no row in the table; computed: " << RowText(key, row);
    EXPECT_EQ(RowText(key, row), RowText(key, it->second)) << "computed vs table";
}

INSTANTIATE_TEST_SUITE_P(Rows, GoldenBlock, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) {
                             return std::string(p.param.generator) + "_" +
                                    std::to_string(p.param.seed) + "_" +
                                    std::to_string(p.param.size);
                         });

// Every row of the table belongs to a case, once. With PONDREL_GOLDEN_WRITE set, computes every
// case and writes the table there.
TEST(GoldenTable, HoldsOnlyTheCases) {
    std::set<Key> cases;
    for (const Case& c : kCases) EXPECT_TRUE(cases.insert(KeyOf(c)).second) << "case given twice";
    for (const auto& [key, row] : ReadTable())
        EXPECT_TRUE(cases.count(key)) << "table row without a case: " << RowText(key, row);

    if (const char* path = std::getenv("PONDREL_GOLDEN_WRITE")) {
        std::ofstream out(path, std::ios::trunc);
        out << kTableHeader << '\n';
        for (const Case& c : kCases) out << RowText(KeyOf(c), Compute(c)) << '\n';
        out.close();
        EXPECT_TRUE(out.good()) << "cannot write " << path;
    }
}

}  // namespace
}  // namespace pondrel
