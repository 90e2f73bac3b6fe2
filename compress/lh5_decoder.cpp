// The LH5 decoder: turns a coded block back into the original bytes.
//
// How it works
//  - Input. The coded data is read in chunks of 64 KiB (the stream form) or straight from the
//    caller's memory (the memory form). A 64-bit bit buffer holds the next bits MSB-first; while at
//    least 8 input bytes are left it is refilled with one unaligned 8-byte load and no loop, so
//    that it always holds 56 bits or more, enough for a whole token (symbol code up to 16 bits,
//    distance class code up to 16, extra bits up to 12). Near the end of the data the refill goes
//    byte by byte and, past the end, feeds zero bits while counting them: the data has run short
//    exactly when more padding bits were fed than are still unread. That test is made at the end
//    of every block, at the end of the data, and before any other fault is reported, so a short
//    block is always reported as truncated and never as the fault its zero padding happens to form.
//  - Codes. Every block carries three canonical codes (length code, symbols, distance classes),
//    given as code lengths. Each is checked to be complete (Kraft sum exactly 1) unless it is
//    written in the single-symbol form, and is turned into a lookup table: the symbol code into a
//    12-bit first-level table with 16-entry second-level tables for the codes of 13..16 bits, the
//    two small codes into 8-bit tables with 256-entry second-level tables. Tables are filled in
//    canonical code order with the code kept in a register: the symbols of each length are listed
//    while the lengths are read, the codes longer than the first level take the top of the code
//    space, so every entry is written exactly once, no table is cleared first, and runs of
//    entries go 16 bytes at a time. A block whose codes equal those the tables were made from
//    (the same lengths, or the same single symbol) keeps the tables as they are.
//    Entries of the symbol and class tables are 32 bits and say all a token step needs:
//      class entry: the code length, the extra bits, the bits to drop for both, and the distance
//      with its extra bits 0;
//      symbol entry: a literal, a match length, or (first level) the second-level table to look
//      in. Since the class code follows the symbol code, a first-level match entry whose code
//      leaves room in the 12 index bits for the class code that the following index bits begin
//      with carries that class too ("joined" entries: over 90% of matches in text and binaries).
//      Such a match costs one lookup, one shift of the bit buffer and a few operations for the
//      distance. The joined entries of a code of L bits depend only on L and the index, so they
//      are made once per code length and the match length is added in. For this the symbol
//      table is made after the class code is read; the symbol code's completeness is still
//      checked right after its lengths, where the decoder has always reported it, and a block
//      that repeats the symbol lengths with another class code gets its symbol table remade.
//  - Tokens: the fast path and the careful path. Before each run of tokens the loop computes how
//    many tokens n can go without any check but the distance: n is at most the tokens left in the
//    block, at most (output room before the flush point and the declared end) / 256, since a
//    token writes at most 256 bytes, and at most (input bytes left - 16) / 6, since a token reads
//    at most 44 bits. Within those n tokens the fast path may assume that every refill has 8 real
//    input bytes to load (no padding, no read of the source), that no match runs past the
//    declared size or the output chunk, and that 256 + 64 bytes of slack follow the chunk for
//    the wide copies; once 8192 bytes of output precede the run, as far as the longest distance
//    reaches, it does not check distances at all. It refills a token at its start, after looking up
//    the token's entry in the bits still buffered (at least 12 are), so the lookup does not wait
//    for the load; a token after a first-level literal (at most 12 bits, leaving 44) shares that
//    literal's refill, except the run's last token, which always gets its own. It runs as a
//    function of its own that calls nothing, so the decoder's state stays in registers. When n is 0
//    (near the end of the input, of the output chunk or of the declared size) one token goes
//    through the careful path, which refills, checks and faults exactly as the decoder always has.
//    Why the faults stay where they were: a fault's offset is the position of the last bit read,
//    which is the same whatever the refill schedule; the truncation test compares padding with
//    unread bits, likewise; the checks come in the same order on the same bits. The one thing the
//    schedule decides is when the stream form asks its source for the next chunk (only at a
//    refill that finds fewer than 8 bytes), and a source that ends early is reported at that
//    moment. After a refill the buffer state depends on the bit position alone, so the fast path,
//    which never comes within 16 bytes of the chunk end, hands the careful path the state the
//    token-by-token schedule would have: the last refill at the start of the last token. The
//    source is therefore read at the same tokens as before and a short source gives the same
//    fault.
//  - Output. The output buffer holds the 8192-byte history followed by up to 256 KiB of new output
//    (less for a small block) plus slack for the wide copies. When the new part is full it is
//    added to the checksum (16 bytes a step) and written out in one piece, and the last 8192
//    bytes move to the front as the history of what follows. Matches are copied 16 bytes at a time
//    when the distance is 16 or more (always 32 bytes first, which covers most matches without a
//    loop), 8 at a time for distances 8..15, as a filled word for distance 1 and as a repeated
//    8-byte pattern for distances 2..7. A copy may write up to 31 bytes past the match into the
//    slack or the output still to come; they are overwritten before anything reads them, and a
//    copy reads only bytes already written.
//  - Checks. Every count read from the data is checked against its table before use: the table
//    counts (19 / 510 / 14), the single symbols, code lengths above 16, zero runs past the end of
//    the symbol length table, the completeness of every code, a token count of 0, a distance
//    reaching before the start of the output, a match running past the declared size, tokens left
//    once the output is complete, whole bytes left after the coded data, and the checksum. Every
//    loop either consumes input bits or produces output, and the output is bounded by the size
//    declared in the header, so no input makes the decoder hang.
//  - Memory. Fixed tables and scratch (about 110 KiB) and the two buffers (about 330 KiB at most),
//  whatever the
//    block size; the memory form also holds the output it returns, whose size it checks against
//    the caller's limit before allocating it.

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "compress/expand.h"

// The token steps of the fast path are lambdas used at several places; inlined, the decoder's
// state stays in registers.
#if defined(__GNUC__) || defined(__clang__)
#define PONDREL_INLINE __attribute__((always_inline))
#else
#define PONDREL_INLINE
#endif

