// Compressing a build's blocks on worker threads, ahead of the writer.
//
// Design. A block depends on its input file alone: the component starts every run from the same
// state, so compressing entry k on another thread into a buffer and copying the buffer into the
// setup file gives the very bytes that compressing it there would. The writer still does all the
// writing, logging and front-end calls in script order; the workers only fill blocks.
//
// Everything done per input is done on the workers, so that the writer's thread does no more
// per entry than its log lines and one write: the workers first take the inputs' sizes between
// them (for the gauge's total and the order below), in batches from a shared counter; then, per
// entry, the writer's own test of an input gone since the check, the compression and the block's
// digest. The writer writes a ready block with its record in front, usually in one write, and
// neither opens nor reads back its input.
//
// The entries form one table of slots, taken by the workers from one shared counter under one
// mutex, in this order: the biggest inputs of kEarlyInput bytes or more first, one per thread at
// most and the biggest first (an input started last would be coded alone at the end while the
// other threads have nothing left), then every other entry in script order, so that the first
// blocks are ready first. A worker takes the next entry, compresses it whole, publishes the slot
// and goes on, so a big file holds back only its own slot while the others run ahead. The writer
// waits on a condition variable until its entry's slot is finished, waking also when the share of
// bytes done has reached a new whole percentage, which it then shows on the gauge.
//
// Threads. An input of kWideSource bytes or more is coded wide: its worker stitches while finder
// threads of its run's own search, about one a MiB of input. The build keeps to a budget of as
// many threads as workers: the finders of a wide input are lent from it (less the one its worker
// would have used; the stitching worker mostly waits on them), as many as the budget holds beside
// the other wide inputs, and while threads are lent as many other workers sleep before they take
// their next entry, until the wide input is done. So several big inputs are coded wide at once
// and beside the small ones, and on two cores a wide input has both of them.
//
// Memory. The workers draw the memory of their blocks from one pool of kMemoryPerWorker per
// worker, in growing steps, without waiting: a block that finds the pool empty writes the rest of
// its bytes to its worker's spill file, so a block is a memory prefix followed by a spill-file
// region. A block may seek back into either part (the header is patched at the end, and a block
// that does not get smaller is rewritten stored from its start). Memory and spill regions go back
// when the writer has copied the block or dropped it; a worker whose spill file holds no waiting
// block starts again at its beginning. The spill file is written only by its worker and read by
// the writer through a descriptor of its own. A block coded wide draws at most one worker's share
// (its finders hold memory of their own besides).
//
// Failures. Whatever goes wrong on a worker only marks the slot failed; the writer then runs
// that entry on its own thread from the input it opens, so that the failure that ends the build,
// its "Size: " line and the bytes before it are those of the one-thread build. Stopping: the
// destructor raises a flag that the workers' progress handlers turn into the component's stop
// request, so a running compression ends within one 8192-byte read; then it joins them.

#include "block_pipeline.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "builder/ordered_work.h"
#include "builder/output_file.h"
#include "builder/script.h"
#include "compress/utf8_path.h"

namespace pondrel {

namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;
constexpr std::int64_t kFirstReserve = 64 * 1024;
// A block up to this size goes to the setup file in one write with its record.
constexpr std::int64_t kJoinedWrite = 256 * 1024;
constexpr std::int64_t kMiB = 1 << 20;
// Inputs of this size or more, the biggest first, are taken before the others.
constexpr std::int64_t kEarlyInput = 256 * 1024;
// The inputs whose sizes a worker takes at a time.
constexpr std::size_t kSizeBatch = 64;

}  // namespace

unsigned DefaultBuildWorkers() {
    return static_cast<unsigned>(AvailableThreads());
}

// One worker's spill file. `file` and `path` are the worker's (set before a block that uses them
// is published); `reader` is the writer's; `end` and `live` are guarded by the pipeline's mutex.
struct BlockPipeline::Spill {
    std::string target;
    std::optional<OutputFile> file;
    std::string path;
    std::optional<FileStream> reader;  // after `file`: closed before the file is removed
    std::int64_t end = 0;              // past the last region still waiting
    int live = 0;                      // finished blocks with a region here
};

