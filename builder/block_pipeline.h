// block_pipeline.h (internal to the writer): the blocks of a build's entries, compressed on worker
// threads ahead of the writer and handed to it in script order.
//
// Contract:
//  - With one worker (BuildFrontEnd::BuildWorkers() == 1) nothing runs ahead: Take() answers
//    Sequential for every entry and WriteBlock sets the gauge to 0 and compresses the input
//    straight into the setup file with the writer's own component, whose progress the gauge
//    follows, exactly as a build has always done.
//  - With more, min(workers, entries) threads each own a TCompress (no time-slice yield). They
//    first take the size of every input between them, then take the entries (the biggest inputs
//    first, then the others in script order), each looking the input up as the writer would
//    (FileExists), compressing it whole into a block buffer and taking the block's digest. Take()
//    waits for its entry's slot and says whether the input was gone (the writer passes over it, as
//    it does an input gone since the check), or whether its block is ready (Ready; WriteReady then
//    writes it, the record in front, usually as one write), or whether the writer is to run it
//    itself (Sequential). The bytes are those the component would have written there itself, since
//    a block depends on its input alone. An input of kWideSource bytes or more is coded on threads
//    of its own too, lent from a budget of as many threads as workers: meanwhile as many other
//    workers sleep.
//  - Memory is bounded: the finished and running blocks share 4 MiB per worker of memory; a block
//    that finds no room continues in a spill file of its worker beside the setup file (an
//    OutputFile temporary, so a signal or any exit removes it). The spill file is reused from its
//    start whenever none of its blocks waits any more.
//  - A worker's failure (an input that cannot be opened or read, one of 2 GiB or more) is not
//    reported by the worker: Take() then answers Sequential and the writer compresses that entry
//    itself (WriteBlock) from the input it opens, on the writer's thread, so the failure (with the
//    bytes written up to it) is the sequential build's own. A worker that cannot run at all leaves
//    its entries to the others; when none is left, the writer compresses the rest itself.
//  - Every call of the front end happens on the writer's thread, inside Take() and WriteBlock:
//    the gauge shows the share of all input bytes compressed so far, whole percentages, never
//    lower.
//  - The destructor stops the workers (a running compression ends at its next 8192-byte read) and
//    joins them, then removes the spill files. No thread outlives the pipeline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "builder/script.h"
#include "builder/sha256.h"
#include "builder/writer.h"
#include "compress/compress.h"
#include "compress/stream.h"

namespace pondrel {

class BlockBuffer;

class BlockPipeline {
  public:
    // Starts the workers over the entries of `project` (which must outlive the pipeline and keep
    // its entry table unchanged). `compressor` is the writer's component of the one-thread path
    // and of the fallback; its progress handler shows on the gauge. `hooks` may set the memory
    // per worker.
    BlockPipeline(const SetupProject& project, BuildFrontEnd& ui, TCompress& compressor,
                  const WriteHooks& hooks);
    ~BlockPipeline();
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    enum class Turn {
        Gone,        // the input was not there (FileExists): the entry is passed over
        Ready,       // its block is ready: WriteReady
        Sequential,  // the writer compresses it itself: WriteBlock
    };
    // Waits for the slot of `entry` (an element of the project's entry table), showing the share
    // done meanwhile. Entries are taken in script order, each once; those passed over are dropped.
    Turn Take(const SetupEntry& entry);

    // After Take() gave Ready: writes `record` then the block at `out`'s position as one write
    // where the block is small, leaving `out` just past it. Returns the block's digest. Throws
    // what the writes throw; `out` may then hold any part of the bytes.
    Sha256Digest WriteReady(const SetupEntry& entry, const std::string& record, Stream& out);
    // After Take() gave Ready: the length of the block.
    std::int64_t ReadyLength(const SetupEntry& entry) const;
    // Frees the block of an entry given Ready, once it is written (or not to be).
    void Release(const SetupEntry& entry);

    // After Take() gave Sequential: compresses `input` (the entry's input, opened by the writer
    // and not yet read) at `out`'s position with the writer's component, leaving `out` just past
    // the block.
    void WriteBlock(Stream& out, Stream& input);

    // Memory for the blocks waiting in memory, per worker.
    static constexpr std::int64_t kMemoryPerWorker = 4 << 20;

    struct Slot;
    struct Spill;

  private:
    friend class BlockBuffer;
    void Work(std::size_t worker);
    void Size();
    // The order of order_, once every size is known; the lock is held.
    void Order();
    // The threads to code an input of `size` bytes on, `left` bytes of inputs (its own
    // included) not yet taken.
    unsigned WideThreads(std::int64_t size, std::int64_t left) const;
    void Claim(std::size_t worker);
    void Compress(std::size_t worker, TCompress& compressor, std::size_t index, unsigned threads);
    // Codes the input of entry `index` into `block`; `counted` is the bytes of it read. Throws
    // where it cannot.
    bool Code(std::size_t worker, TCompress& compressor, std::size_t index, unsigned threads,
              std::unique_ptr<BlockBuffer>& block, std::int64_t& counted);
    bool Acquire(std::int64_t bytes);
    // Frees a slot's block (its memory and its share of the spill file); the lock is held.
    void Free(Slot& slot);
    void Counted(std::int64_t bytes);

    const SetupProject& project_;
    BuildFrontEnd& ui_;
    TCompress& compressor_;

    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<std::unique_ptr<Spill>> spills_;  // one per worker

    std::mutex mutex_;
    std::condition_variable changed_;     // a block finished, or the share done rose
    std::size_t next_size_ = 0;           // the next entry whose size a worker takes
    std::size_t sized_ = 0;               // entries whose size is known
    std::size_t next_ = 0;                // the next entry a worker takes
    std::size_t taken_ = 0;               // the entries before this one are the writer's
    std::int64_t memory_per_worker_ = 0;  // a worker's share of the pool
    std::int64_t memory_free_ = 0;
    std::size_t alive_ = 0;  // workers still taking entries

    std::int64_t total_bytes_ = 0;
    std::int64_t claimed_bytes_ = 0;  // of the entries taken
    std::atomic<std::int64_t> done_bytes_{0};
    std::atomic<std::int32_t> done_percent_{0};
    std::int32_t shown_percent_ = -1;  // the writer's thread only
    std::atomic<bool> stop_{false};
    // The threads the build may keep busy; those lent to the finders of the inputs coded wide
    // (`wide_` of them), and the workers asleep meanwhile.
    std::size_t budget_ = 1;
    std::size_t lent_ = 0;
    std::size_t wide_ = 0;
    std::size_t asleep_ = 0;
    // The entries in the order the workers take them (Order()).
    std::vector<std::size_t> order_;

    std::vector<std::jthread> workers_;  // last: joined before anything above goes
};

}  // namespace pondrel