namespace pondrel {

namespace {

constexpr std::size_t kHistory = 8192;            // the LH5 dictionary
constexpr std::size_t kOutChunk = 256 * 1024;     // new output between two flushes
constexpr std::size_t kOutSlack = 256 + 64;       // one longest match plus the copy overshoot
constexpr std::size_t kInChunk = 64 * 1024;       // bytes asked of each read of the source
constexpr std::size_t kStoredChunk = 256 * 1024;  // copy unit of stored blocks
constexpr int kMaxCodeLength = 16;

constexpr int kSymbols = 510;  // 256 literals + 254 match lengths (3..256)
constexpr int kClasses = 14;   // distance classes
constexpr int kLenCodes = 19;  // code-length code

// The fast path's bounds: a token writes at most kMaxMatch bytes and reads at most 44 bits, less
// than kInPerToken bytes; kInMargin bytes stay unread behind the last refill's 8-byte load.
constexpr std::int64_t kMaxMatch = 256;
constexpr std::int64_t kInPerToken = 6;
constexpr std::int64_t kInMargin = 16;

std::uint64_t ByteSwap64(std::uint64_t v) {
#if defined(_MSC_VER) && !defined(__clang__)
    return _byteswap_uint64(v);
#else
    return __builtin_bswap64(v);
#endif
}

std::uint64_t LoadBE64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = ByteSwap64(v);
    return v;
}

#if defined(__SSE2__) || defined(_M_X64)
// Sum of the bytes modulo 2^32: each 16-byte load is summed into two 64-bit lanes by PSADBW.
std::uint32_t SumBytes(const std::uint8_t* p, std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero;
    __m128i b = zero;
    for (; n >= 32; n -= 32, p += 32) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        a = _mm_add_epi64(a, _mm_sad_epu8(x, zero));
        b = _mm_add_epi64(b, _mm_sad_epu8(y, zero));
    }
    std::uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(a, b));
    std::uint64_t total = lanes[0] + lanes[1];
    while (n--) total += *p++;
    return static_cast<std::uint32_t>(total);
}
#else
// Sum of the bytes modulo 2^32, eight bytes per step: byte lanes are added into 16-bit lanes,
// which are folded into the total before they can overflow.
std::uint32_t SumBytes(const std::uint8_t* p, std::size_t n) {
    constexpr std::uint64_t kLow = 0x00ff00ff00ff00ffULL;
    std::uint64_t total = 0;
    while (n >= 8) {
        std::size_t steps = std::min<std::size_t>(n / 8, 128);  // 128 * 510 < 65536
        std::uint64_t lanes = 0;
        for (std::size_t i = 0; i < steps; ++i, p += 8) {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            lanes += (v & kLow) + ((v >> 8) & kLow);
        }
        n -= steps * 8;
        total +=
            (lanes & 0xffff) + ((lanes >> 16) & 0xffff) + ((lanes >> 32) & 0xffff) + (lanes >> 48);
    }
    while (n--) total += *p++;
    return static_cast<std::uint32_t>(total);
}
#endif

// Table fills. Runs are powers of two; from 4 entries on they go 16 bytes at a time.
#if defined(__SSE2__) || defined(_M_X64)
inline void FillEntries(std::uint32_t* at, std::size_t count, std::uint32_t e) {
    if (count >= 4) {
        const __m128i v = _mm_set1_epi32(static_cast<int>(e));
        for (std::size_t i = 0; i < count; i += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at + i), v);
        return;
    }
    at[0] = e;
    if (count == 2) at[1] = e;
}
// at[j] = from[j] | high for j < count.
inline void OrEntries(std::uint32_t* at, const std::uint32_t* from, std::size_t count,
                      std::uint32_t high) {
    if (count >= 4) {
        const __m128i v = _mm_set1_epi32(static_cast<int>(high));
        for (std::size_t i = 0; i < count; i += 4) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at + i), _mm_or_si128(x, v));
        }
        return;
    }
    for (std::size_t j = 0; j < count; ++j) at[j] = from[j] | high;
}
#else
inline void FillEntries(std::uint32_t* at, std::size_t count, std::uint32_t e) {
    std::fill_n(at, count, e);
}
inline void OrEntries(std::uint32_t* at, const std::uint32_t* from, std::size_t count,
                      std::uint32_t high) {
    for (std::size_t j = 0; j < count; ++j) at[j] = from[j] | high;
}
#endif

// Fills a two-level table for a small complete canonical code of up to 16 bits over n symbols,
// P index bits in the first level and 16 - P in the second. `per_length` counts the codes of each
// length. Codes go out in canonical order (by length, then symbol) while the symbols are visited
// in symbol order: each length keeps its own next code. The codes longer than P bits take the top
// of the code space, so the first-level entries they share form one run from `first_long`, and
// the entry at head h points to second-level table h - first_long. Every entry of the first
// level, and of each second-level table in use, is written exactly once, since the code is
// complete. (The symbol table, with its 510 symbols, is filled from per-length lists instead.)
template <int P, class Entry, class MakeEntry, class MakePointer>
void FillTable(Entry* first, Entry* second, const std::uint8_t* lengths, int n,
               const std::uint32_t* per_length, MakeEntry entry, MakePointer pointer) {
    constexpr int kSub = kMaxCodeLength - P;
    std::uint32_t next[kMaxCodeLength + 1];
    std::uint32_t code = 0;  // left-aligned in 16 bits
    for (int len = 1; len <= kMaxCodeLength; ++len) {
        next[len] = code;
        code += per_length[len] << (kMaxCodeLength - len);
    }
    const std::uint32_t first_long = next[P + 1] >> kSub;
    for (int s = 0; s < n; ++s) {
        const int len = lengths[s];
        if (len == 0) continue;
        const std::uint32_t c = next[len];
        next[len] = c + (1u << (kMaxCodeLength - len));
        const std::uint32_t head = c >> kSub;
        if (len <= P) {
            std::fill_n(first + head, std::size_t{1} << (P - len),
                        entry(static_cast<unsigned>(s), len));
        } else {
            const std::uint32_t k = head - first_long;
            first[head] = pointer(k);
            std::fill_n(second + ((k << kSub) | (c & ((1u << kSub) - 1))),
                        std::size_t{1} << (kMaxCodeLength - len),
                        entry(static_cast<unsigned>(s), len));
        }
    }
}

