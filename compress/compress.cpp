// The block container: the choice between coding and storing, the block header and its checksum,
// the buffered byte reader and writer, the output allowance and the fallback to storing.

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "comp_state.h"
#include "compress/compress.h"

namespace pondrel {

namespace {

// Gives up the rest of the time slice at every refill and flush, as the compression has always
// done on the thread of the window; it processes no events. Runs on worker threads skip it.
void YieldSlice(const TCompThreadSafety& State) {
    if (State.YieldSlices) std::this_thread::yield();
}

// Keeps HeaderSize at 0 when CompressStream ends, whichever way it ends.
struct HeaderSizeReset {
    // A reference, so that the destructor clears the compressor's own member and not a copy.
    std::int32_t& value;
    ~HeaderSizeReset() { value = 0; }
};

}  // namespace

// Up to 100000 the product n * 100 is at most 10000000 and fits 32 bits. Above that the total is
// divided first: 1500000 of 2000000 gives 1500000 / 20000 = 75. A total of 0 would divide by zero;
// RefillInput calls this only after a read that returned bytes.
std::int32_t PercentOf(std::int32_t n, std::int32_t total) {
    if (total <= 100000) return n * 100 / total;
    return n / (total / 100);
}

std::uint8_t RefillInput(TCompThreadSafety& State) {
    // Set before anything else, so that every early return reports the end; it is cleared only
    // when a real byte is handed out.
    State.EndOfInput = true;
    if (State.BytesLeft == 0 || State.Cancelled) return 0;
    // The last read is cut to what is left: a source of 10000 bytes is read as 8192 and then 1808.
    if (State.BytesLeft < State.ReadChunk) State.ReadChunk = State.BytesLeft;
    auto n = static_cast<std::int32_t>(
        State.Source->Read(State.InputBuffer, static_cast<std::size_t>(State.ReadChunk)));
    State.BytesLeft -= n;
    if (n == 0) {
        // The source is shorter than the size it reported (it shrank while being read). A block
        // cut short here would be taken for the whole file, so this is an error, not an end.
        throw StreamError(State.Source->Name() + ": ended after " +
                          std::to_string(State.BytesRead) + " bytes, " +
                          std::to_string(State.BytesLeft) + " bytes short of its size");
    }
    if (State.GuardSignature) {
        State.GuardSignature = false;
        if (n >= 5 && std::memcmp(State.InputBuffer, kBlockSignature, 5) == 0) {
            // A stored copy of this source would read as a coded block: it must be coded, at
            // whatever length.
            State.SignatureSource = true;
            // The header's size is taken off so that header and coded bytes together stay within a
            // signed 32-bit size. If even this runs out, RaiseUnableToCompress reports the source
            // as too large.
            State.OutputAllowance = std::numeric_limits<std::int32_t>::max() - kBlockHeaderSize;
        }
    }
    State.InputEnd = State.InputBuffer + n;
    State.InputPos = State.InputBuffer;
    State.BytesRead += n;
    if (State.ProgressHandler) {
        // The sum of bytes read and bytes left stays equal to the size given to the run, so the
        // percentage has a fixed base.
        std::int32_t percent = PercentOf(State.BytesRead, State.BytesRead + State.BytesLeft);
        State.ProgressHandler(percent);
        if (percent == -1) {
            // Stopped: the input ends here; nothing more is handed out.
            State.Cancelled = true;
            // An empty buffer sends the next ReadSourceByte back here, where Cancelled ends the
            // input again without touching the source.
            State.InputPos = State.InputEnd;
            return 0;
        }
    }
    YieldSlice(State);
    State.EndOfInput = false;
    std::uint8_t b = *State.InputPos++;
    State.InputSum += b;
    return b;
}

int ReadSourceBytes(TCompThreadSafety& State, std::uint8_t* dst, int n) {
    int done = 0;
    while (done < n) {
        if (State.InputPos == State.InputEnd) {
            // RefillInput has already taken and summed the first byte of the new chunk, so that
            // byte counts as one done. The rest of the chunk is copied in bulk on the next turn.
            dst[done] = RefillInput(State);
            if (State.EndOfInput) break;
            ++done;
            continue;
        }
        const int k =
            static_cast<int>(std::min<std::ptrdiff_t>(State.InputEnd - State.InputPos, n - done));
        // Unsigned sums wrap modulo 2^32, so adding the subtotal once gives the same checksum as
        // adding byte by byte.
        std::uint32_t sum = 0;
        for (int i = 0; i < k; ++i) sum += State.InputPos[i];
        std::memcpy(dst + done, State.InputPos, static_cast<std::size_t>(k));
        State.InputSum += sum;
        State.InputPos += k;
        done += k;
    }
    return done;
}

// Writes a whole chunk whatever OutputPos says, so it may be called only with a full buffer;
// FlushTail handles a partial one.
void FlushOutput(TCompThreadSafety& State) {
    YieldSlice(State);
    State.Dest->Write(State.OutputBuffer, kIOChunk);
    State.OutputPos = State.OutputBuffer;
}

// CompressStream answers EUnableToCompress by storing the source. A source that begins with the
// signature gets a different error, since its stored copy would be read as a coded block.
void RaiseUnableToCompress(TCompThreadSafety& State) {
    if (State.SignatureSource)
        throw ESourceTooLarge(State.Source->Name() +
                              ": its coded block would not fit the 32-bit block sizes");
    throw EUnableToCompress();
}

void StoreBytes(TCompThreadSafety& State) {
    for (;;) {
        std::uint8_t b = ReadSourceByte(State);
        // Tested before the write, because the 0 returned at the end is not a source byte.
        if (State.EndOfInput) break;
        WriteOutputByte(State, b);
    }
}

ScopedRun::ScopedRun(TCompThreadSafety& State, Stream& Source, Stream& Dest, std::int32_t Size,
                     std::int32_t Allowance)
    : s_(State),
      input_(std::make_unique_for_overwrite<std::uint8_t[]>(kIOChunk)),
      output_(std::make_unique_for_overwrite<std::uint8_t[]>(kIOChunk)) {
    TCompThreadSafety& s = s_;
    s.Source = &Source;
    s.Dest = &Dest;
    // Position and end coincide, so the first read goes straight to RefillInput.
    s.InputBuffer = s.InputPos = s.InputEnd = input_.get();
    s.OutputBuffer = s.OutputPos = output_.get();
    s.OutputEnd = s.OutputBuffer + kIOChunk;
    s.EndOfInput = false;
    s.BytesLeft = Size;
    s.ReadChunk = kIOChunk;
    s.InputSum = 0;
    s.BytesRead = 0;
    s.OutputAllowance = Allowance;
    s.GuardSignature = false;
    s.SignatureSource = false;
    s.Cancelled = false;
}

// Does not flush: a run that ends by an exception drops its buffered tail, and a successful one
// must call FlushTail first.
ScopedRun::~ScopedRun() {
    TCompThreadSafety& s = s_;
    s.InputBuffer = s.InputPos = s.InputEnd = nullptr;
    s.OutputBuffer = s.OutputPos = s.OutputEnd = nullptr;
    s.Source = nullptr;
    s.Dest = nullptr;
}

void ScopedRun::FlushTail() {
    TCompThreadSafety& s = s_;
    if (s.OutputPos != s.OutputBuffer)
        s.Dest->Write(s.OutputBuffer, static_cast<std::size_t>(s.OutputPos - s.OutputBuffer));
    s.OutputPos = s.OutputBuffer;
}

TCompress::TCompress() : ThreadSafety(std::make_unique<TCompThreadSafety>()) {}
// Defined here because the unique_ptr needs the complete TCompThreadSafety to delete it.
TCompress::~TCompress() = default;

std::int32_t TCompress::RunMethod(Stream& Dest, Stream& Source, std::int32_t Size,
                                  std::uint8_t Method) {
    TCompThreadSafety& s = *ThreadSafety;
    s.ProgressHandler = OnShowProgress;
    s.YieldSlices = YieldTimeSlice;
    s.Threads = Threads;
    if (s.ProgressHandler) {
        std::int32_t percent = 0;
        s.ProgressHandler(percent);
        if (percent == -1) return 0;
    }

    // The header counts against the allowance: a source of 1000 bytes behind a 21-byte header may
    // produce 979 bytes, and the 980th raises EUnableToCompress. Without a header the allowance is
    // exactly what storing needs.
    ScopedRun run(s, Source, Dest, Size, Size - HeaderSize);
    // Must follow the construction of `run`, which clears the flag.
    s.GuardSignature = Method != kMethodStore && HeaderSize > 0;

    switch (Method) {
        case kMethodStore:
            StoreBytes(s);
            break;
        case kMethodLH5:
            CompressLH5(s);
            break;
        default:
            throw std::invalid_argument("unsupported compression method " + std::to_string(Method));
    }

    auto checksum = static_cast<std::int32_t>(s.InputSum);
    // Has to happen before returning, since CompressStream then takes Dest's position as the end
    // of the block.
    run.FlushTail();

    if (s.ProgressHandler) {
        std::int32_t percent = 100;
        s.ProgressHandler(percent);
    }
    return checksum;
}

void TCompress::CompressStream(Stream& Dest, Stream& Source, std::uint8_t Method) {
    if (Method != kMethodStore && Method != kMethodLH5)
        throw std::invalid_argument("unsupported compression method " + std::to_string(Method));
    const std::int64_t start = Dest.Position();
    const std::int64_t size64 = Source.Size();
    if (size64 > std::numeric_limits<std::int32_t>::max())
        throw ESourceTooLarge(Source.Name() + ": " + std::to_string(size64) +
                              " bytes is too large for a block (at most 2147483647 bytes)");
    const auto size = static_cast<std::int32_t>(size64);
    if (size < kBlockHeaderSize) Method = kMethodStore;

    HeaderSizeReset reset{HeaderSize};
    BlockHeader header;
    std::uint8_t bytes[kBlockHeaderSize];
    if (Method != kMethodStore) {
        std::memcpy(header.MethodId, MethodIDs[Method], 3);
        header.UncompressedSize = size;
        header.Encode(bytes);
        // Reserves the header's place. The checksum is known only after the run, so the same bytes
        // are written again at the end.
        Dest.Write(bytes, kBlockHeaderSize);
        HeaderSize = kBlockHeaderSize;
    }

    std::int32_t checksum;
    try {
        checksum = RunMethod(Dest, Source, size, Method);
    } catch (const EUnableToCompress&) {
        // Cleared before the retry so that storing gets the full allowance. Dest goes back to the
        // block's start, and a complete stored copy covers the header and everything the failed
        // attempt wrote.
        HeaderSize = 0;
        Method = kMethodStore;
        Source.Seek(0);
        Dest.Seek(start);
        checksum = RunMethod(Dest, Source, size, Method);
    }
    HeaderSize = 0;
    if (Method == kMethodStore) return;

    const std::int64_t end = Dest.Position();
    Dest.Seek(start);
    header.Checksum = static_cast<std::uint32_t>(checksum);
    header.Encode(bytes);
    Dest.Write(bytes, kBlockHeaderSize);
    // Leaves Dest just past the block, so that the caller can go on writing there.
    Dest.Seek(end);
}

}  // namespace pondrel
