// lh5_match.h (internal): the LH5 match finder, the LZ77 half of the method.
//
// Design note. The last 8192 strings (a string is the up to 256 bytes starting at a position) are
// indexed in a compressed trie: one root per first byte, internal nodes only where strings branch,
// one leaf per string. Children are found through one hash table keyed by (node, next byte), whose
// slots hold doubly linked lists. Each position costs one removal (the string that leaves the
// 8192-byte dictionary) and one insertion, which finds the longest earlier match on its way down.
// After a match of 4 or more the next insertion starts below the previous match's suffix instead
// of at the root, and the positions recorded in the nodes are brought up to date lazily through a
// flag bit, so an insertion touches only one path of the trie.
//
// The token stream is fixed by these rules (tie breaks included), and so is every output byte: a
// match is held back one position and emitted only when the next position has no longer match
// (a tie goes to the earlier position) and it is at least 3 bytes long. Window bytes past the end
// of the input take part in comparisons, so their content is fixed too: spaces after the end in
// the first read; after a later refill, a 0 where the end was met and the old content beyond it.
//
// The finder is a template over its token sink so that the hot loop has no indirect call; the
// coder is one sink, a test's recorder another.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "comp_state.h"

#if defined(__GNUC__)
#define PONDREL_INLINE [[gnu::always_inline]] inline
#else
#define PONDREL_INLINE inline
#endif

namespace pondrel {

template <class Emit>
class MatchFinder {
  public:
    static constexpr int kDic = MatchTables::kDicSize;  // 8192
    static constexpr int kMaxMatch = MatchTables::kMaxMatch;
    static constexpr int kFirst = kDic + kMaxMatch;  // 8448: where the first read lands
    static constexpr int kEnd = MatchTables::kWindowSize;
    static constexpr std::uint16_t kFlag = 0x8000;

    MatchFinder(TCompThreadSafety& state, MatchTables& tables, Emit& emit)
        : s_(state), emit_(emit), Window(tables.Window), S(tables.Shapes), L(tables.Links) {}

    // Encodes the whole source into tokens. Returns false when the source is empty (no token).
    bool Run() {
        InitDictionary();
        CurPos = kFirst;
        BytesAhead = 0;
        // The first read; indices past the end of the source hold spaces.
        BytesAhead = ReadSourceBytes(s_, Window + kFirst, kEnd - kFirst);
        std::memset(Window + kFirst + BytesAhead, 0x20,
                    static_cast<std::size_t>(kEnd - kFirst - BytesAhead));
        if (BytesAhead == 0) return false;

        MatchPos = 0;
        MatchLen = 0;
        InsertString();
        while (BytesAhead > 0) {
            const int lastLen = MatchLen;
            const int lastPos = MatchPos;
            AdvancePosition();
            if (MatchLen > BytesAhead) MatchLen = BytesAhead;
            if (lastLen < MatchLen || lastLen < 3) {
                emit_(Window[CurPos - 1], 0);
            } else {
                emit_(static_cast<std::uint16_t>(lastLen + 253),
                      static_cast<std::uint16_t>((CurPos - lastPos - 2) & (kDic - 1)));
                for (int k = lastLen - 1; k > 0; --k) AdvancePosition();
                if (MatchLen > BytesAhead) MatchLen = BytesAhead;
            }
        }
        return true;
    }

  private:
    static constexpr int Hash(int q, int c) { return q + 16 * c + 2 * kDic; }

    void InitDictionary() {
        for (int i = kDic; i < kDic + 256; ++i) {
            S[i].NodeDepth = 1;
            L[i].NodePos = 0;
        }
        for (int i = kDic; i < 2 * kDic; ++i) L[i].ParentNode = 0;
        FreeNode = 1;
        for (int i = 1; i < kDic - 1; ++i) L[i].NextLink = static_cast<std::int16_t>(i + 1);
        L[kDic - 1].NextLink = 0;
        for (int i = 2 * kDic; i < MatchTables::kLinks; ++i) L[i].NextLink = 0;
    }

    PONDREL_INLINE int FindChild(int q, int c) {
        int r = L[Hash(q, c)].NextLink;
        L[0].ParentNode = static_cast<std::int16_t>(q);  // sentinel
        while (L[r].ParentNode != q) r = L[r].NextLink;
        return r;
    }

    PONDREL_INLINE void AddChild(int q, int c, int r) {
        const int h = Hash(q, c);
        const int t = L[h].NextLink;
        L[h].NextLink = static_cast<std::int16_t>(r);
        L[r].NextLink = static_cast<std::int16_t>(t);
        L[t].PrevLink = static_cast<std::int16_t>(r);
        L[r].PrevLink = static_cast<std::int16_t>(h);
        L[r].ParentNode = static_cast<std::int16_t>(q);
        ++S[q].ChildCount;
    }

    void SplitNode(int old) {
        const int node = FreeNode;
        FreeNode = L[node].NextLink;
        S[node].ChildCount = 0;
        L[node].PrevLink = L[old].PrevLink;
        L[L[old].PrevLink].NextLink = static_cast<std::int16_t>(node);
        L[node].NextLink = L[old].NextLink;
        L[L[old].NextLink].PrevLink = static_cast<std::int16_t>(node);
        L[node].ParentNode = L[old].ParentNode;
        S[node].NodeDepth = static_cast<std::uint8_t>(MatchLen);
        L[node].NodePos = static_cast<std::uint16_t>(CurPos);
        AddChild(node, Window[MatchPos + MatchLen], old);
        AddChild(node, Window[CurPos + MatchLen], CurPos);
    }