// The length code's table: 16-bit entries, symbol << 5 | length; in the first level, 0x8000 | k
// points to the k-th second-level table, which is indexed by the 8 code bits after the first 8.
struct LenCodeTable {
    static constexpr int kBits = 8;
    std::uint16_t first[1 << kBits];
    std::uint16_t second[kLenCodes << (kMaxCodeLength - kBits)];
};

// Decodes one length-code symbol from the top of `bits` (at least 16 valid bits) and drops it.
inline unsigned DecodeLenCode(const LenCodeTable& t, std::uint64_t& bits, int& count) {
    unsigned e = t.first[bits >> 56];
    if (e & 0x8000) e = t.second[((e & 0x7fffu) << 8) | ((bits >> 48) & 0xff)];
    const unsigned len = e & 31;
    bits <<= len;
    count -= static_cast<int>(len);
    return e >> 5;
}

// Symbol table entries (32 bits):
//   bit 31       a literal: bits 0..4 its code bits, bits 16..23 the byte
//   bit 30       (first level) bits 16..28 number the second-level table to look in
//   bit 29       (first level) a match with its distance class: the class code follows the
//                symbol code within the 12 index bits. Bits 0..4: the bits of both codes and
//                of the extra bits, dropped together; 5..9: the bits of both codes; 10..13: the
//                extra bits; 14: class 0 (distance 1); 16..24: the match length
//   none         a match whose class is decoded next: bits 0..4 the code bits, 16..24 the length
constexpr std::uint32_t kSymLiteral = 1u << 31;
constexpr std::uint32_t kSymSubtable = 1u << 30;
constexpr std::uint32_t kSymMatchClass = 1u << 29;

struct SymbolTable {
    static constexpr int kBits = 12;
    std::uint32_t first[1 << kBits];
    std::uint32_t second[kSymbols << (kMaxCodeLength - kBits)];
};

constexpr std::uint32_t SymbolEntry(unsigned symbol, unsigned len) {
    if (symbol < 256) return kSymLiteral | len | symbol << 16;
    return len | (symbol - 253) << 16;
}

// Distance-class table entries (32 bits):
//   bits 0..4    code bits plus extra bits, dropped together
//   bits 5..9    code bits
//   bits 10..13  extra bits
//   bits 16..28  the distance when the extra bits are 0
//   bit 31       (first level) bits 0..15 number the second-level table to look in
constexpr std::uint32_t kClassSubtable = 1u << 31;

struct ClassTable {
    static constexpr int kBits = 8;
    std::uint32_t first[1 << kBits];
    std::uint32_t second[kClasses << (kMaxCodeLength - kBits)];
};

constexpr std::uint32_t ClassEntry(unsigned cls, unsigned len) {
    const unsigned extra = cls > 1 ? cls - 1 : 0;
    const unsigned base = cls > 1 ? (1u << extra) + 1 : cls + 1;
    return (len + extra) | len << 5 | extra << 10 | base << 16;
}

// The distance given by class entry `c`, with `bits` still holding the class code at the top.
inline std::size_t Distance(std::uint32_t c, std::uint64_t bits) {
    const std::uint64_t extra_bits = bits << ((c >> 5) & 31);
    const unsigned extra = (c >> 10) & 15;
    return (c >> 16) + static_cast<std::size_t>((extra_bits >> (63 - extra)) >> 1);
}

// The first-level entry of a match code `code_bits` long (length 0) joined with a class code
// `class_bits` long, whose class entry is `c`.
constexpr std::uint32_t JoinedMatchEntry(unsigned code_bits, unsigned class_bits, std::uint32_t c,
                                         bool class0) {
    const unsigned codes = code_bits + class_bits;
    const unsigned extra = (c >> 10) & 15;
    return kSymMatchClass | (codes + extra) | codes << 5 | extra << 10 | (class0 ? 1u : 0u) << 14;
}

// The distance of a match entry with its class, `bits` holding the entry's codes at the top.
inline std::size_t MatchDistance(std::uint32_t e, std::uint64_t bits) {
    const unsigned extra = (e >> 10) & 15;
    const std::uint64_t extra_bits = ((bits << ((e >> 5) & 31)) >> (63 - extra)) >> 1;
    return (std::size_t{1} << extra) + 1 - ((e >> 14) & 1) + static_cast<std::size_t>(extra_bits);
}

// Copies a match of `length` bytes from `distance` back (both checked by the caller) and returns
// the end of the match. Writes up to 31 bytes past it; reads only bytes already written.
inline std::uint8_t* CopyMatch(std::uint8_t* op, std::size_t distance, unsigned length) {
    const std::uint8_t* from = op - distance;
    std::uint8_t* const end = op + length;
    if (distance >= 16) {
        std::memcpy(op, from, 16);
        std::memcpy(op + 16, from + 16, 16);
        if (length > 32) {
            op += 32;
            from += 32;
            do {
                std::memcpy(op, from, 16);
                op += 16;
                from += 16;
            } while (op < end);
        }
    } else if (distance >= 8) {
        do {
            std::memcpy(op, from, 8);
            op += 8;
            from += 8;
        } while (op < end);
    } else if (distance == 1) {
        const std::uint64_t fill = std::uint64_t{*from} * 0x0101010101010101ULL;
        do {
            std::memcpy(op, &fill, 8);
            std::memcpy(op + 8, &fill, 8);
            op += 16;
        } while (op < end);
    } else {
        // Period 2..7: the first `distance` bytes repeated through a word (byte i at bits 8i..),
        // stored at a stride that is a multiple of the period.
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < distance; ++i) word |= std::uint64_t{from[i]} << (8 * i);
        word |= word << (8 * distance);
        if (distance < 4) word |= word << (16 * distance);
        if constexpr (std::endian::native == std::endian::big) word = ByteSwap64(word);
        const std::size_t stride = 8 / distance * distance;
        do {
            std::memcpy(op, &word, 8);
            op += stride;
        } while (op < end);
    }
    return end;
}

// The state the token loops share: the next output byte and the bit reader.
struct TokenState {
    std::uint8_t* op;
    const std::uint8_t* ip;
    std::uint64_t bits;
    int count;
};

