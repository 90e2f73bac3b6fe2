// compress.h: the compression component. It turns one source stream into one block at the current
// position of a destination stream (the block format is in block_format.h).
//
// A source below 21 bytes is stored. A source that would not get smaller is stored: the coder runs
// with an output allowance of the source size - 21 bytes and falls back to storing as soon as it
// is spent. A source that itself begins with the signature is always coded (it has no allowance),
// so that a block beginning with the signature is always a coded block.
//
// The output is fixed to the byte by the token rules of the match finder and the code construction
// of the block coder; the same source always gives the same block, on any number of threads
// (Threads). On one thread the source is read in chunks of 8192 bytes, the destination written
// in chunks of 8192 bytes plus one final partial write and the two 21-byte header writes. Memory
// use does not depend on the source size.
//
// Errors: a source of 2 GiB or more raises ESourceTooLarge before anything is written; stream
// errors pass to the caller (the destination then holds an incomplete block).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

#include "compress/block_format.h"
#include "compress/error.h"
#include "compress/stream.h"

namespace pondrel {

// Raised by the byte writer when the output allowance is spent; caught only by CompressStream,
// which then stores the source instead.
class EUnableToCompress : public std::runtime_error {
  public:
    EUnableToCompress() : std::runtime_error("Could not compress data, will store instead") {}
};

// The source cannot be described by a block's signed 32-bit sizes: kind TooLarge.
class ESourceTooLarge : public Error {
  public:
    explicit ESourceTooLarge(const std::string& message)
        : Error(ErrorKind::TooLarge, {}, message, kNoOffset, message) {}
};

// Progress in percent of the source read so far. A handler may set PercentageDone to -1 to ask the
// run to stop.
using TShowProgressEvent = std::function<void(std::int32_t& PercentageDone)>;

// n * 100 / total, computed as n / (total / 100) when total is above 100000.
std::int32_t PercentOf(std::int32_t n, std::int32_t total);

struct TCompThreadSafety;  // the working state of one run; see comp_state.h

// The size from which a run with TCompress::Threads above 1 codes on several threads.
inline constexpr std::int64_t kWideSource = 2 << 20;

class TCompress {
  public:
    TCompress();
    ~TCompress();
    TCompress(const TCompress&) = delete;
    TCompress& operator=(const TCompress&) = delete;

    // Writes one block for Source (read from its start) at Dest's position; on return Dest stands
    // just past the block. Method 0 stores, 4 codes with LH5 (others are refused).
    void CompressStream(Stream& Dest, Stream& Source, std::uint8_t Method);

    TShowProgressEvent OnShowProgress;
    // 21 while a coding method runs behind a header written for it, otherwise 0.
    std::int32_t HeaderSize = 0;
    // Gives up the time slice at every 8192-byte refill and flush, as the component always has on
    // the one thread of a build; a component on a worker thread turns it off, where it would only
    // hand the core to the next worker. The bytes written are the same either way.
    bool YieldTimeSlice = true;
    // Above 1: a source of kWideSource bytes or more is coded by match finders on this many threads
    // of the run's own, while the calling thread stitches their results, makes the tokens and
    // writes the block (it mostly waits on them). The bytes are those of one thread. Such a run
    // seeks in the source and reads parts of it more than once, from its threads under a lock of
    // its own; the progress handler is still called on the calling thread only, following one read
    // in order. A run that the progress handler stops leaves its block unfinished.
    unsigned Threads = 1;

  private:
    std::int32_t RunMethod(Stream& Dest, Stream& Source, std::int32_t Size, std::uint8_t Method);

    std::unique_ptr<TCompThreadSafety> ThreadSafety;
};

}  // namespace pondrel