// The block of one entry, as the component writes it: bytes [0, memory size) in memory, the rest
// at `base` onwards in the worker's spill file.
class BlockBuffer final : public Stream {
  public:
    // Draws at most `limit` bytes from the pool; the rest of a longer block is spilled.
    BlockBuffer(BlockPipeline& pipeline, BlockPipeline::Spill& spill, std::int64_t base,
                std::int64_t expected, std::int64_t limit)
        : pipeline_(pipeline), spill_(spill), base_(base), limit_(limit) {
        Reserve(std::min<std::int64_t>(expected + kBlockHeaderSize, kFirstReserve));
    }

    std::size_t Read(void*, std::size_t) override { return 0; }
    void Write(const void* buf, std::size_t n) override {
        const auto* p = static_cast<const std::uint8_t*>(buf);
        while (n > 0) {
            const auto in_memory = static_cast<std::int64_t>(memory_.size());
            std::size_t k = n;
            if (pos_ < in_memory) {
                k = static_cast<std::size_t>(
                    std::min<std::int64_t>(static_cast<std::int64_t>(n), in_memory - pos_));
                std::memcpy(memory_.data() + pos_, p, k);
            } else if (spilled_ == 0 && pos_ == in_memory && Room(n) > 0) {
                k = std::min(n, Room(n));
                memory_.insert(memory_.end(), p, p + k);
            } else {
                SpillWrite(pos_ - in_memory, p, n);
            }
            pos_ += static_cast<std::int64_t>(k);
            p += k;
            n -= k;
        }
    }
    void Seek(std::int64_t pos) override { pos_ = pos; }
    std::int64_t Position() const override { return pos_; }
    std::int64_t Size() const override {
        return std::max(pos_, static_cast<std::int64_t>(memory_.size()) + spilled_);
    }
    std::string Name() const override { return "block buffer"; }

    std::int64_t Capacity() const { return capacity_; }
    std::int64_t Base() const { return base_; }
    std::int64_t Spilled() const { return spilled_; }
    BlockPipeline::Spill& SpillArea() const { return spill_; }

