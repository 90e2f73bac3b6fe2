// The LH5 block coder: the Huffman half of the method.
//
// Design note. Tokens from the match finder collect in a 16 KiB token buffer (groups of one flag
// byte and up to eight tokens; a literal is one byte, a match three) while their symbols and
// distance classes are counted. When the buffer is nearly full, and once more at the end, one block
// goes out: the token count, the code lengths of the length code, of the 510 symbols and of the 14
// distance classes, then the codes of the tokens. Every code is rebuilt per block:
//  - BuildCode makes a Huffman tree with a binary heap whose ties are broken in a fixed way, and
//    records the order in which leaves leave the heap;
//  - lengths are limited to 16 bits by moving leaves up from the deepest levels, then handed out
//    in pop order (the lightest symbols take the longest codes);
//  - codes are canonical and kept left-aligned in 16 bits.
// The 510 symbol lengths go out as items of the length code (a length, or a run of zeros with its
// count in extra bits), classified once per block: the length code is built from the items'
// counts and the same items are then written.
// The result is fixed to the byte: the same tokens always give the same bits. Bits go out most
// significant first through the buffered byte writer, which stops a losing attempt as soon as the
// output allowance is spent.

#include <algorithm>
#include <bit>
#include <cstring>

#include "comp_state.h"

namespace pondrel {

namespace {

using T = CoderTables;

inline int DistanceClass(unsigned d) {
    return static_cast<int>(std::bit_width(d));
}

// n bits of a left-aligned code, most significant first.
inline void WriteCode(TCompThreadSafety& s, T& t, int n, unsigned code) {
    code &= 0xFFFF;
    while (n >= t.BitsFree) {
        n -= t.BitsFree;
        t.BitByte = static_cast<std::uint8_t>(t.BitByte | (code >> (16 - t.BitsFree)));
        code = (code << t.BitsFree) & 0xFFFF;
        WriteOutputByte(s, t.BitByte);
        t.BitByte = 0;
        t.BitsFree = 8;
    }
    t.BitByte = static_cast<std::uint8_t>(t.BitByte | (code >> (16 - t.BitsFree)));
    t.BitsFree = static_cast<std::uint8_t>(t.BitsFree - n);
}

// The low n bits of value, most significant first.
inline void WriteBits(TCompThreadSafety& s, T& t, int n, unsigned value) {
    if (n == 0) return;
    WriteCode(s, t, n, (value << (16 - n)) & 0xFFFF);
}

// A Huffman code over n symbols with the given weights. The heap is 1-based and local.
class CodeBuilder {
  public:
    CodeBuilder(T& tables, int n, std::uint16_t* weights, std::uint8_t* lengths,
                std::uint16_t* codes)
        : t_(tables), n_(n), w_(weights), len_(lengths), code_(codes) {}

    // Returns the root node, or the only used symbol (0 when none is used).
    int Build() {
        size_ = 0;
        heap_[1] = 0;
        for (int i = 0; i < n_; ++i) {
            len_[i] = 0;
            if (w_[i] != 0) heap_[++size_] = static_cast<std::uint16_t>(i);
        }
        if (size_ < 2) {
            code_[heap_[1]] = 0;
            return heap_[1];
        }
        for (int i = size_ / 2; i >= 1; --i) SiftDown(i);

        // The pop order list is built in the codes array; codes are assigned after it is used.
        std::uint16_t* order = code_;
        int next = n_;
        int k;
        do {
            int i = heap_[1];
            if (i < n_) *order++ = static_cast<std::uint16_t>(i);
            heap_[1] = heap_[size_--];
            SiftDown(1);
            int j = heap_[1];
            if (j < n_) *order++ = static_cast<std::uint16_t>(j);
            k = next++;
            w_[k] = static_cast<std::uint16_t>(w_[i] + w_[j]);
            heap_[1] = static_cast<std::uint16_t>(k);
            SiftDown(1);
            t_.LeftChild[k] = static_cast<std::uint16_t>(i);
            t_.RightChild[k] = static_cast<std::uint16_t>(j);
        } while (size_ > 1);

        std::fill(std::begin(t_.DepthCount), std::end(t_.DepthCount), std::uint16_t{0});
        t_.TreeDepth = 0;
        CountDepths(k);
        LimitLengths();
        AssignCodes();
        return k;
    }

  private:
    void SiftDown(int i) {
        int k = heap_[i];
        for (;;) {
            int j = 2 * i;
            if (j > size_) break;
            if (j < size_ && w_[heap_[j]] > w_[heap_[j + 1]]) ++j;
            if (w_[k] <= w_[heap_[j]]) break;
            heap_[i] = heap_[j];
            i = j;
        }
        heap_[i] = static_cast<std::uint16_t>(k);
    }

    void CountDepths(int node) {
        if (node < n_) {
            ++t_.DepthCount[t_.TreeDepth > 15 ? 16 : t_.TreeDepth];
            return;
        }
        ++t_.TreeDepth;
        CountDepths(t_.LeftChild[node]);
        CountDepths(t_.RightChild[node]);
        --t_.TreeDepth;
    }

