// lh5_match.h (internal): the LH5 match finder, the LZ77 half of the method.
//
// ------------------------------------------------------------------------------------------------
//                                           Algorithm
//
// A string is the up to 256 bytes that start at a position of the source. The last 8192 strings
// (the dictionary) are indexed in a compressed trie: one root per first byte, an internal node
// wherever strings that share a prefix part, and one leaf per string. A node's depth is the length
// of the prefix that every string below it shares (a root's is 1, a leaf's counts as 256). Each
// position costs one removal, of the string that leaves the dictionary, and one insertion, of the
// new string, which on its way down the trie finds the longest earlier string sharing its prefix:
// the walk compares the new string with the position recorded in each node it enters (a string
// below that node) from the parent's depth up to the node's depth. Where they part, the edge is
// split by a new internal node; where a node has no child for the next byte, the new leaf is
// added there; where 256 bytes agree, the new leaf takes the old leaf's place.
//
// The token stream is fixed by these rules (tie breaks included), and so is every output byte: a
// match is held back one position and emitted only when the next position has no longer match
// (a tie goes to the earlier position) and it is at least 3 bytes long. Window bytes past the end
// of the input take part in comparisons, so their content is fixed too: spaces after the end in
// the first read; after a later refill, a 0 where the end was met and the old content beyond it.
//
// ------------------------------------------------------------------------------------------------
//                                        Numbers and links
//
// Every node is a number that indexes MatchTables::Links (and, for internal nodes and roots,
// MatchTables::Shapes, which hold NodeDepth and ChildCount):
//   0               no node. Its ParentNode is the sentinel of FindChild.
//   1 .. 8191       internal nodes, taken from and given back to the free list (FreeNode, chained
//                   through NextLink); nodes never used yet come after it in increasing order
//                   (FreshNode). A trie over at most 8192 leaves needs at most 8191 of them.
//   8192 .. 8447    the roots, 8192 + first byte. A root uses only its Shape; it records no
//                   position (its NodePos stays 0, without the flag) and is never a child.
//   8192 .. 16383   the leaves: leaf p holds the string at window index p, or at p - 8192 if that
//                   string came before the last slide (see "Positions"). Leaves use NextLink,
//                   ParentNode and PrevLink only, so they share the records of the roots'
//                   numbers without a clash.
//   16384 .. 28911  the slots: the children of node `parent` for byte `b` are kept in the doubly
//                   linked list at slot parent + 16 * b + 16384. Several (parent, byte) pairs share
//                   a slot; a parent has at most one child per byte, so the first member whose
//                   ParentNode is `parent` is the one sought. A slot's NextLink is its first
//                   member, whose PrevLink is the slot; a member's NextLink 0 ends the list.
// A leaf is in the trie exactly when its ParentNode is not 0, an internal node when it is off the
// free list. A leaf taken out because a later string equal in all 256 bytes took its place keeps
// NextLink = that later leaf, so that the chain of such replacements leads from any string still
// in the dictionary to a leaf in the trie.
//
// ------------------------------------------------------------------------------------------------
//                                           Positions
//
// The window holds the dictionary, the current string and its 256-byte look-ahead. The source is
// read 8192 bytes at a time behind the dictionary; when CurPos reaches 16384, the upper part of
// the window slides down by 8192 bytes and CurPos goes back to 8192. Positions are kept in
// leaf-number form: the number of the leaf that holds the string, 8192 + (window index mod 8192),
// always in 8192..16383. Between two slides the leaf numbers below CurPos belong to the strings
// read since the slide (window index = the number), those from CurPos up to strings from before
// it (window index = the number - 8192); ToWindowIndex makes the change and `| kDic` turns a
// window index of the dictionary back into leaf-number form. The leaf number CurPos itself is
// both the string that leaves the dictionary (RemoveString takes it out) and the new string
// (InsertString then puts it in). No table is rewritten when the window slides.
//
// Each internal node records in NodePos, in leaf-number form, the position of a string below it,
// which the insertion walk compares with. Bit 15 of NodePos, kFlag, marks a node whose recorded
// position is newer than the one its parent records: the parent has not taken it yet. An unflagged
// node never records a newer position than its internal parent. Roots never carry the flag.
//
// ------------------------------------------------------------------------------------------------
//                                         Optimizations
//
// After a match of 4 or more, the next string shares at least MatchLen - 1 bytes with the string
// after the match's position. The insertion then starts at that string's leaf (following
// replacements) and climbs to the deepest node shallower than MatchLen - 1, instead of walking
// down from the root. The nodes above learn the new position lazily: InsertString writes CurPos
// into the node it goes on from; while the node written carries the flag, it clears the flag and
// writes CurPos into the parent too; the first unflagged internal node gets CurPos with the flag
// (its parent not told yet), and a root ends the climb. So an insertion touches one short path of
// the trie, and a new position climbs further each time a later insertion comes by, instead of to
// the root at once. RemoveString moves a dissolved node's position up the same way.
//
// FindChild walks a slot's list without a test for its end: node 0 ends every list and takes the
// sought parent as its ParentNode for the walk. The fields that one step reads together share a
// record (MatchTables::Link, ::Shape), CommonLength compares eight bytes at a time (the window
// has 8 bytes of slack), and the finder is a template over its token sink so that the hot loop
// has no indirect call; the coder is one sink, a test's recorder another.
//
// ------------------------------------------------------------------------------------------------
//                                   Between two positions
//
// RemoveString, called once CurPos has moved on, requires that leaf CurPos is the string leaving
// the dictionary (or was never in the trie, or was replaced: then it does nothing). It leaves
// that leaf out of the trie (ParentNode 0); when the leaf's parent is an internal node left with
// one child, it dissolves that node: the node's recorded position first moves up through its
// flagged ancestors to the first unflagged one (which is flagged in turn), the remaining child
// takes the node's place in the grandparent's slot list, and the node goes to the free list.
// Afterwards no node records the position that left, so no match reaches back more than 8191
// bytes.
//
// InsertString requires that leaf CurPos is not in the trie, that the window holds the string
// and its look-ahead, and that MatchPos and MatchLen hold the previous insertion's result (a
// MatchLen of 4 or more makes it start from the string at MatchPos + 1, which is still in the
// dictionary). It leaves leaf CurPos in the trie and sets MatchLen to the length of the longest
// prefix that the new string shares with an earlier string of the dictionary (at most 256), and
// MatchPos to the window index of such a string: the position recorded in the node or leaf where
// the walk ended. When not even two bytes are shared, MatchLen is 1 and MatchPos keeps its value.
//
// Between two positions every internal node in the trie has at least two children (ChildCount
// counts them) and a depth above its parent's, and records a string that is still in the
// dictionary and lies below it; roots record 0. tests/compress/match_test.cpp checks all of this
// (TrieInvariantsHold).
#pragma once