// The class code and extra bits of a match at the top of `bits` (at least 28 bits buffered);
// drops them and returns the distance.
inline std::size_t DecodeDistance(const ClassTable& ct, std::uint64_t& bits, int& count) {
    std::uint32_t c = ct.first[bits >> 56];
    if (c & kClassSubtable) c = ct.second[(c & 0xffff) << 8 | ((bits >> 48) & 0xff)];
    const std::size_t distance = Distance(c, bits);
    bits <<= c & 31;
    count -= static_cast<int>(c & 31);
    return distance;
}

// The fast path (see the design note): decodes n tokens, n > 0, which the caller has bounded so
// that every refill finds 8 input bytes and no match passes the declared size or the output's
// slack. A token is refilled at its start, after its entry has been looked up in the bits still
// buffered; a token after a first-level literal shares the literal's refill, except the last one.
// Returns 0, or the distance of a match that reaches before `valid`, with the state standing just
// after that match's codes; without kCheckDistance (8192 bytes or more of output before the run,
// as many as the longest distance reaches) it does not look. Nothing in here calls out, so the
// whole state stays in registers.
template <bool kCheckDistance>
std::size_t FastTokens(const SymbolTable& st, const ClassTable& ct, TokenState& state,
                       std::int64_t n, const std::uint8_t* valid) {
    std::uint8_t* op = state.op;
    const std::uint8_t* ip = state.ip;
    std::uint64_t bits = state.bits;
    int count = state.count;
    std::size_t bad = 0;
    const auto refill = [&]() PONDREL_INLINE {
        bits |= LoadBE64(ip) >> count;
        ip += (63 - count) >> 3;
        count |= 56;
    };
    const auto drop = [&](unsigned k) PONDREL_INLINE {
        bits <<= k;
        count -= static_cast<int>(k);
    };
    // A first-level literal: at most 12 bits.
    const auto literal = [&](std::uint32_t e) PONDREL_INLINE {
        *op++ = static_cast<std::uint8_t>(e >> 16);
        --n;
        drop(e & 31);
    };
    // Any other entry: a literal with a long code, or a match; at most 44 bits. False when the
    // match's distance is bad.
    const auto other = [&](std::uint32_t e) PONDREL_INLINE {
        unsigned length;
        std::size_t distance;
        if (e & kSymMatchClass) {
            length = (e >> 16) & 0x1ff;
            distance = MatchDistance(e, bits);
            drop(e & 31);
        } else {
            if (e & kSymSubtable) {
                e = st.second[((e >> 16) & 0x1fff) << 4 | ((bits >> 48) & 15)];
                if (e & kSymLiteral) {
                    *op++ = static_cast<std::uint8_t>(e >> 16);
                    --n;
                    drop(e & 31);
                    return true;
                }
            }
            length = e >> 16;
            drop(e & 31);
            distance = DecodeDistance(ct, bits, count);
        }
        --n;
        if (kCheckDistance && distance > static_cast<std::size_t>(op - valid)) {
            bad = distance;
            return false;
        }
        op = CopyMatch(op, distance, length);
        return true;
    };
    refill();
    std::uint32_t e = st.first[bits >> 52];
    for (;;) {
        if (e & kSymLiteral) {
            literal(e);
            if (n == 0) break;
            e = st.first[bits >> 52];  // at least 56 - 12 = 44 bits left: enough for a token
            if (n == 1) {
                refill();
                continue;
            }
            if (e & kSymLiteral) {
                literal(e);
                e = st.first[bits >> 52];
                refill();
                continue;
            }
            if (!other(e)) break;
            refill();  // fewer than 12 bits may be left: refill before the lookup
            e = st.first[bits >> 52];
            continue;
        }
        if (!other(e) || n == 0) break;
        e = st.first[bits >> 52];
        refill();
    }
    state = {op, ip, bits, count};
    return bad;
}

// Where decoded bytes go: a stream, or the vector the memory form returns.
struct Sink {
    Stream* stream = nullptr;
    std::vector<std::uint8_t>* bytes = nullptr;
    const ExpandProgress* progress = nullptr;

    void Put(const std::uint8_t* p, std::size_t n) {
        if (stream)
            stream->Write(p, n);
        else
            bytes->insert(bytes->end(), p, p + n);
    }
};

class Lh5Decoder {
  public:
    // `declared` and `checksum` come from the header, `block_length` is the whole block's length
    // (header included). The coded data comes from memory or from a stream, set up next.
    Lh5Decoder(std::int64_t declared, std::uint32_t checksum, std::int64_t block_length)
        : declared_(declared), checksum_(checksum), block_length_(block_length) {}

    void SetMemoryInput(const std::uint8_t* data, std::size_t len) {
        in_begin_ = in_ptr_ = data;
        in_end_ = data + len;
    }
    void SetStreamInput(Stream& source, std::int64_t len) {
        source_ = &source;
        source_left_ = len;
        in_buf_.reset(new std::uint8_t[kInChunk + 8]);
        in_begin_ = in_ptr_ = in_end_ = in_buf_.get();
    }

    void Run(Sink& sink);

  private:
    // Raises the fault at the byte holding the last bit read (unless the data ran short first).
    [[noreturn]] void Fault(const std::string& what);
    [[noreturn]] void Truncated();
    void CheckNotTruncated() {
        if (pad_bits_ > count_) Truncated();
    }
    std::int64_t BitPosition() const {
        return 8 * (consumed_base_ + (in_ptr_ - in_begin_)) + pad_bits_ - count_;
    }

    void Refill() {
        if (in_end_ - in_ptr_ >= 8) {
            bits_ |= LoadBE64(in_ptr_) >> count_;
            in_ptr_ += (63 - count_) >> 3;
            count_ |= 56;
        } else {
            RefillSlow();
        }
    }
    void RefillSlow();
    void ReadMore();

    // n in 1..32; the caller has made sure that n bits are buffered.
    std::uint32_t TakeBits(int n) {
        auto v = static_cast<std::uint32_t>(bits_ >> (64 - n));
        bits_ <<= n;
        count_ -= n;
        return v;
    }
    std::uint32_t GetBits(int n) {
        Refill();
        return TakeBits(n);
    }