    // Writes `prefix` and then the block's first `length` bytes to `out` (the writer's thread):
    // as one write when the part in memory is small.
    void CopyTo(Stream& out, std::int64_t length, const std::string& prefix = {}) {
        const std::int64_t in_memory =
            std::min<std::int64_t>(length, static_cast<std::int64_t>(memory_.size()));
        if (!prefix.empty() && in_memory <= kJoinedWrite) {
            std::vector<std::uint8_t> joined(prefix.begin(), prefix.end());
            joined.insert(joined.end(), memory_.begin(), memory_.begin() + in_memory);
            out.Write(joined.data(), joined.size());
        } else {
            out.Write(prefix.data(), prefix.size());
            out.Write(memory_.data(), static_cast<std::size_t>(in_memory));
        }
        std::int64_t rest = length - in_memory;
        if (rest == 0) return;
        if (!spill_.reader) spill_.reader.emplace(spill_.path, FileStream::Mode::OpenRead);
        FileStream& reader = *spill_.reader;
        reader.Seek(base_);
        std::vector<std::uint8_t> chunk(kCopyChunk);
        while (rest > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(rest, kCopyChunk));
            if (ReadFully(reader, chunk.data(), want) != want)
                throw StreamError(spill_.path, "the spill file ended early");
            out.Write(chunk.data(), want);
            rest -= static_cast<std::int64_t>(want);
        }
    }

    // The digest of the block's first `length` bytes (its worker's thread, once it is complete).
    Sha256Digest Digest(std::int64_t length) {
        Sha256 sha;
        const std::int64_t in_memory =
            std::min<std::int64_t>(length, static_cast<std::int64_t>(memory_.size()));
        sha.Update(memory_.data(), static_cast<std::size_t>(in_memory));
        std::int64_t rest = length - in_memory;
        if (rest > 0) {
            OutputFile& file = *spill_.file;
            file.Seek(base_);
            std::vector<std::uint8_t> chunk(kCopyChunk);
            while (rest > 0) {
                const auto want =
                    static_cast<std::size_t>(std::min<std::int64_t>(rest, kCopyChunk));
                if (ReadFully(file, chunk.data(), want) != want)
                    throw StreamError(spill_.path, "the spill file ended early");
                sha.Update(chunk.data(), want);
                rest -= static_cast<std::int64_t>(want);
            }
        }
        return sha.Finish();
    }

  private:
    void Reserve(std::int64_t bytes) {
        bytes = std::min(bytes, limit_ - capacity_);
        if (bytes <= 0 || !pipeline_.Acquire(bytes)) return;
        capacity_ += bytes;
        memory_.reserve(static_cast<std::size_t>(capacity_));
    }
    // Room in memory for a write of n bytes at the end, grown from the pool when it can be.
    std::size_t Room(std::size_t n) {
        const auto used = static_cast<std::int64_t>(memory_.size());
        if (capacity_ - used < static_cast<std::int64_t>(n))
            Reserve(std::max(capacity_, used + static_cast<std::int64_t>(n) - capacity_));
        return static_cast<std::size_t>(capacity_ - used);
    }
    void SpillWrite(std::int64_t offset, const std::uint8_t* p, std::size_t n) {
        if (!spill_.file) {
            spill_.file.emplace(spill_.target);
            spill_.path = spill_.file->TemporaryPath();
        }
        spill_.file->Seek(base_ + offset);
        spill_.file->Write(p, n);
        spilled_ = std::max(spilled_, offset + static_cast<std::int64_t>(n));
    }

    BlockPipeline& pipeline_;
    BlockPipeline::Spill& spill_;
    std::int64_t base_;
    std::vector<std::uint8_t> memory_;
    std::int64_t limit_;         // the most it draws from the pool
    std::int64_t capacity_ = 0;  // drawn from the pool
    std::int64_t spilled_ = 0;   // bytes in the spill file
    std::int64_t pos_ = 0;
};

struct BlockPipeline::Slot {
    enum class State { Waiting, Running, Done, Gone, Failed };
    State state = State::Waiting;
    bool dropped = false;       // passed over by the writer
    std::int64_t expected = 0;  // the input's size when the build began
    bool early = false;         // taken before the entries in script order
    std::int64_t length = 0;
    Sha256Digest digest{};
    std::unique_ptr<BlockBuffer> block;
};

namespace {

// The input as the component reads it, counting each byte once (a block that falls back to
// storing reads its input again).
class CountingSource final : public Stream {
  public:
    CountingSource(Stream& inner, std::function<void(std::int64_t)> count)
        : inner_(inner), count_(std::move(count)) {}
    std::size_t Read(void* buf, std::size_t n) override {
        const std::size_t got = inner_.Read(buf, n);
        pos_ += static_cast<std::int64_t>(got);
        if (pos_ > counted_) {
            count_(pos_ - counted_);
            counted_ = pos_;
        }
        return got;
    }
    void Write(const void*, std::size_t) override {
        throw StreamError(inner_.Name(), "an input is not written");
    }
    void Seek(std::int64_t pos) override {
        inner_.Seek(pos);
        pos_ = pos;
    }
    std::int64_t Position() const override { return pos_; }
    std::int64_t Size() const override { return inner_.Size(); }
    std::string Name() const override { return inner_.Name(); }
    std::int64_t Counted() const { return counted_; }

  private:
    Stream& inner_;
    std::function<void(std::int64_t)> count_;
    std::int64_t pos_ = 0;
    std::int64_t counted_ = 0;
};

}  // namespace