#include <algorithm>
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

// A match finder's state besides its tables.
struct FinderScalars {
    int FreeNode, FreshNode, CurPos, MatchPos, MatchLen, BytesAhead;
};

template <class Emit>
class MatchFinder {
  public:
    static constexpr int kDic = MatchTables::kDicSize;  // 8192
    static constexpr int kMaxMatch = MatchTables::kMaxMatch;
    static constexpr int kFirst = kDic + kMaxMatch;  // 8448: where the first read lands
    static constexpr int kEnd = MatchTables::kWindowSize;
    static constexpr std::uint16_t kFlag = 0x8000;  // in NodePos: the parent has not taken it

    MatchFinder(TCompThreadSafety& state, MatchTables& tables, Emit& emit)
        : s_(state),
          emit_(emit),
          Window(tables.Window),
          Shapes(tables.Shapes),
          Links(tables.Links) {}

    // Encodes the whole source into tokens. Returns false when the source is empty (no token).
    bool Run() {
        if (!Start()) return false;
        Decide();
        return true;
    }

    // The pieces of Run for a finder that covers one stretch of the source (lh5_parallel.cpp).
    //
    // Start: the first read and the first insertion (source offset 0); false for an empty source.
    bool Start() {
        CurPos = kFirst;
        BytesAhead = 0;
        // The first read; indices past the end of the source hold spaces.
        BytesAhead = ReadSourceBytes(s_, Window + kFirst, kEnd - kFirst);
        std::memset(Window + kFirst + BytesAhead, 0x20,
                    static_cast<std::size_t>(kEnd - kFirst - BytesAhead));
        InitDictionary(BytesAhead);
        if (BytesAhead == 0) return false;
        MatchPos = 0;
        MatchLen = 0;
        InsertString();
        return true;
    }