    PONDREL_INLINE void InsertString() {
        int q, r;
        if (MatchLen >= 4) {
            --MatchLen;
            r = (MatchPos + 1) | kDic;
            while (L[r].ParentNode == 0) r = L[r].NextLink;
            q = L[r].ParentNode;
            while (S[q].NodeDepth >= MatchLen) {
                r = q;
                q = L[q].ParentNode;
            }
            int t = q;
            while (L[t].NodePos & kFlag) {
                L[t].NodePos = static_cast<std::uint16_t>(CurPos);
                t = L[t].ParentNode;
            }
            if (t < kDic) L[t].NodePos = static_cast<std::uint16_t>(CurPos | kFlag);
        } else {
            q = kDic + Window[CurPos];
            const int c = Window[CurPos + 1];
            r = FindChild(q, c);
            if (r == 0) {
                AddChild(q, c, CurPos);
                MatchLen = 1;
                return;
            }
            MatchLen = 2;
        }
        for (;;) {
            int limit;
            if (r >= kDic) {
                limit = kMaxMatch;
                MatchPos = r;
            } else {
                limit = S[r].NodeDepth;
                MatchPos = L[r].NodePos & ~kFlag;
            }
            if (MatchPos >= CurPos) MatchPos -= kDic;
            if (MatchLen < limit) {
                const int same = CommonLength(Window + CurPos, Window + MatchPos, MatchLen, limit);
                if (same < limit) {
                    MatchLen = same;
                    SplitNode(r);
                    return;
                }
                MatchLen = limit;
            }
            if (MatchLen == kMaxMatch) break;
            L[r].NodePos = static_cast<std::uint16_t>(CurPos);
            q = r;
            const int c = Window[CurPos + MatchLen];
            r = FindChild(q, c);
            if (r == 0) {
                AddChild(q, c, CurPos);
                return;
            }
            ++MatchLen;
        }
        // A full-length match: the new leaf takes the old leaf's place, and the old leaf keeps a
        // link to its replacement.
        L[CurPos].PrevLink = L[r].PrevLink;
        L[L[r].PrevLink].NextLink = static_cast<std::int16_t>(CurPos);
        L[CurPos].NextLink = L[r].NextLink;
        L[L[r].NextLink].PrevLink = static_cast<std::int16_t>(CurPos);
        L[CurPos].ParentNode = static_cast<std::int16_t>(q);
        L[r].ParentNode = 0;
        L[r].NextLink = static_cast<std::int16_t>(CurPos);
    }

    // The length of the common prefix of a and b, given that the first `from` bytes are equal,
    // looked at up to `limit`. Compares eight bytes at a time; the window has slack for that.
    static int CommonLength(const std::uint8_t* a, const std::uint8_t* b, int from, int limit) {
        int n = from;
        while (n < limit) {
            std::uint64_t x, y;
            std::memcpy(&x, a + n, 8);
            std::memcpy(&y, b + n, 8);
            if (const std::uint64_t diff = x ^ y) {
                if constexpr (std::endian::native == std::endian::little)
                    n += std::countr_zero(diff) >> 3;
                else
                    n += std::countl_zero(diff) >> 3;
                return n < limit ? n : limit;
            }
            n += 8;
        }
        return limit;
    }

    // A stored position in leaf-number form as a window index.
    int ToWindowIndex(int v) const { return v >= CurPos ? v - kDic : v; }

    PONDREL_INLINE void RemoveString() {
        if (L[CurPos].ParentNode == 0) return;
        L[L[CurPos].PrevLink].NextLink = L[CurPos].NextLink;
        L[L[CurPos].NextLink].PrevLink = L[CurPos].PrevLink;
        int r = L[CurPos].ParentNode;
        L[CurPos].ParentNode = 0;
        --S[r].ChildCount;
        if (r >= kDic || S[r].ChildCount > 1) return;

        const int t = ToWindowIndex(L[r].NodePos & ~kFlag);
        int s = t;
        int q = L[r].ParentNode;
        while (L[q].NodePos & kFlag) {
            int u = ToWindowIndex(L[q].NodePos & ~kFlag);
            if (u > s) s = u;
            L[q].NodePos = static_cast<std::uint16_t>(s | kDic);
            q = L[q].ParentNode;
        }
        if (q < kDic) {
            int u = ToWindowIndex(L[q].NodePos);
            if (u > s) s = u;
            L[q].NodePos = static_cast<std::uint16_t>(s | kDic | kFlag);
        }
        s = FindChild(r, Window[t + S[r].NodeDepth]);
        L[L[s].PrevLink].NextLink = L[s].NextLink;
        L[L[s].NextLink].PrevLink = L[s].PrevLink;
        L[L[r].PrevLink].NextLink = static_cast<std::int16_t>(s);
        L[s].PrevLink = L[r].PrevLink;
        L[L[r].NextLink].PrevLink = static_cast<std::int16_t>(s);
        L[s].NextLink = L[r].NextLink;
        L[s].ParentNode = L[r].ParentNode;
        L[r].ParentNode = 0;
        L[r].NextLink = static_cast<std::int16_t>(FreeNode);
        FreeNode = r;
    }

    PONDREL_INLINE void AdvancePosition() {
        --BytesAhead;
        ++CurPos;
        if (CurPos == 2 * kDic) {
            std::memmove(Window, Window + kDic, kDic + kMaxMatch);
            // Where the source ends, its 0 is stored and the bytes beyond keep their content.
            BytesAhead += ReadSourceBytes(s_, Window + kFirst, kEnd - kFirst);
            CurPos = kDic;
        }
        RemoveString();
        InsertString();
    }

    TCompThreadSafety& s_;
    Emit& emit_;
    std::uint8_t* const Window;
    MatchTables::Shape* const S;
    MatchTables::Link* const L;
    int FreeNode = 0;
    int CurPos = 0;
    int MatchPos = 0;
    int MatchLen = 0;
    int BytesAhead = 0;
};

}  // namespace pondrel