BlockPipeline::BlockPipeline(const SetupProject& project, BuildFrontEnd& ui, TCompress& compressor,
                             const WriteHooks& hooks)
    : project_(project), ui_(ui), compressor_(compressor) {
    const unsigned wanted = ui.BuildWorkers();
    const auto entries = static_cast<std::size_t>(std::max(project.EntryCount, 0));
    if (wanted <= 1 || entries == 0) return;
    budget_ = wanted;
    // The sizes are taken by the workers (Size()): one look-up per input, on as many threads.
    slots_.reserve(entries);
    for (std::size_t i = 0; i < entries; ++i) slots_.push_back(std::make_unique<Slot>());
    const std::size_t count = std::min<std::size_t>(wanted, entries);
    memory_per_worker_ = hooks.block_memory_per_worker.value_or(kMemoryPerWorker);
    memory_free_ = static_cast<std::int64_t>(count) * memory_per_worker_;
    for (std::size_t w = 0; w < count; ++w) {
        spills_.push_back(std::make_unique<Spill>());
        spills_.back()->target = project.SetupFileName + ".spill";
    }
    // Every worker counts from the start, so that the first ones to take entries lend no more
    // threads than the budget holds.
    alive_ = count;
    try {
        for (std::size_t w = 0; w < count; ++w) workers_.emplace_back([this, w] { Work(w); });
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        workers_.clear();
        throw;
    }
}

BlockPipeline::~BlockPipeline() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    workers_.clear();  // joins
}

bool BlockPipeline::Acquire(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    if (memory_free_ < bytes) return false;
    memory_free_ -= bytes;
    return true;
}

void BlockPipeline::Free(Slot& slot) {
    if (!slot.block) return;
    memory_free_ += slot.block->Capacity();
    if (slot.block->Spilled() > 0) --slot.block->SpillArea().live;
    slot.block.reset();
}

void BlockPipeline::Counted(std::int64_t bytes) {
    const std::int64_t done = done_bytes_ += bytes;
    const auto percent = static_cast<std::int32_t>(
        total_bytes_ > 0 ? std::min<std::int64_t>(100, done * 100 / total_bytes_) : 100);
    std::int32_t old = done_percent_.load();
    while (percent > old && !done_percent_.compare_exchange_weak(old, percent)) {
    }
    if (percent <= old) return;
    { std::lock_guard lock(mutex_); }  // the writer is either waiting or will see the new value
    changed_.notify_all();
}

void BlockPipeline::Work(std::size_t worker) {
    Size();
    try {
        Claim(worker);
    } catch (...) {
        // A worker that cannot go on (no memory for its tables) leaves its entries to the others,
        // and the last one to the writer.
    }
    {
        std::lock_guard lock(mutex_);
        --alive_;
    }
    changed_.notify_all();
}

void BlockPipeline::Size() {
    for (;;) {
        std::size_t from = 0;
        std::size_t to = 0;
        {
            std::lock_guard lock(mutex_);
            from = next_size_;
            to = std::min(slots_.size(), from + kSizeBatch);
            next_size_ = to;
        }
        if (from == to) return;
        std::int64_t bytes = 0;
        for (std::size_t i = from; i < to; ++i) {
            Slot& slot = *slots_[i];
            try {
                std::error_code ec;
                const auto size =
                    std::filesystem::file_size(PathFromUtf8(project_.Entries[i].InputPath, ec), ec);
                if (!ec) slot.expected = static_cast<std::int64_t>(size);
            } catch (...) {
                // No size (no memory for the path): the gauge counts the input as empty.
            }
            bytes += slot.expected;
        }
        bool all = false;
        {
            std::lock_guard lock(mutex_);
            total_bytes_ += bytes;
            sized_ += to - from;
            all = sized_ == slots_.size();
            if (all) Order();
        }
        if (all) changed_.notify_all();
    }
}

void BlockPipeline::Order() {
    order_.clear();
    order_.reserve(slots_.size());
    // The biggest inputs first, one per thread at most: started late, a big input would be coded
    // alone at the end while the other threads have nothing left.
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i]->expected >= kEarlyInput) order_.push_back(i);
    auto bigger = [this](std::size_t a, std::size_t b) {
        return slots_[a]->expected != slots_[b]->expected
                   ? slots_[a]->expected > slots_[b]->expected
                   : a < b;
    };
    const std::size_t early = std::min<std::size_t>(order_.size(), budget_);
    std::partial_sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(early),
                      order_.end(), bigger);
    order_.resize(early);
    for (const std::size_t i : order_) slots_[i]->early = true;
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (!slots_[i]->early) order_.push_back(i);
}