    // Raises the fault when the codes counted per length do not form a complete code. Every
    // length is at most 16 (the per-length arrays have 17 entries, and the shifts assume it): the
    // readers guarantee it, ReadSmallTable faulting on a length above 16 before storing it and
    // ReadSymbolCode storing c - 2 for a length-code symbol c, which is below 19; both clear the
    // lengths they do not read.
    void CheckComplete(const std::uint32_t* per_length, const char* code_name);
    void BuildLenCodeTable();
    // From the symbol code read last and the class table.
    void BuildSymbolTable();
    void BuildClassTable();

    void ReadSmallTable(int alphabet, int count_bits, int special, const char* name,
                        std::uint8_t* lengths);
    void ReadLenCode();
    void ReadSymbolCode();
    void ReadClassCode();
    void DecodeTokens(unsigned tokens, Sink& sink);
    void Flush(Sink& sink);

    // Input.
    Stream* source_ = nullptr;
    std::int64_t source_left_ = 0;
    std::unique_ptr<std::uint8_t[]> in_buf_;
    const std::uint8_t* in_begin_ = nullptr;
    const std::uint8_t* in_ptr_ = nullptr;
    const std::uint8_t* in_end_ = nullptr;
    std::int64_t consumed_base_ = 0;  // input bytes before in_begin_
    std::uint64_t bits_ = 0;          // next bits, MSB-first
    int count_ = 0;                   // valid bits in bits_
    std::int64_t pad_bits_ = 0;       // zero bits fed past the end of the data

    // Output.
    const std::int64_t declared_;
    const std::uint32_t checksum_;
    const std::int64_t block_length_;
    std::int64_t remaining_ = 0;  // bytes still to produce
    std::int64_t flushed_ = 0;
    std::uint32_t sum_ = 0;
    std::unique_ptr<std::uint8_t[]> out_buf_;
    std::uint8_t* op_ = nullptr;           // next output byte
    std::uint8_t* valid_start_ = nullptr;  // first byte that holds output
    std::uint8_t* flush_from_ = nullptr;   // first byte not yet written out
    std::uint8_t* flush_at_ = nullptr;     // flush once op_ reaches this

    // Codes of the current block, and what the symbol and class tables were made from: the
    // lengths of a built table, or a single symbol (kNone: nothing yet).
    static constexpr int kNone = -1;
    static constexpr int kBuilt = -2;
    std::uint8_t len_code_lengths_[kLenCodes];
    std::uint8_t symbol_lengths_[kSymbols];
    std::uint8_t class_lengths_[kClasses];
    std::uint8_t symbol_table_lengths_[kSymbols];
    std::uint8_t class_table_lengths_[kClasses];
    int symbol_table_from_ = kNone;
    int class_table_from_ = kNone;
    // The symbol code read last: a single symbol, or kBuilt with the lengths, their count per
    // length and the symbols of each length in rising order. The symbol table also depends on the
    // class table: class_version_ counts the class tables made, symbol_table_class_ is the one the
    // symbol table was made with.
    int symbol_code_ = kNone;
    std::uint32_t symbol_per_length_[kMaxCodeLength + 1];
    std::uint16_t symbol_by_length_[kMaxCodeLength + 1][kSymbols];
    unsigned class_version_ = 0;
    unsigned symbol_table_class_ = 0;
    LenCodeTable len_table_;
    SymbolTable symbol_table_;
    ClassTable class_table_;
    // The codes of the class table: symbol, length and left-aligned code of each used class.
    int class_codes_ = 0;
    std::uint8_t class_code_symbol_[kClasses];
    std::uint8_t class_code_bits_[kClasses];
    std::uint16_t class_code_[kClasses];
    // Scratch of BuildSymbolTable: the first-level entries of a match code of length L (1..12),
    // 2^(12 - L) of them from index 2^12 - 2^(13 - L).
    std::uint32_t match_entries_[(1 << SymbolTable::kBits) - 1];
};

void Lh5Decoder::Fault(const std::string& what) {
    CheckNotTruncated();
    throw EBadBlock(what, kBlockHeaderSize + std::max<std::int64_t>(BitPosition() - 1, 0) / 8);
}

void Lh5Decoder::Truncated() {
    throw EBadBlock("truncated: the coded data ends early", block_length_);
}

void Lh5Decoder::ReadMore() {
    // Keep the unread tail, then fill the buffer behind it.
    const std::size_t tail = static_cast<std::size_t>(in_end_ - in_ptr_);
    consumed_base_ += in_ptr_ - in_begin_;
    std::memmove(in_buf_.get(), in_ptr_, tail);
    std::size_t have = tail;
    while (have < kInChunk && source_left_ > 0) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(source_left_, static_cast<std::int64_t>(kInChunk - have)));
        const std::size_t got = source_->Read(in_buf_.get() + have, want);
        if (got == 0)
            throw EBadBlock("truncated: the source ends inside the block",
                            kBlockHeaderSize + consumed_base_ + static_cast<std::int64_t>(have));
        have += got;
        source_left_ -= static_cast<std::int64_t>(got);
    }
    in_begin_ = in_ptr_ = in_buf_.get();
    in_end_ = in_buf_.get() + have;
}

void Lh5Decoder::RefillSlow() {
    if (source_left_ > 0) {
        ReadMore();
        if (in_end_ - in_ptr_ >= 8) {
            Refill();
            return;
        }
    }
    while (count_ < 56) {  // ends with 56..63 bits, as the fast path does
        if (in_ptr_ < in_end_)
            bits_ |= std::uint64_t{*in_ptr_++} << (56 - count_);
        else
            pad_bits_ += 8;
        count_ += 8;
    }
}

void Lh5Decoder::CheckComplete(const std::uint32_t* per_length, const char* code_name) {
    std::uint32_t kraft = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len)
        kraft += per_length[len] << (kMaxCodeLength - len);
    if (kraft > 0x10000) Fault(std::string("over-subscribed ") + code_name);
    if (kraft < 0x10000) Fault(std::string("incomplete ") + code_name);
}

void Lh5Decoder::BuildLenCodeTable() {
    std::uint32_t per_length[kMaxCodeLength + 1] = {};
    for (int s = 0; s < kLenCodes; ++s) ++per_length[len_code_lengths_[s]];
    CheckComplete(per_length, "length code");
    FillTable<LenCodeTable::kBits>(
        len_table_.first, len_table_.second, len_code_lengths_, kLenCodes, per_length,
        [](unsigned s, int len) { return static_cast<std::uint16_t>(s << 5 | len); },
        [](unsigned k) { return static_cast<std::uint16_t>(0x8000 | k); });
}

