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
//    two small codes into 8-bit tables with 256-entry second-level tables. An entry holds the
//    symbol and its code length, so a token costs one or two lookups and no tree walk. A code in
//    the single-symbol form becomes a table whose entries all give that symbol with length 0.
//  - Output. The output buffer holds the 8192-byte history followed by up to 256 KiB of new output
//    (less for a small block) plus slack for the wide copies. When the new part is full it is
//    added to the checksum and written out in one piece, and the last 8192 bytes move to the front
//    as the history of what follows. Matches whose distance is at least the copy width are copied
//    8 or 16 bytes at a time (the copy may write a few bytes past the match into the slack; they
//    are overwritten later), distance 1 is a fill, other short distances go byte by byte.
//  - Checks. Every count read from the data is checked against its table before use: the table
//    counts (19 / 510 / 14), the single symbols, code lengths above 16, zero runs past the end of
//    the symbol length table, the completeness of every code, a token count of 0, a distance
//    reaching before the start of the output, a match running past the declared size, tokens left
//    once the output is complete, whole bytes left after the coded data, and the checksum. Every
//    loop either consumes input bits or produces output, and the output is bounded by the size
//    declared in the header, so no input makes the decoder hang.
//  - Memory. Fixed tables (about 45 KiB) and the two buffers (about 330 KiB at most), whatever the
//    block size; the memory form also holds the output it returns, whose size it checks against
//    the caller's limit before allocating it.

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>

#include "compress/expand.h"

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

std::uint64_t LoadBE64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) {
#if defined(_MSC_VER) && !defined(__clang__)
        v = _byteswap_uint64(v);
#else
        v = __builtin_bswap64(v);
#endif
    }
    return v;
}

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

// A decoding table for a canonical, left-aligned code of up to 16 bits over N symbols. An entry is
// symbol << 5 | length; in the first level, 0x8000 | k points to the k-th second-level table,
// which is indexed by the 16 - P code bits after the first P.
template <int P, int N>
struct HuffTable {
    static constexpr int kSubBits = 16 - P;
    std::uint16_t first[1 << P];
    std::uint16_t second[N << kSubBits];
};

// Decodes one symbol from the top of `bits` (which holds at least 16 valid bits) and drops its
// code from `bits`.
template <int P, int N>
inline unsigned DecodeWith(const HuffTable<P, N>& t, std::uint64_t& bits, int& count) {
    constexpr int kSub = HuffTable<P, N>::kSubBits;
    unsigned e = t.first[bits >> (64 - P)];
    if (e & 0x8000) e = t.second[((e & 0x7fffu) << kSub) | ((bits >> 48) & ((1u << kSub) - 1))];
    const unsigned len = e & 31;
    bits <<= len;
    count -= static_cast<int>(len);
    return e >> 5;
}

using SymbolTable = HuffTable<12, kSymbols>;
using ClassTable = HuffTable<8, kClasses>;
using LenCodeTable = HuffTable<8, kLenCodes>;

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

    template <int P, int N>
    unsigned Decode(const HuffTable<P, N>& t) {
        return DecodeWith(t, bits_, count_);
    }

    template <int P, int N>
    void BuildTable(HuffTable<P, N>& t, const std::uint8_t* lengths, const char* code_name);
    template <int P, int N>
    void SingleSymbolTable(HuffTable<P, N>& t, unsigned symbol);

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

    // Codes of the current block.
    std::uint8_t len_code_lengths_[kLenCodes];
    std::uint8_t symbol_lengths_[kSymbols];
    std::uint8_t class_lengths_[kClasses];
    LenCodeTable len_table_;
    SymbolTable symbol_table_;
    ClassTable class_table_;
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

template <int P, int N>
void Lh5Decoder::SingleSymbolTable(HuffTable<P, N>& t, unsigned symbol) {
    std::fill(std::begin(t.first), std::end(t.first), static_cast<std::uint16_t>(symbol << 5));
}