    // StartAfterSlide: a cold start at a source offset where the window has just slid, with an
    // empty trie. The caller has filled the window as it stands after that slide (all 8448 bytes
    // from CurPos on are source bytes) and set the reader to the byte after them.
    void StartAfterSlide() {
        InitDictionary(kDic);
        CurPos = kDic;
        BytesAhead = kDic + kMaxMatch;
        MatchPos = 0;
        MatchLen = 0;
        InsertString();
    }

    // One position on: the next string goes in and its match is found (MatchLen not clipped).
    void Step() { AdvancePosition(); }

    // The rest of Run from a point where the finder stands `pending` positions short of the next
    // decision (0: at a decision, its match found and clipped).
    void Finish(int pending) {
        for (; pending > 0; --pending) AdvancePosition();
        if (MatchLen > BytesAhead) MatchLen = BytesAhead;
        Decide();
    }

    // The last insertion's result: the byte at CurPos, the match length (1 or 2: none) and its
    // distance value (distance - 1; meaningless below 3).
    std::uint8_t CurrentByte() const { return Window[CurPos]; }
    int Length() const { return MatchLen; }
    int DistanceValue() const { return (CurPos - MatchPos - 1) & (kDic - 1); }

    // The scalar state besides the tables, for copies of a finder's state.
    using Scalars = FinderScalars;
    Scalars Save() const { return {FreeNode, FreshNode, CurPos, MatchPos, MatchLen, BytesAhead}; }
    void Restore(const Scalars& v) {
        FreeNode = v.FreeNode;
        FreshNode = v.FreshNode;
        CurPos = v.CurPos;
        MatchPos = v.MatchPos;
        MatchLen = v.MatchLen;
        BytesAhead = v.BytesAhead;
    }

  private:
    // The slot whose list holds the child of `parent` for `byte`.
    static constexpr int Slot(int parent, int byte) { return parent + 16 * byte + 2 * kDic; }

    // The decisions of Run from the first one on: the one-step lazy rule over the matches.
    void Decide() {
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
    }

    // Sets what the run reads before it writes, and no more. `ahead` is the first read's count:
    // below 7935 the run never slides, CurPos visits only the leaves from 8448 to 8448 + ahead,
    // and at most ahead + 2 internal nodes come into use. Their children are selected by bytes
    // of the window from 8448 on, which are source bytes and the spaces after them, and a
    // root's child by the byte after the root's at a position of the source (or past its end).
    // So a small run sets only those slots. The free list starts empty: nodes never used are
    // handed out in increasing order after the freed ones (FreshNode), which is the order a list
    // chained 1, 2, ..., 8191 at the start would give.
    void InitDictionary(int ahead) {
        for (int root = kDic; root < kDic + 256; ++root) {
            Shapes[root].NodeDepth = 1;
            Links[root].NodePos = 0;
        }
        FreeNode = 0;
        FreshNode = 1;
        constexpr int kRootSlots = Slot(kDic, 0);
        if (ahead >= kDic - kMaxMatch - 1) {
            for (int leaf = kDic; leaf < 2 * kDic; ++leaf) Links[leaf].ParentNode = 0;
            for (int slot = 2 * kDic; slot < MatchTables::kLinks; ++slot) Links[slot].NextLink = 0;
            return;
        }
        const int lastPos = kFirst + ahead + 1;  // the position past the end, and one more
        for (int leaf = kFirst; leaf <= lastPos; ++leaf) Links[leaf].ParentNode = 0;
        const int nodes = ahead + 2;
        bool seen[256] = {};
        seen[0x20] = true;
        int distinct = 1;
        for (int p = kFirst; p < kFirst + ahead; ++p)
            if (!seen[Window[p]]) {
                seen[Window[p]] = true;
                ++distinct;
            }
        if (nodes * distinct + ahead + 2 < MatchTables::kLinks - kRootSlots + nodes + 16 * 255) {
            for (int p = kFirst; p <= lastPos; ++p)
                Links[Slot(kDic + Window[p], Window[p + 1])].NextLink = 0;
            for (int c = 0; c < 256; ++c)
                if (seen[c])
                    for (int node = 1; node <= nodes; ++node) Links[Slot(node, c)].NextLink = 0;
        } else {
            for (int slot = 2 * kDic; slot <= Slot(nodes, 255); ++slot) Links[slot].NextLink = 0;
            for (int slot = kRootSlots; slot < MatchTables::kLinks; ++slot)
                Links[slot].NextLink = 0;
        }
    }