void Lh5Decoder::BuildSymbolTable() {
    if (symbol_table_class_ == class_version_ && symbol_table_from_ == symbol_code_ &&
        (symbol_code_ != kBuilt ||
         std::memcmp(symbol_table_lengths_, symbol_lengths_, kSymbols) == 0))
        return;
    SymbolTable& t = symbol_table_;
    // The entries of a match code of `len` bits (with match length 0) at index j of its range:
    // the index bits after the code begin with a class code, which joins the entry when it fits
    // in them. A class code of c bits, left-aligned code C, covers the 2^(12 - len - c) indices
    // from C >> (4 + len). They depend on the code length and the index, not on the match.
    const auto match_entries = [&](std::uint32_t* out, unsigned len) {
        constexpr int kBits = SymbolTable::kBits;
        const std::size_t count = std::size_t{1} << (kBits - len);
        FillEntries(out, count, len);  // no class code fits: the class is decoded next
        for (int k = 0; k < class_codes_; ++k) {
            const unsigned c = class_code_bits_[k];
            if (len + c > kBits) continue;
            const unsigned cls = class_code_symbol_[k];
            FillEntries(out + (class_code_[k] >> (kMaxCodeLength - kBits + len)),
                        std::size_t{1} << (kBits - len - c),
                        JoinedMatchEntry(len, c, ClassEntry(cls, c), cls == 0));
        }
    };
    // The first-level entries of a code: a literal's all alike, a match's from the entries of its
    // code length (made once per length) with the match length added in.
    unsigned ready = 0;  // bit L: the entries of length L are in match_entries_
    const auto fill_short = [&](std::uint32_t* at, std::size_t count, unsigned s, int len) {
        if (s < 256) {
            FillEntries(at, count, SymbolEntry(s, static_cast<unsigned>(len)));
            return;
        }
        const std::uint32_t high = (s - 253) << 16;
        std::uint32_t* entries = at;  // the single-symbol form fills the table in place
        if (len > 0) {
            entries = match_entries_ + (std::size(match_entries_) + 1 - 2 * count);
            if (!(ready & 1u << len)) match_entries(entries, static_cast<unsigned>(len));
            ready |= 1u << len;
        } else {
            match_entries(at, 0);
        }
        OrEntries(at, entries, count, high);
    };
    if (symbol_code_ == kBuilt) {
        // Canonical order is by length, then symbol: the code rises along the lists of symbols
        // per length. Codes longer than 12 bits take the top of the code space; the first-level
        // entries they share each point to their own second-level table, numbered from 0.
        constexpr int kBits = SymbolTable::kBits;
        constexpr int kSub = kMaxCodeLength - kBits;
        std::uint32_t code = 0;  // left-aligned in 16 bits
        int len = 1;
        for (; len <= kBits; ++len) {
            const std::size_t count = std::size_t{1} << (kBits - len);
            for (std::uint32_t k = 0; k < symbol_per_length_[len]; ++k) {
                fill_short(t.first + (code >> kSub), count, symbol_by_length_[len][k], len);
                code += 1u << (kMaxCodeLength - len);
            }
        }
        const std::uint32_t first_long = code >> kSub;
        for (; len <= kMaxCodeLength; ++len) {
            for (std::uint32_t k = 0; k < symbol_per_length_[len]; ++k) {
                const std::uint32_t head = code >> kSub;
                t.first[head] = kSymSubtable | (head - first_long) << 16;
                std::fill_n(t.second + ((head - first_long) << kSub | (code & ((1u << kSub) - 1))),
                            std::size_t{1} << (kMaxCodeLength - len),
                            SymbolEntry(symbol_by_length_[len][k], static_cast<unsigned>(len)));
                code += 1u << (kMaxCodeLength - len);
            }
        }
        std::memcpy(symbol_table_lengths_, symbol_lengths_, kSymbols);
    } else {
        fill_short(t.first, std::size(t.first), static_cast<unsigned>(symbol_code_), 0);
    }
    symbol_table_from_ = symbol_code_;
    symbol_table_class_ = class_version_;
}

void Lh5Decoder::BuildClassTable() {
    if (class_table_from_ == kBuilt &&
        std::memcmp(class_table_lengths_, class_lengths_, kClasses) == 0)
        return;
    std::uint32_t per_length[kMaxCodeLength + 1] = {};
    for (int s = 0; s < kClasses; ++s) ++per_length[class_lengths_[s]];
    CheckComplete(per_length, "distance-class code");
    FillTable<ClassTable::kBits>(
        class_table_.first, class_table_.second, class_lengths_, kClasses, per_length,
        [](unsigned s, int len) { return ClassEntry(s, static_cast<unsigned>(len)); },
        [](unsigned k) { return kClassSubtable | k; });
    std::memcpy(class_table_lengths_, class_lengths_, kClasses);
    class_table_from_ = kBuilt;
    ++class_version_;
    std::uint32_t next[kMaxCodeLength + 1];
    std::uint32_t code = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
        next[len] = code;
        code += per_length[len] << (kMaxCodeLength - len);
    }
    class_codes_ = 0;
    for (int s = 0; s < kClasses; ++s) {
        const int len = class_lengths_[s];
        if (len == 0) continue;
        class_code_symbol_[class_codes_] = static_cast<std::uint8_t>(s);
        class_code_bits_[class_codes_] = static_cast<std::uint8_t>(len);
        class_code_[class_codes_++] = static_cast<std::uint16_t>(next[len]);
        next[len] += 1u << (kMaxCodeLength - len);
    }
}

// The length code and the distance-class code: a count, then 3-bit lengths, with 7 and more
// continued in unary (7 is 1110, 8 is 11110, ...). After the length at index special - 1 comes a
// 2-bit count of zero lengths that follow it.
void Lh5Decoder::ReadSmallTable(int alphabet, int count_bits, int special, const char* name,
                                std::uint8_t* lengths) {
    const int n = static_cast<int>(GetBits(count_bits));
    if (n > alphabet)
        Fault(std::string(name) + " count " + std::to_string(n) + " beyond its " +
              std::to_string(alphabet) + " symbols");
    std::fill_n(lengths, alphabet, std::uint8_t{0});
    int i = 0;
    while (i < n) {
        int len = static_cast<int>(GetBits(3));
        if (len == 7) {
            // Refilled by GetBits: at least 53 bits buffered, more than the 11 looked at here.
            while (bits_ >> 63) {
                bits_ <<= 1;
                --count_;
                if (++len > kMaxCodeLength)
                    Fault(std::string(name) + " has a code length above 16");
            }
            TakeBits(1);
        }
        lengths[i++] = static_cast<std::uint8_t>(len);
        if (i == special) i += static_cast<int>(GetBits(2));  // lengths stay 0; i <= 6 < 19
    }
}