unsigned BlockPipeline::WideThreads(std::int64_t size, std::int64_t left) const {
    if (size < kWideSource || budget_ < 2) return 1;
    // As many threads as make the input take no longer than an even share of what is left: an
    // input coded wide costs more work in all (the finders warm up and check each other), which
    // pays only where it would otherwise end the build alone. Coded wide, about one segment of
    // the coder a MiB, each a thread's.
    const auto budget = static_cast<std::int64_t>(budget_);
    const std::int64_t share = std::max<std::int64_t>(1, left / budget);
    const std::int64_t needed = (size + share - 1) / share;
    return static_cast<unsigned>(std::min({budget, (size + kMiB - 1) / kMiB, needed}));
}

void BlockPipeline::Claim(std::size_t worker) {
    {
        // Every size first: the share done is of them all.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || sized_ == slots_.size(); });
    }
    TCompress compressor;
    compressor.YieldTimeSlice = false;
    compressor.OnShowProgress = [this](std::int32_t& percent) {
        if (stop_.load(std::memory_order_relaxed)) percent = -1;
    };
    for (;;) {
        std::size_t index = 0;
        unsigned threads = 1;
        {
            std::unique_lock lock(mutex_);
            // While inputs coded wide have threads of their own, as many workers sleep.
            for (;;) {
                if (stop_ || next_ >= order_.size()) return;
                if (alive_ - asleep_ + lent_ <= budget_) break;
                ++asleep_;
                changed_.wait(lock);
                --asleep_;
            }
            index = order_[next_++];
            Slot& slot = *slots_[index];
            if (slot.dropped) {
                slot.state = Slot::State::Done;
                continue;
            }
            slot.state = Slot::State::Running;
            // A big input is coded on threads of its own too (the same bytes), as many as the
            // budget leaves: the finders of every input coded wide, and a thread for each worker
            // awake (the wide ones' mostly wait on their finders), stay within it once the
            // workers that the finders outnumber are asleep.
            const unsigned wide = WideThreads(slot.expected, total_bytes_ - claimed_bytes_);
            claimed_bytes_ += slot.expected;
            if (wide > 1) {
                const std::size_t room = budget_ - std::min(budget_, lent_ + wide_ + 1);
                threads = static_cast<unsigned>(std::min<std::size_t>(wide, room + 1));
                if (threads > 1) {
                    lent_ += threads - 1;
                    ++wide_;
                }
            }
        }
        Compress(worker, compressor, index, threads);
        if (threads > 1) {
            {
                std::lock_guard lock(mutex_);
                lent_ -= threads - 1;
                --wide_;
            }
            changed_.notify_all();
        }
    }
}

void BlockPipeline::Compress(std::size_t worker, TCompress& compressor, std::size_t index,
                             unsigned threads) {
    Slot& slot = *slots_[index];
    Spill& spill = *spills_[worker];
    std::unique_ptr<BlockBuffer> block;
    std::int64_t counted = 0;
    bool ok = false;
    bool gone = false;
    try {
        // The writer's own test of an input gone since the check.
        gone = !FileExists(project_.Entries[index].InputPath);
        if (!gone) ok = Code(worker, compressor, index, threads, block, counted);
    } catch (...) {
        // The writer compresses this entry again itself and meets the failure there.
    }
    if (slot.expected > counted) Counted(slot.expected - counted);
    {
        std::lock_guard lock(mutex_);
        if (ok && block->Spilled() > 0) {
            spill.end = block->Base() + block->Spilled();
            ++spill.live;
        }
        if (!ok && block) memory_free_ += block->Capacity();
        if (ok) slot.block = std::move(block);
        block.reset();
        slot.state = ok ? Slot::State::Done : gone ? Slot::State::Gone : Slot::State::Failed;
        if (slot.dropped) Free(slot);
    }
    changed_.notify_all();
}