    void LimitLengths() {
        std::uint16_t* c = t_.DepthCount;
        unsigned excess = 0;
        for (int L = 1; L <= 16; ++L) excess += unsigned{c[L]} << (16 - L);
        excess &= 0xFFFF;
        if (excess != 0) {
            c[16] = static_cast<std::uint16_t>(c[16] - excess);
            for (unsigned e = 0; e < excess; ++e) {
                for (int L = 15; L >= 1; --L) {
                    if (c[L] != 0) {
                        --c[L];
                        c[L + 1] = static_cast<std::uint16_t>(c[L + 1] + 2);
                        break;
                    }
                }
            }
        }
        const std::uint16_t* order = code_;
        for (int L = 16; L >= 1; --L)
            for (int k = c[L]; k > 0; --k) len_[*order++] = static_cast<std::uint8_t>(L);
    }

    void AssignCodes() {
        std::uint16_t first[17];
        unsigned start = 0;
        for (int L = 1; L <= 16; ++L) {
            first[L] = static_cast<std::uint16_t>(start);
            start = (start + (unsigned{t_.DepthCount[L]} << (16 - L))) & 0xFFFF;
        }
        for (int s = 0; s < n_; ++s) {
            int L = len_[s];
            if (L == 0) continue;
            code_[s] = first[L];
            first[L] = static_cast<std::uint16_t>(first[L] + (1u << (16 - L)));
        }
    }

    T& t_;
    int n_;
    std::uint16_t* w_;
    std::uint8_t* len_;
    std::uint16_t* code_;
    int size_ = 0;
    std::uint16_t heap_[T::kNC + 1];
};

int BuildCode(T& t, int n, std::uint16_t* weights, std::uint8_t* lengths, std::uint16_t* codes) {
    return CodeBuilder(t, n, weights, lengths, codes).Build();
}

int TrimmedSymbolCount(const T& t) {
    int n = T::kNC;
    while (n > 0 && t.SymLen[n - 1] == 0) --n;
    return n;
}

// One entry of the symbol-length table as the length code sends it: a length-code symbol and the
// bits that follow it.
struct LengthItem {
    std::uint8_t symbol;     // 0: one zero length; 1: a run of 3..18 zeros; 2: a run of 20 or
                             // more; 3..18: the length symbol - 2
    std::uint8_t extraBits;  // 0, 4 (run of 3..18: count - 3) or 9 (run of 20+: count - 20)
    std::uint16_t extra;
};

// The symbol lengths, up to the last nonzero one, as the items the length code sends. They are
// classified once, here; the length code is built from their counts and they are written from
// the same items, so counting and writing cannot disagree.
struct LengthItems {
    int symbols = 0;  // symbol lengths sent
    int count = 0;
    LengthItem item[T::kNC];  // at most one item per symbol length

    explicit LengthItems(const T& t) : symbols(TrimmedSymbolCount(t)) {
        int i = 0;
        while (i < symbols) {
            const int k = t.SymLen[i++];
            if (k != 0) {
                Add(k + 2, 0, 0);
                continue;
            }
            int zeros = 1;
            while (i < symbols && t.SymLen[i] == 0) ++i, ++zeros;
            if (zeros <= 2) {
                for (int j = 0; j < zeros; ++j) Add(0, 0, 0);
            } else if (zeros <= 18) {
                Add(1, 4, zeros - 3);
            } else if (zeros == 19) {
                Add(0, 0, 0);
                Add(1, 4, 15);
            } else {
                Add(2, 9, zeros - 20);
            }
        }
    }

