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

#include <cstdint>
#include <cstring>

#include "comp_state.h"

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
        : s_(state),
          emit_(emit),
          Window(tables.Window),
          NodeDepth(tables.NodeDepth),
          ChildCount(tables.ChildCount),
          NodePos(tables.NodePos),
          ParentNode(tables.ParentNode),
          PrevLink(tables.PrevLink),
          NextLink(tables.NextLink) {}

    // Encodes the whole source into tokens. Returns false when the source is empty (no token).
    bool Run() {
        InitDictionary();
        CurPos = kFirst;
        BytesAhead = 0;
        for (int i = kFirst; i < kEnd; ++i) {
            std::uint8_t b = ReadSourceByte(s_);
            if (s_.EndOfInput) {
                Window[i] = 0x20;
            } else {
                Window[i] = b;
                ++BytesAhead;
            }
        }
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
            NodeDepth[i] = 1;
            NodePos[i] = 0;
        }
        for (int i = kDic; i < 2 * kDic; ++i) ParentNode[i] = 0;
        FreeNode = 1;
        for (int i = 1; i < kDic - 1; ++i) NextLink[i] = static_cast<std::int16_t>(i + 1);
        NextLink[kDic - 1] = 0;
        for (int i = 2 * kDic; i < MatchTables::kNextLinks; ++i) NextLink[i] = 0;
    }

    int FindChild(int q, int c) {
        int r = NextLink[Hash(q, c)];
        ParentNode[0] = static_cast<std::int16_t>(q);  // sentinel
        while (ParentNode[r] != q) r = NextLink[r];
        return r;
    }

    void AddChild(int q, int c, int r) {
        const int h = Hash(q, c);
        const int t = NextLink[h];
        NextLink[h] = static_cast<std::int16_t>(r);
        NextLink[r] = static_cast<std::int16_t>(t);
        PrevLink[t] = static_cast<std::int16_t>(r);
        PrevLink[r] = static_cast<std::int16_t>(h);
        ParentNode[r] = static_cast<std::int16_t>(q);
        ++ChildCount[q];
    }

    void SplitNode(int old) {
        const int node = FreeNode;
        FreeNode = NextLink[node];
        ChildCount[node] = 0;
        PrevLink[node] = PrevLink[old];
        NextLink[PrevLink[old]] = static_cast<std::int16_t>(node);
        NextLink[node] = NextLink[old];
        PrevLink[NextLink[old]] = static_cast<std::int16_t>(node);
        ParentNode[node] = ParentNode[old];
        NodeDepth[node] = static_cast<std::uint8_t>(MatchLen);
        NodePos[node] = static_cast<std::uint16_t>(CurPos);
        AddChild(node, Window[MatchPos + MatchLen], old);
        AddChild(node, Window[CurPos + MatchLen], CurPos);
    }

    void InsertString() {
        int q, r;
        if (MatchLen >= 4) {
            --MatchLen;
            r = (MatchPos + 1) | kDic;
            while (ParentNode[r] == 0) r = NextLink[r];
            q = ParentNode[r];
            while (NodeDepth[q] >= MatchLen) {
                r = q;
                q = ParentNode[q];
            }
            int t = q;
            while (NodePos[t] & kFlag) {
                NodePos[t] = static_cast<std::uint16_t>(CurPos);
                t = ParentNode[t];
            }
            if (t < kDic) NodePos[t] = static_cast<std::uint16_t>(CurPos | kFlag);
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
                limit = NodeDepth[r];
                MatchPos = NodePos[r] & ~kFlag;
            }
            if (MatchPos >= CurPos) MatchPos -= kDic;
            const std::uint8_t* a = Window + CurPos;
            const std::uint8_t* b = Window + MatchPos;
            while (MatchLen < limit) {
                if (a[MatchLen] != b[MatchLen]) {
                    SplitNode(r);
                    return;
                }
                ++MatchLen;
            }
            if (MatchLen == kMaxMatch) break;
            NodePos[r] = static_cast<std::uint16_t>(CurPos);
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
        PrevLink[CurPos] = PrevLink[r];
        NextLink[PrevLink[r]] = static_cast<std::int16_t>(CurPos);
        NextLink[CurPos] = NextLink[r];
        PrevLink[NextLink[r]] = static_cast<std::int16_t>(CurPos);
        ParentNode[CurPos] = static_cast<std::int16_t>(q);
        ParentNode[r] = 0;
        NextLink[r] = static_cast<std::int16_t>(CurPos);
    }

    // A stored position in leaf-number form as a window index.
    int ToWindowIndex(int v) const { return v >= CurPos ? v - kDic : v; }

    void RemoveString() {
        if (ParentNode[CurPos] == 0) return;
        NextLink[PrevLink[CurPos]] = NextLink[CurPos];
        PrevLink[NextLink[CurPos]] = PrevLink[CurPos];
        int r = ParentNode[CurPos];
        ParentNode[CurPos] = 0;
        --ChildCount[r];
        if (r >= kDic || ChildCount[r] > 1) return;

        const int t = ToWindowIndex(NodePos[r] & ~kFlag);
        int s = t;
        int q = ParentNode[r];
        while (NodePos[q] & kFlag) {
            int u = ToWindowIndex(NodePos[q] & ~kFlag);
            if (u > s) s = u;
            NodePos[q] = static_cast<std::uint16_t>(s | kDic);
            q = ParentNode[q];
        }
        if (q < kDic) {
            int u = ToWindowIndex(NodePos[q]);
            if (u > s) s = u;
            NodePos[q] = static_cast<std::uint16_t>(s | kDic | kFlag);
        }
        s = FindChild(r, Window[t + NodeDepth[r]]);
        NextLink[PrevLink[s]] = NextLink[s];
        PrevLink[NextLink[s]] = PrevLink[s];
        NextLink[PrevLink[r]] = static_cast<std::int16_t>(s);
        PrevLink[s] = PrevLink[r];
        PrevLink[NextLink[r]] = static_cast<std::int16_t>(s);
        NextLink[s] = NextLink[r];
        ParentNode[s] = ParentNode[r];
        ParentNode[r] = 0;
        NextLink[r] = static_cast<std::int16_t>(FreeNode);
        FreeNode = r;
    }

    void AdvancePosition() {
        --BytesAhead;
        ++CurPos;
        if (CurPos == 2 * kDic) {
            std::memmove(Window, Window + kDic, kDic + kMaxMatch);
            int real = 0;
            for (int i = kFirst; i < kEnd; ++i) {
                Window[i] = ReadSourceByte(s_);
                if (s_.EndOfInput) break;
                ++real;
            }
            BytesAhead += real;
            CurPos = kDic;
        }
        RemoveString();
        InsertString();
    }

    TCompThreadSafety& s_;
    Emit& emit_;
    std::uint8_t* const Window;
    std::uint8_t* const NodeDepth;
    std::uint8_t* const ChildCount;
    std::uint16_t* const NodePos;
    std::int16_t* const ParentNode;
    std::int16_t* const PrevLink;
    std::int16_t* const NextLink;
    int FreeNode = 0;
    int CurPos = 0;
    int MatchPos = 0;
    int MatchLen = 0;
    int BytesAhead = 0;
};

}  // namespace pondrel