void Lh5Decoder::ReadLenCode() {
    Refill();
    if (bits_ >> 59 == 0) {  // count 0: the single-symbol form
        TakeBits(5);
        const unsigned symbol = TakeBits(5);
        if (symbol >= kLenCodes)
            Fault("single length-code symbol " + std::to_string(symbol) +
                  " outside the 19 symbols");
        std::fill(std::begin(len_table_.first), std::end(len_table_.first),
                  static_cast<std::uint16_t>(symbol << 5));
        return;
    }
    ReadSmallTable(kLenCodes, 5, 3, "length-code table", len_code_lengths_);
    BuildLenCodeTable();
}

void Lh5Decoder::ReadSymbolCode() {
    const int n = static_cast<int>(GetBits(9));
    if (n == 0) {
        const unsigned symbol = GetBits(9);
        if (symbol >= kSymbols)
            Fault("single symbol " + std::to_string(symbol) + " outside the 510 symbols");
        symbol_code_ = static_cast<int>(symbol);
        return;
    }
    if (n > kSymbols)
        Fault("symbol length table count " + std::to_string(n) + " beyond its 510 symbols");
    std::fill(std::begin(symbol_lengths_), std::end(symbol_lengths_), std::uint8_t{0});
    std::uint32_t* const per_length = symbol_per_length_;
    std::fill_n(per_length, kMaxCodeLength + 1, 0u);
    int i = 0;
    while (i < n) {
        Refill();
        const unsigned c = DecodeLenCode(len_table_, bits_, count_);
        if (c > 2) {
            symbol_by_length_[c - 2][per_length[c - 2]++] = static_cast<std::uint16_t>(i);
            symbol_lengths_[i++] = static_cast<std::uint8_t>(c - 2);
            continue;
        }
        const int run = c == 0   ? 1
                        : c == 1 ? static_cast<int>(TakeBits(4)) + 3
                                 : static_cast<int>(TakeBits(9)) + 20;
        if (run > n - i)
            Fault("zero run of " + std::to_string(run) +
                  " past the end of the symbol length table");
        i += run;  // the lengths were cleared above
    }
    // The table is made once the class table is known; the code is checked here, where the
    // decoder has always reported it.
    CheckComplete(per_length, "symbol code");
    symbol_code_ = kBuilt;
}

void Lh5Decoder::ReadClassCode() {
    Refill();
    if (bits_ >> 60 == 0) {
        TakeBits(4);
        const unsigned symbol = TakeBits(4);
        if (symbol >= kClasses)
            Fault("single distance class " + std::to_string(symbol) + " outside the 14 classes");
        if (class_table_from_ != static_cast<int>(symbol)) {
            std::fill(std::begin(class_table_.first), std::end(class_table_.first),
                      ClassEntry(symbol, 0));
            class_table_from_ = static_cast<int>(symbol);
            ++class_version_;
            class_codes_ = 1;
            class_code_symbol_[0] = static_cast<std::uint8_t>(symbol);
            class_code_bits_[0] = 0;
            class_code_[0] = 0;
        }
        return;
    }
    ReadSmallTable(kClasses, 4, -1, "distance-class table", class_lengths_);
    BuildClassTable();
}

void Lh5Decoder::Flush(Sink& sink) {
    const auto n = static_cast<std::size_t>(op_ - flush_from_);
    sum_ += SumBytes(flush_from_, n);
    sink.Put(flush_from_, n);
    flushed_ += static_cast<std::int64_t>(n);
    if (sink.progress && *sink.progress) (*sink.progress)(flushed_, declared_);
    // Keep the last kHistory bytes (all of them real output once a full chunk has gone out).
    std::uint8_t* const base = out_buf_.get();
    const auto keep = static_cast<std::size_t>(
        std::min<std::ptrdiff_t>(op_ - valid_start_, static_cast<std::ptrdiff_t>(kHistory)));
    std::memmove(base + kHistory - keep, op_ - keep, keep);
    valid_start_ = base + kHistory - keep;
    op_ = flush_from_ = base + kHistory;
}