  private:
    void Add(int symbol, int extraBits, int extra) {
        item[count++] = {static_cast<std::uint8_t>(symbol), static_cast<std::uint8_t>(extraBits),
                         static_cast<std::uint16_t>(extra)};
    }
};

void CountLengthSymbols(T& t, const LengthItems& items) {
    std::fill(t.LenFreq, t.LenFreq + T::kNT, std::uint16_t{0});
    for (int i = 0; i < items.count; ++i) ++t.LenFreq[items.item[i].symbol];
}

void WriteSmallTable(TCompThreadSafety& s, T& t, int n, int width, int special) {
    while (n > 0 && t.AuxLen[n - 1] == 0) --n;
    WriteBits(s, t, width, static_cast<unsigned>(n));
    int i = 0;
    while (i < n) {
        int k = t.AuxLen[i++];
        if (k <= 6)
            WriteBits(s, t, 3, static_cast<unsigned>(k));
        else
            WriteBits(s, t, k - 3, (1u << (k - 3)) - 2);  // k - 4 ones and a zero
        if (i == special) {
            int zeros = 0;
            while (i < 6 && t.AuxLen[i] == 0) ++i, ++zeros;
            WriteBits(s, t, 2, static_cast<unsigned>(zeros));
        }
    }
}

void WriteSymbolLengths(TCompThreadSafety& s, T& t, const LengthItems& items) {
    WriteBits(s, t, 9, static_cast<unsigned>(items.symbols));
    for (int i = 0; i < items.count; ++i) {
        const LengthItem& item = items.item[i];
        WriteCode(s, t, t.AuxLen[item.symbol], t.AuxCode[item.symbol]);
        WriteBits(s, t, item.extraBits, item.extra);
    }
}

inline void WriteSymbol(TCompThreadSafety& s, T& t, int sym) {
    WriteCode(s, t, t.SymLen[sym], t.SymCode[sym]);
}

inline void WriteDistance(TCompThreadSafety& s, T& t, unsigned d) {
    int c = DistanceClass(d);
    WriteCode(s, t, t.AuxLen[c], t.AuxCode[c]);
    if (c > 1) WriteBits(s, t, c - 1, d & ((1u << (c - 1)) - 1));
}

void WriteBlock(TCompThreadSafety& s, T& t) {
    const int root = BuildCode(t, T::kNC, t.SymFreq, t.SymLen, t.SymCode);
    const unsigned count = t.SymFreq[root];
    WriteBits(s, t, 16, count);
    if (root >= T::kNC) {
        const LengthItems items(t);
        CountLengthSymbols(t, items);
        int r = BuildCode(t, T::kNT, t.LenFreq, t.AuxLen, t.AuxCode);
        if (r >= T::kNT) {
            WriteSmallTable(s, t, T::kNT, 5, 3);
        } else {
            WriteBits(s, t, 5, 0);
            WriteBits(s, t, 5, static_cast<unsigned>(r));
        }
        WriteSymbolLengths(s, t, items);
    } else {
        WriteBits(s, t, 5, 0);
        WriteBits(s, t, 5, 0);
        WriteBits(s, t, 9, 0);
        WriteBits(s, t, 9, static_cast<unsigned>(root));
    }
    int r = BuildCode(t, T::kNP, t.DistFreq, t.AuxLen, t.AuxCode);
    if (r >= T::kNP) {
        WriteSmallTable(s, t, T::kNP, 4, -1);
    } else {
        WriteBits(s, t, 4, 0);
        WriteBits(s, t, 4, static_cast<unsigned>(r));
    }

    unsigned pos = 0;
    unsigned flags = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (i % 8 == 0)
            flags = t.TokenBuf[pos++];
        else
            flags <<= 1;
        if (flags & 0x80) {
            int sym = t.TokenBuf[pos] + 256;
            unsigned d = unsigned{t.TokenBuf[pos + 1]} << 8 | t.TokenBuf[pos + 2];
            pos += 3;
            WriteSymbol(s, t, sym);
            WriteDistance(s, t, d);
        } else {
            WriteSymbol(s, t, t.TokenBuf[pos++]);
        }
    }
    std::fill(t.SymFreq, t.SymFreq + T::kNC, std::uint16_t{0});
    std::fill(t.DistFreq, t.DistFreq + T::kNP, std::uint16_t{0});
}

}  // namespace

void ResetCoder(TCompThreadSafety& State) {
    T& t = *State.Coder;
    std::fill(t.SymFreq, t.SymFreq + T::kNC, std::uint16_t{0});
    std::fill(t.DistFreq, t.DistFreq + T::kNP, std::uint16_t{0});
    t.TokenBuf[0] = 0;
    t.TokenPos = 0;
    t.FlagMask = 0;
    t.FlagPos = 0;
    t.BitByte = 0;
    t.BitsFree = 8;
    t.TreeDepth = 0;
}

void EmitToken(TCompThreadSafety& State, std::uint16_t Symbol, std::uint16_t Distance) {
    T& t = *State.Coder;
    t.FlagMask >>= 1;
    if (t.FlagMask == 0) {
        t.FlagMask = 0x80;
        if (t.TokenPos >= T::kTokenBufSize - 24) {
            WriteBlock(State, t);
            t.TokenPos = 0;
        }
        t.FlagPos = t.TokenPos;
        t.TokenBuf[t.FlagPos] = 0;
        ++t.TokenPos;
    }
    t.TokenBuf[t.TokenPos++] = static_cast<std::uint8_t>(Symbol);
    ++t.SymFreq[Symbol];
    if (Symbol >= 256) {
        t.TokenBuf[t.FlagPos] = static_cast<std::uint8_t>(t.TokenBuf[t.FlagPos] | t.FlagMask);
        t.TokenBuf[t.TokenPos++] = static_cast<std::uint8_t>(Distance >> 8);
        t.TokenBuf[t.TokenPos++] = static_cast<std::uint8_t>(Distance);
        ++t.DistFreq[DistanceClass(Distance)];
    }
}

void FinishBlocks(TCompThreadSafety& State) {
    T& t = *State.Coder;
    WriteBlock(State, t);
    WriteBits(State, t, 7, 0);
}

int BuildCodeForTest(CoderTables& t, int n, std::uint16_t* weights, std::uint8_t* lengths,
                     std::uint16_t* codes) {
    return BuildCode(t, n, weights, lengths, codes);
}

}  // namespace pondrel