    // The child of `parent` for `byte`, or 0.
    PONDREL_INLINE int FindChild(int parent, int byte) {
        int child = Links[Slot(parent, byte)].NextLink;
        Links[0].ParentNode = static_cast<std::int16_t>(parent);  // sentinel
        while (Links[child].ParentNode != parent) child = Links[child].NextLink;
        return child;
    }

    // Makes `child` (not in the trie) the child of `parent` for `byte`, first in its slot.
    PONDREL_INLINE void AddChild(int parent, int byte, int child) {
        const int slot = Slot(parent, byte);
        const int oldFirst = Links[slot].NextLink;
        Links[slot].NextLink = static_cast<std::int16_t>(child);
        Links[child].NextLink = static_cast<std::int16_t>(oldFirst);
        Links[oldFirst].PrevLink = static_cast<std::int16_t>(child);
        Links[child].PrevLink = static_cast<std::int16_t>(slot);
        Links[child].ParentNode = static_cast<std::int16_t>(parent);
        ++Shapes[parent].ChildCount;
    }

    // The new string parts from `child` after MatchLen bytes: a new internal node of that depth
    // takes child's place, with child and the new leaf CurPos below it.
    void SplitNode(int child) {
        int fork = FreeNode;
        if (fork != 0)
            FreeNode = Links[fork].NextLink;
        else
            fork = FreshNode++;
        Shapes[fork].ChildCount = 0;
        Links[fork].PrevLink = Links[child].PrevLink;
        Links[Links[child].PrevLink].NextLink = static_cast<std::int16_t>(fork);
        Links[fork].NextLink = Links[child].NextLink;
        Links[Links[child].NextLink].PrevLink = static_cast<std::int16_t>(fork);
        Links[fork].ParentNode = Links[child].ParentNode;
        Shapes[fork].NodeDepth = static_cast<std::uint8_t>(MatchLen);
        Links[fork].NodePos = static_cast<std::uint16_t>(CurPos);
        AddChild(fork, Window[MatchPos + MatchLen], child);
        AddChild(fork, Window[CurPos + MatchLen], CurPos);
    }