// Checks that the code given by `lengths` is complete and fills its table. Requires every length
// to be at most 16 (per_length has 17 entries, and the shifts assume it). The readers guarantee
// it: ReadSmallTable faults on a length above 16 before storing it, ReadSymbolCode stores c - 2
// for a length-code symbol c, which is below 19, and both clear the lengths they do not read.
template <int P, int N>
void Lh5Decoder::BuildTable(HuffTable<P, N>& t, const std::uint8_t* lengths,
                            const char* code_name) {
    constexpr int kSub = HuffTable<P, N>::kSubBits;
    std::uint32_t per_length[kMaxCodeLength + 1] = {};
    for (int s = 0; s < N; ++s) ++per_length[lengths[s]];
    std::uint32_t kraft = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len)
        kraft += per_length[len] << (kMaxCodeLength - len);
    if (kraft > 0x10000) Fault(std::string("over-subscribed ") + code_name);
    if (kraft < 0x10000) Fault(std::string("incomplete ") + code_name);

    std::uint32_t next[kMaxCodeLength + 1];
    std::uint32_t start = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
        next[len] = start;
        start += per_length[len] << (kMaxCodeLength - len);
    }
    std::fill(std::begin(t.first), std::end(t.first), std::uint16_t{0});
    unsigned subtables = 0;
    for (int s = 0; s < N; ++s) {
        const int len = lengths[s];
        if (len == 0) continue;
        const std::uint32_t code = next[len];
        next[len] += 1u << (kMaxCodeLength - len);
        const auto entry = static_cast<std::uint16_t>(s << 5 | len);
        const std::uint32_t head = code >> kSub;
        if (len <= P) {
            std::fill_n(t.first + head, 1u << (P - len), entry);
        } else {
            // The code is complete and prefix-free, so no shorter code owns this head, and at most
            // one second-level table per symbol is ever needed.
            if (t.first[head] == 0)
                t.first[head] = static_cast<std::uint16_t>(0x8000 | subtables++);
            const std::uint32_t base = std::uint32_t{t.first[head] & 0x7fffu} << kSub;
            const std::uint32_t low = code & ((1u << kSub) - 1);
            std::fill_n(t.second + base + low, 1u << (kMaxCodeLength - len), entry);
        }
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
        SingleSymbolTable(len_table_, symbol);
        return;
    }
    ReadSmallTable(kLenCodes, 5, 3, "length-code table", len_code_lengths_);
    BuildTable(len_table_, len_code_lengths_, "length code");
}

void Lh5Decoder::ReadSymbolCode() {
    const int n = static_cast<int>(GetBits(9));
    if (n == 0) {
        const unsigned symbol = GetBits(9);
        if (symbol >= kSymbols)
            Fault("single symbol " + std::to_string(symbol) + " outside the 510 symbols");
        SingleSymbolTable(symbol_table_, symbol);
        return;
    }
    if (n > kSymbols)
        Fault("symbol length table count " + std::to_string(n) + " beyond its 510 symbols");
    std::fill(std::begin(symbol_lengths_), std::end(symbol_lengths_), std::uint8_t{0});
    int i = 0;
    while (i < n) {
        Refill();
        const unsigned c = Decode(len_table_);
        if (c > 2) {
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
    BuildTable(symbol_table_, symbol_lengths_, "symbol code");
}

void Lh5Decoder::ReadClassCode() {
    Refill();
    if (bits_ >> 60 == 0) {
        TakeBits(4);
        const unsigned symbol = TakeBits(4);
        if (symbol >= kClasses)
            Fault("single distance class " + std::to_string(symbol) + " outside the 14 classes");
        SingleSymbolTable(class_table_, symbol);
        return;
    }
    ReadSmallTable(kClasses, 4, -1, "distance-class table", class_lengths_);
    BuildTable(class_table_, class_lengths_, "distance-class code");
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
        // A token writes at most 256 bytes, so this many tokens can neither pass the flush
        // point's slack nor the declared size: literals need no checks among them.
        const std::int64_t room = std::min<std::int64_t>(flush_at - op, remaining);
        unsigned batch =
            room >= 256 ? static_cast<unsigned>(std::min<std::int64_t>(tokens, room / 256)) : 1;
        tokens -= batch;
        do {
            if (ip_end - ip >= 8) {
                bits |= LoadBE64(ip) >> count;
                ip += (63 - count) >> 3;
                count |= 56;
            } else {
                save();
                RefillSlow();
                load();
            }
            const unsigned symbol = DecodeWith(symbol_table_, bits, count);
            if (symbol < 256) {
                *op++ = static_cast<std::uint8_t>(symbol);
                --remaining;
                continue;
            }
            const unsigned length = symbol - 253;
            const unsigned cls = DecodeWith(class_table_, bits, count);
            std::size_t distance = cls + 1;
            if (cls > 1) {
                const int extra = static_cast<int>(cls) - 1;
                distance = ((std::size_t{1} << extra) | (bits >> (64 - extra))) + 1;
                bits <<= extra;
                count -= extra;
            }
            if (length > remaining) {
                save();
                Fault("match of length " + std::to_string(length) + " runs past the declared size");
            }
            if (distance > static_cast<std::size_t>(op - valid)) {
                save();
                Fault("match distance " + std::to_string(distance) +
                      " reaches before the start of the output");
            }
            remaining -= length;
            const std::uint8_t* from = op - distance;
            std::uint8_t* const end = op + length;
            if (distance >= 16) {
                do {
                    std::memcpy(op, from, 16);
                    op += 16;
                    from += 16;
                } while (op < end);
            } else if (distance >= 8) {
                do {
                    std::memcpy(op, from, 8);
                    op += 8;
                    from += 8;
                } while (op < end);
            } else if (distance == 1) {
                std::memset(op, *from, length);
            } else {
                for (std::uint8_t* p = op; p < end; ++p, ++from) *p = *from;
            }
            op = end;
        } while (--batch);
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
