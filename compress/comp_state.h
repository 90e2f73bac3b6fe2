// comp_state.h (internal): the working state of one compression run, and the buffered byte reader
// and writer through which every method sees its source and its output.
//
// All state of a run lives here; nothing is global. The buffers and the LH5 tables are allocated at
// the start of a run and released at its end, also when an exception passes.
#pragma once

#include <cstdint>
#include <memory>

#include "compress/compress.h"
#include "compress/stream.h"

namespace pondrel {

inline constexpr int kIOChunk = 8192;

// Tables of the LH5 match finder (a compressed trie over the last 8192 strings, children found
// through slot lists). Numbers: 1..8191 internal nodes, 8192..8447 roots (8192 + first byte),
// 8192..16383 leaves (a position in leaf-number form), 16384..28911 slots; lh5_match.h describes
// them and the invariants that hold between two positions. The fields that one step reads
// together share a record, so that a step touches few cache lines.
struct MatchTables {
    static constexpr int kDicSize = 8192;
    static constexpr int kMaxMatch = 256;
    static constexpr int kWindowSize = 2 * kDicSize + kMaxMatch;  // 16640
    static constexpr int kNodes = kDicSize + 256;                 // 8448: internal nodes and roots
    static constexpr int kLinks = 28912;                          // nodes, leaves and slots

    struct Link {
        std::int16_t NextLink;    // next in a slot list (0 ends it); a slot's first member; the
                                  // free list; a replaced leaf's replacement
        std::int16_t ParentNode;  // 0 = not in the trie
        std::int16_t PrevLink;    // previous in a slot list; for a list's first member, the slot
        std::uint16_t NodePos;    // internal nodes: a position below, leaf-number form, bit 15 the
                                  // flag "parent not told"; roots: 0
    };
    struct Shape {
        std::uint8_t NodeDepth;   // length of the prefix shared below an internal node; 1 for roots
        std::uint8_t ChildCount;  // children of an internal node or root
    };

    std::uint8_t Window[kWindowSize + 8];  // +8: slack for word-wide compares near the end
    Shape Shapes[kNodes];
    Link Links[kLinks];
};

// Tables of the LH5 block coder (token buffer, counts, per-block Huffman codes, bit writer).
struct CoderTables {
    static constexpr int kNC = 510;  // symbols: 256 literals + 254 match lengths
    static constexpr int kNP = 14;   // distance classes
    static constexpr int kNT = 19;   // length codes
    static constexpr int kTokenBufSize = 16384;

    std::uint8_t TokenBuf[kTokenBufSize];
    std::uint16_t TokenPos;
    std::uint16_t FlagMask;
    std::uint16_t FlagPos;
    std::uint16_t SymFreq[2 * kNC - 1];
    std::uint8_t SymLen[kNC];
    std::uint16_t SymCode[kNC];
    std::uint16_t DistFreq[2 * kNP - 1];
    std::uint16_t LenFreq[2 * kNT - 1];
    std::uint8_t AuxLen[kNT];
    std::uint16_t AuxCode[kNT];
    std::uint16_t LeftChild[2 * kNC - 1];
    std::uint16_t RightChild[2 * kNC - 1];
    std::uint8_t BitByte;
    std::uint8_t BitsFree;
    std::uint8_t TreeDepth;
    std::uint16_t DepthCount[17];  // per-length counts of the code being built
};

// How a big source is cut for the parallel encoder (lh5_parallel.cpp). Sizes are in bytes; the
// segment and the warm-up are multiples of 8192, the warm-up at least 8192 and at most a segment.
struct ParallelPlan {
    std::int64_t Segment = 1 << 20;      // positions per segment
    std::int64_t Warmup = 64 << 10;      // positions a cold finder runs before its segment
    std::int64_t Checkpoint = 64 << 10;  // positions between two comparisons in a segment
    int Checkpoints = 8;                 // comparisons at most per segment, the first at its start
    std::int64_t Threshold = kWideSource;  // smaller sources: the calling thread only
    // For tests: this many comparisons at the head of every segment are taken as mismatches
    // without looking (a large value: every one).
    int ForcedMismatches = 0;
};

// What the last parallel run did at its seams (for tests and benches).
struct ParallelStats {
    int Segments = 0;
    int Joined = 0;           // a cold finder's state agreed at one of its checkpoints
    int TakenOver = 0;        // none agreed: the predecessor did the whole segment
    int Continued = 0;        // nobody had started it: the predecessor went on into it
    std::int64_t Redone = 0;  // positions done by a predecessor although a cold finder had them
};

struct TCompThreadSafety {
    bool EndOfInput = false;
    std::uint8_t* InputBuffer = nullptr;
    std::uint8_t* OutputBuffer = nullptr;
    std::uint8_t* InputEnd = nullptr;
    std::uint8_t* InputPos = nullptr;
    std::uint8_t* OutputEnd = nullptr;
    std::uint8_t* OutputPos = nullptr;
    Stream* Source = nullptr;
    Stream* Dest = nullptr;
    std::uint32_t InputSum = 0;  // wraps modulo 2^32
    std::int32_t BytesLeft = 0;
    std::int32_t ReadChunk = 0;
    std::int32_t BytesRead = 0;
    std::int32_t OutputAllowance = 0;
    TShowProgressEvent ProgressHandler;
    // Set for a coding run behind a header: the first read checks whether the source begins with
    // the block signature, and lifts the output allowance if it does.
    bool GuardSignature = false;
    bool SignatureSource = false;
    bool Cancelled = false;   // the progress handler asked the run to stop
    bool YieldSlices = true;  // TCompress::YieldTimeSlice of the run