bool BlockPipeline::Code(std::size_t worker, TCompress& compressor, std::size_t index,
                         unsigned threads, std::unique_ptr<BlockBuffer>& block,
                         std::int64_t& counted) {
    Slot& slot = *slots_[index];
    Spill& spill = *spills_[worker];
    std::int64_t base = 0;
    {
        std::lock_guard lock(mutex_);
        if (spill.live == 0) spill.end = 0;
        base = spill.end;
    }
    FileStream input(project_.Entries[index].InputPath, FileStream::Mode::OpenRead);
    CountingSource source(input, [this](std::int64_t n) { Counted(n); });
    // A block coded wide holds the memory of its finders besides: it draws no more than one
    // worker's share of the pool, so that the pool and the finders together stay in the bound.
    const std::int64_t limit =
        threads > 1 ? memory_per_worker_ : std::numeric_limits<std::int64_t>::max();
    block = std::make_unique<BlockBuffer>(*this, spill, base, slot.expected, limit);
    compressor.Threads = threads;
    try {
        compressor.CompressStream(*block, source, kMethodLH5);
    } catch (...) {
        counted = source.Counted();
        throw;
    }
    counted = source.Counted();
    slot.length = block->Position();
    slot.digest = block->Digest(slot.length);
    return true;
}

BlockPipeline::Turn BlockPipeline::Take(const SetupEntry& entry) {
    if (workers_.empty()) return Turn::Sequential;
    const auto index = static_cast<std::size_t>(&entry - project_.Entries.data());
    if (index >= slots_.size() || index < taken_)
        throw std::logic_error("blocks are asked for once each, in script order");
    Slot& slot = *slots_[index];
    std::unique_lock lock(mutex_);
    for (; taken_ < index; ++taken_) {
        Slot& passed = *slots_[taken_];
        passed.dropped = true;
        Free(passed);
    }
    taken_ = index + 1;
    for (;;) {
        const std::int32_t percent = done_percent_.load();
        if (percent > shown_percent_) {
            shown_percent_ = percent;
            lock.unlock();
            ui_.ShowProgress(percent);
            lock.lock();
            continue;
        }
        switch (slot.state) {
            case Slot::State::Done:
                return Turn::Ready;
            case Slot::State::Gone:
                return Turn::Gone;
            case Slot::State::Failed:
                return Turn::Sequential;
            case Slot::State::Waiting:
                if (alive_ == 0) {
                    slot.state = Slot::State::Failed;  // no worker left to take it
                    return Turn::Sequential;
                }
                break;
            case Slot::State::Running:
                break;
        }
        changed_.wait(lock);
    }
}

Sha256Digest BlockPipeline::WriteReady(const SetupEntry& entry, const std::string& record,
                                       Stream& out) {
    Slot& slot = *slots_[static_cast<std::size_t>(&entry - project_.Entries.data())];
    slot.block->CopyTo(out, slot.length, record);
    return slot.digest;
}

std::int64_t BlockPipeline::ReadyLength(const SetupEntry& entry) const {
    return slots_[static_cast<std::size_t>(&entry - project_.Entries.data())]->length;
}

void BlockPipeline::Release(const SetupEntry& entry) {
    if (workers_.empty()) return;
    Slot& slot = *slots_[static_cast<std::size_t>(&entry - project_.Entries.data())];
    std::lock_guard lock(mutex_);
    Free(slot);
}

void BlockPipeline::WriteBlock(Stream& out, Stream& input) {
    if (workers_.empty()) {
        ui_.ShowProgress(0);
        compressor_.CompressStream(out, input, kMethodLH5);
        return;
    }
    // The one-thread build's own run, failure and all; its per-file percentages are not shown,
    // the gauge stays at the share done.
    struct Restore {
        TCompress& compressor;
        TShowProgressEvent handler;
        ~Restore() { compressor.OnShowProgress = std::move(handler); }
    } restore{compressor_, std::exchange(compressor_.OnShowProgress, nullptr)};
    compressor_.CompressStream(out, input, kMethodLH5);
}

}  // namespace pondrel