// The token loop keeps the bit reader and the output position in locals: the output is written
// through byte pointers, which may alias any member, so members would be stored and reloaded
// around every byte.
void Lh5Decoder::DecodeTokens(unsigned tokens, Sink& sink) {
    std::uint8_t* op = op_;
    std::uint64_t bits = bits_;
    int count = count_;
    const std::uint8_t* ip = in_ptr_;
    const std::uint8_t* ip_end = in_end_;
    const std::uint8_t* valid = valid_start_;
    std::int64_t remaining = remaining_;
    std::uint8_t* const flush_at = flush_at_;
    const SymbolTable& st = symbol_table_;
    const auto save = [&] {
        op_ = op;
        bits_ = bits;
        count_ = count;
        in_ptr_ = ip;
        remaining_ = remaining;
    };
    const auto load = [&] {
        op = op_;
        bits = bits_;
        count = count_;
        ip = in_ptr_;
        ip_end = in_end_;
        valid = valid_start_;
        remaining = remaining_;
    };
    const auto distance_fault = [&](std::size_t distance) {
        save();
        Fault("match distance " + std::to_string(distance) +
              " reaches before the start of the output");
    };

    while (tokens) {
        if (op >= flush_at) {
            save();
            Flush(sink);
            load();
        }
        if (remaining == 0) {
            save();
            Fault("tokens left in the block after the output is complete: " +
                  std::to_string(tokens));
        }
        const std::int64_t room = std::min<std::int64_t>(flush_at - op, remaining);
        const std::int64_t n = std::min(
            {std::int64_t{tokens}, room / kMaxMatch, (ip_end - ip - kInMargin) / kInPerToken});
        if (n > 0) {
            tokens -= static_cast<unsigned>(n);
            TokenState state{op, ip, bits, count};
            // Distances reach 8192 bytes back at most: with that much output before the run, no
            // match of it can reach before the start.
            const std::size_t bad = op - valid >= static_cast<std::ptrdiff_t>(kHistory)
                                        ? FastTokens<false>(st, class_table_, state, n, valid)
                                        : FastTokens<true>(st, class_table_, state, n, valid);
            remaining -= state.op - op;
            op = state.op;
            ip = state.ip;
            bits = state.bits;
            count = state.count;
            if (bad) distance_fault(bad);
            continue;
        }

        // The careful path: one token, every check.
        --tokens;
        if (ip_end - ip >= 8) {
            bits |= LoadBE64(ip) >> count;
            ip += (63 - count) >> 3;
            count |= 56;
        } else {
            save();
            RefillSlow();
            load();
        }
        std::uint32_t e = st.first[bits >> 52];
        if (e & kSymSubtable) e = st.second[((e >> 16) & 0x1fff) << 4 | ((bits >> 48) & 15)];
        if (e & kSymLiteral) {
            *op++ = static_cast<std::uint8_t>(e >> 16);
            --remaining;
            const unsigned used = e & 31;
            bits <<= used;
            count -= static_cast<int>(used);
            continue;
        }
        unsigned length;
        std::size_t distance;
        if (e & kSymMatchClass) {
            length = (e >> 16) & 0x1ff;
            distance = MatchDistance(e, bits);
            bits <<= e & 31;
            count -= static_cast<int>(e & 31);
        } else {
            length = e >> 16;
            bits <<= e & 31;
            count -= static_cast<int>(e & 31);
            distance = DecodeDistance(class_table_, bits, count);
        }
        if (length > remaining) {
            save();
            Fault("match of length " + std::to_string(length) + " runs past the declared size");
        }
        if (distance > static_cast<std::size_t>(op - valid)) distance_fault(distance);
        remaining -= length;
        op = CopyMatch(op, distance, length);
    }
    save();
}

void Lh5Decoder::Run(Sink& sink) {
    remaining_ = declared_;
    // Small blocks get a small buffer; the new part never needs to exceed the output itself.
    const auto chunk = static_cast<std::size_t>(
        std::min<std::int64_t>(declared_, static_cast<std::int64_t>(kOutChunk)));
    out_buf_.reset(new std::uint8_t[kHistory + chunk + kOutSlack]);
    op_ = valid_start_ = flush_from_ = out_buf_.get() + kHistory;
    flush_at_ = op_ + chunk;

    while (remaining_ > 0) {
        Refill();
        const unsigned tokens = TakeBits(16);
        if (tokens == 0) Fault("block with a token count of 0");
        ReadLenCode();
        ReadSymbolCode();
        ReadClassCode();
        BuildSymbolTable();
        DecodeTokens(tokens, sink);
        CheckNotTruncated();
    }
    Flush(sink);
    CheckNotTruncated();

    // What is left in the current byte is padding; a whole byte more is not.
    const std::int64_t left_bits = count_ - pad_bits_ + 8 * ((in_end_ - in_ptr_) + source_left_);
    if (left_bits >= 8)
        throw EBadBlock(std::to_string(left_bits / 8) + " bytes left after the coded data",
                        kBlockHeaderSize + (BitPosition() + 7) / 8);
    if (sum_ != checksum_)
        throw EBadBlock("checksum mismatch: the data sums to " + std::to_string(sum_) +
                            ", the header says " + std::to_string(checksum_),
                        13);
}

}  // namespace

BlockInfo ExpandBlock(Stream& Dest, Stream& Source, std::int64_t length,
                      const ExpandProgress& progress) {
    if (length < 0) throw EBadBlock("negative block length " + std::to_string(length), 0);
    std::uint8_t head[kBlockHeaderSize];
    const auto head_len =
        static_cast<std::size_t>(std::min<std::int64_t>(length, kBlockHeaderSize));
    const std::size_t got = ReadFully(Source, head, head_len);
    if (got < head_len)
        throw EBadBlock("truncated: the source ends inside the block",
                        static_cast<std::int64_t>(got));
    const BlockInfo info = InspectBlock(head, head_len, length);

    if (!info.coded) {
        Dest.Write(head, head_len);
        std::int64_t done = static_cast<std::int64_t>(head_len);
        if (done < length) {
            std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[static_cast<std::size_t>(
                std::min<std::int64_t>(length - done, kStoredChunk))]);
            while (done < length) {
                const auto want =
                    static_cast<std::size_t>(std::min<std::int64_t>(length - done, kStoredChunk));
                const std::size_t n = Source.Read(buf.get(), want);
                if (n == 0) throw EBadBlock("truncated: the source ends inside the block", done);
                Dest.Write(buf.get(), n);
                done += static_cast<std::int64_t>(n);
                if (progress) progress(done, length);
            }
        }
        if (progress && length <= kBlockHeaderSize) progress(length, length);
        return info;
    }

    auto decoder = std::make_unique<Lh5Decoder>(info.original_size, info.checksum, length);
    decoder->SetStreamInput(Source, length - kBlockHeaderSize);
    Sink sink{&Dest, nullptr, &progress};
    decoder->Run(sink);
    return info;
}

std::vector<std::uint8_t> ExpandBlock(const std::uint8_t* data, std::size_t length,
                                      std::size_t max_size) {
    const BlockInfo info = InspectBlock(data, length, static_cast<std::int64_t>(length));
    if (static_cast<std::uint64_t>(info.original_size) > max_size)
        throw EBadBlock("original size " + std::to_string(info.original_size) +
                            " above the limit of " + std::to_string(max_size),
                        info.coded ? 8 : 0, ErrorKind::TooLarge);
    if (!info.coded) return std::vector<std::uint8_t>(data, data + length);

    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(info.original_size));
    auto decoder = std::make_unique<Lh5Decoder>(info.original_size, info.checksum, info.length);
    decoder->SetMemoryInput(data + kBlockHeaderSize, length - kBlockHeaderSize);
    Sink sink{nullptr, &out, nullptr};
    decoder->Run(sink);
    return out;
}

}  // namespace pondrel