    unsigned Threads = 1;  // threads a run may use, the calling one included
    ParallelPlan Plan;
    ParallelStats Stats;

    std::unique_ptr<MatchTables> Match;  // allocated by CompressLH5 for its run
    std::unique_ptr<CoderTables> Coder;
};

// Refills the input buffer; returns the next byte, or 0 with EndOfInput set.
std::uint8_t RefillInput(TCompThreadSafety& State);
// Writes the full output buffer to Dest.
void FlushOutput(TCompThreadSafety& State);
[[noreturn]] void RaiseUnableToCompress(TCompThreadSafety& State);

// The next source byte. At the end of the source it returns 0 and sets EndOfInput, and further
// calls leave it set; callers test EndOfInput after every call.
inline std::uint8_t ReadSourceByte(TCompThreadSafety& State) {
    if (State.InputPos == State.InputEnd) [[unlikely]]
        return RefillInput(State);
    std::uint8_t b = *State.InputPos++;
    State.InputSum += b;
    return b;
}

// Reads up to n bytes into dst exactly as n calls of ReadSourceByte would, stopping after the call
// that sets EndOfInput, whose 0 is stored at dst[count]. Returns the count of source bytes read.
int ReadSourceBytes(TCompThreadSafety& State, std::uint8_t* dst, int n);

// Appends one byte to the output; raises EUnableToCompress once the allowance is spent.
inline void WriteOutputByte(TCompThreadSafety& State, std::uint8_t B) {
    if (State.OutputAllowance <= 0) [[unlikely]]
        RaiseUnableToCompress(State);
    --State.OutputAllowance;
    if (State.OutputPos == State.OutputEnd) [[unlikely]]
        FlushOutput(State);
    *State.OutputPos++ = B;
}

// Sets up the byte reader and writer of one run over Source and Dest, with its own buffers, and
// clears them again when it goes out of scope.
class ScopedRun {
  public:
    ScopedRun(TCompThreadSafety& State, Stream& Source, Stream& Dest, std::int32_t Size,
              std::int32_t Allowance);
    ~ScopedRun();
    ScopedRun(const ScopedRun&) = delete;
    ScopedRun& operator=(const ScopedRun&) = delete;
    // Writes what the output buffer still holds.
    void FlushTail();

  private:
    TCompThreadSafety& s_;
    std::unique_ptr<std::uint8_t[]> input_;
    std::unique_ptr<std::uint8_t[]> output_;
};

void StoreBytes(TCompThreadSafety& State);
// Codes the whole source with LH5: on the calling thread, or for a source of Plan.Threshold bytes
// or more with Threads above 1 on several (the same bytes either way).
void CompressLH5(TCompThreadSafety& State);
// The coder on the calling thread alone.
void CompressLH5Sequential(TCompThreadSafety& State);
// The coder with `threads` finder threads beside the calling one, which stitches their results,
// makes the tokens and codes them (lh5_parallel.cpp). Falls back to CompressLH5Sequential for a
// source too small to cut under the plan.
void CompressLH5Parallel(TCompThreadSafety& State, unsigned threads);

// Block coder seam (lh5_coder.cpp), called by the match finder.
void ResetCoder(TCompThreadSafety& State);
void EmitToken(TCompThreadSafety& State, std::uint16_t Symbol, std::uint16_t Distance);
void FinishBlocks(TCompThreadSafety& State);

// Builds one Huffman code exactly as the block coder does (for tests of the code construction).
int BuildCodeForTest(CoderTables& t, int n, std::uint16_t* weights, std::uint8_t* lengths,
                     std::uint16_t* codes);

}  // namespace pondrel