    // Puts the string at CurPos into the trie and finds its longest match (see the head).
    PONDREL_INLINE void InsertString() {
        // The walk goes down from `parent` into `child`; MatchLen bytes are matched so far.
        int parent, child;
        if (MatchLen >= 4) {
            --MatchLen;
            child = (MatchPos + 1) | kDic;  // the leaf of the string after the last match
            while (Links[child].ParentNode == 0) child = Links[child].NextLink;
            parent = Links[child].ParentNode;
            while (Shapes[parent].NodeDepth >= MatchLen) {
                child = parent;
                parent = Links[parent].ParentNode;
            }
            // The new position goes to `parent` and up through the flagged nodes above it.
            int ancestor = parent;
            while (Links[ancestor].NodePos & kFlag) {
                Links[ancestor].NodePos = static_cast<std::uint16_t>(CurPos);
                ancestor = Links[ancestor].ParentNode;
            }
            if (ancestor < kDic)
                Links[ancestor].NodePos = static_cast<std::uint16_t>(CurPos | kFlag);
        } else {
            parent = kDic + Window[CurPos];
            const int nextByte = Window[CurPos + 1];
            child = FindChild(parent, nextByte);
            if (child == 0) {
                AddChild(parent, nextByte, CurPos);
                MatchLen = 1;
                return;
            }
            MatchLen = 2;
        }
        for (;;) {
            int childDepth;
            if (child >= kDic) {
                childDepth = kMaxMatch;
                MatchPos = child;
            } else {
                childDepth = Shapes[child].NodeDepth;
                MatchPos = Links[child].NodePos & ~kFlag;
            }
            if (MatchPos >= CurPos) MatchPos -= kDic;
            if (MatchLen < childDepth) {
                const int same =
                    CommonLength(Window + CurPos, Window + MatchPos, MatchLen, childDepth);
                if (same < childDepth) {
                    MatchLen = same;
                    SplitNode(child);
                    return;
                }
                MatchLen = childDepth;
            }
            if (MatchLen == kMaxMatch) break;
            Links[child].NodePos = static_cast<std::uint16_t>(CurPos);
            parent = child;
            const int nextByte = Window[CurPos + MatchLen];
            child = FindChild(parent, nextByte);
            if (child == 0) {
                AddChild(parent, nextByte, CurPos);
                return;
            }
            ++MatchLen;
        }
        // A full-length match: the new leaf takes the old leaf's place, and the old leaf keeps a
        // link to its replacement.
        const int old = child;
        Links[CurPos].PrevLink = Links[old].PrevLink;
        Links[Links[old].PrevLink].NextLink = static_cast<std::int16_t>(CurPos);
        Links[CurPos].NextLink = Links[old].NextLink;
        Links[Links[old].NextLink].PrevLink = static_cast<std::int16_t>(CurPos);
        Links[CurPos].ParentNode = static_cast<std::int16_t>(parent);
        Links[old].ParentNode = 0;
        Links[old].NextLink = static_cast<std::int16_t>(CurPos);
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

    // Takes the string leaving the dictionary, leaf CurPos, out of the trie (see the head).
    PONDREL_INLINE void RemoveString() {
        if (Links[CurPos].ParentNode == 0) return;
        Links[Links[CurPos].PrevLink].NextLink = Links[CurPos].NextLink;
        Links[Links[CurPos].NextLink].PrevLink = Links[CurPos].PrevLink;
        const int parent = Links[CurPos].ParentNode;
        Links[CurPos].ParentNode = 0;
        --Shapes[parent].ChildCount;
        if (parent >= kDic || Shapes[parent].ChildCount > 1) return;

        // `parent` is left with one child and goes. First its position moves up: each flagged
        // ancestor takes the newest position seen so far, the first unflagged one too, flagged.
        const int parentPos = ToWindowIndex(Links[parent].NodePos & ~kFlag);
        int newest = parentPos;
        int ancestor = Links[parent].ParentNode;
        while (Links[ancestor].NodePos & kFlag) {
            const int ancestorPos = ToWindowIndex(Links[ancestor].NodePos & ~kFlag);
            if (ancestorPos > newest) newest = ancestorPos;
            Links[ancestor].NodePos = static_cast<std::uint16_t>(newest | kDic);
            ancestor = Links[ancestor].ParentNode;
        }
        if (ancestor < kDic) {
            const int ancestorPos = ToWindowIndex(Links[ancestor].NodePos);
            if (ancestorPos > newest) newest = ancestorPos;
            Links[ancestor].NodePos = static_cast<std::uint16_t>(newest | kDic | kFlag);
        }
        // Then the remaining child, the one on the way to parentPos, takes its place.
        const int onlyChild = FindChild(parent, Window[parentPos + Shapes[parent].NodeDepth]);
        Links[Links[onlyChild].PrevLink].NextLink = Links[onlyChild].NextLink;
        Links[Links[onlyChild].NextLink].PrevLink = Links[onlyChild].PrevLink;
        Links[Links[parent].PrevLink].NextLink = static_cast<std::int16_t>(onlyChild);
        Links[onlyChild].PrevLink = Links[parent].PrevLink;
        Links[Links[parent].NextLink].PrevLink = static_cast<std::int16_t>(onlyChild);
        Links[onlyChild].NextLink = Links[parent].NextLink;
        Links[onlyChild].ParentNode = Links[parent].ParentNode;
        Links[parent].ParentNode = 0;
        Links[parent].NextLink = static_cast<std::int16_t>(FreeNode);
        FreeNode = parent;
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
    MatchTables::Shape* const Shapes;  // indexed by internal node or root
    MatchTables::Link* const Links;    // indexed by node, leaf or slot
    int FreeNode = 0;                  // first internal node of the free list
    int FreshNode = 1;                 // first internal node never used; after the free list
    int CurPos = 0;                    // window index of the current string, 8192..16383
    int MatchPos = 0;                  // window index of the last match found
    int MatchLen = 0;                  // its length
    int BytesAhead = 0;                // source bytes from CurPos on
};

}  // namespace pondrel
