// The LH5 encoder on several threads, byte for byte the encoder of one thread.
//
// ------------------------------------------------------------------------------------------------
//                                          Design note
//
// A match finder's results at a position depend on the whole history of its trie, so a source
// cannot simply be cut into pieces coded apart. But what the finder yields from a position on
// depends only on its state there, and a finder started cold some way before that position,
// with the same window arrangement and slide schedule, usually reaches the same state: the trie's
// shape is fixed by the strings of the dictionary alone, and the recorded positions and their
// flags, the only history-dependent part, mostly die out within a few hundred KB. So the work is
// speculated and verified:
//
//  - The source is cut into segments [P_k, P_k+1) at slide points (P_k = 7936 + k * Segment).
//    The finder of segment 0 starts at the source's start as the one-thread encoder does. The
//    finder of segment k > 0 starts cold at P_k - Warmup, just after a slide there: an empty trie,
//    CurPos 8192, the window filled from the source as the one-thread finder's stands at that
//    moment, the reader set to the next byte. It runs without recording up to P_k - 1, then
//    records for every position of its segment what the finder yields there: the match length
//    and the distance value (3 bytes a position), and at P_k and every Checkpoint
//    positions after it (Checkpoints of them at most) keeps a copy of its state (before the
//    insertion at that position).
//  - The worker whose finder is known to be right at the end of segment k - 1 (the one of segment
//    0, and then whoever became right) compares its own state there with the copy the cold finder
//    of segment k made. Equal means every later result of the cold finder is right: the cold
//    finder is right from here on and the comparing worker is free. Different means it goes on
//    itself, recording its own results for segment k, and compares again at the next checkpoint;
//    when no checkpoint of segment k agrees, it has done segment k itself and goes on to compare
//    at segment k + 1 (the cold finder of k stops as soon as this is known). A segment no worker
//    has started when its predecessor reaches it is simply continued by that predecessor. So a
//    mismatch costs time, never bytes.
//  - States are compared by what influences future results (SameFuture): for every leaf whether
//    it is in the trie, its replacement link if not, and the chain of its ancestors with their
//    depths, child counts and recorded positions (flag included), matched node by node, since
//    the two finders number their internal nodes differently; MatchLen, MatchPos where it will be
//    read, CurPos and BytesAhead. Slot list order and node numbers do not influence results; the
//    windows are equal by construction.
//  - The calling thread stitches: it applies the one-step lazy rule to the right results in file
//    order, handing over from one source of results to the next at each seam (the rule's phase
//    carries over the seam: a match running across it is followed by the decision after it), and
//    feeds the block coder, overlapped with the finders. It also reads the source once more in
//    order, through the run's own reader, for the checksum, the progress reports, the signature
//    check and the one-thread encoder's failures when the source shrinks; the literals come from
//    the last 32 KB it read, which it keeps.
//  - The last 512 positions are not recorded: near the end MatchLen is clipped to the bytes left,
//    and which results get clipped depends on the lazy rule's decisions. The right finder keeps a
//    whole copy of its tables at the start of that tail, and the calling thread ends the run
//    from it as the one-thread finder would, with the decisions it has reached.
//
// Memory does not grow with the source: at most workers + 1 segments are under way at once. The
// results live in chunks of 64K positions (192 KB) from one pool: a writer takes a chunk as it
// comes to it, and a chunk goes back as soon as nobody will read it: as the calling thread
// passes it, when a seam agrees (the cold finder's results before the agreement), when a seam
// is taken over (all the cold finder's). So what is held is what has been found and not yet
// stitched, not whole segments. A cold finder's copies of its state (64 KB each: what
// SameFuture compares and no more) go when its seam is decided. With the default plan a worker
// holds about 3 MB of results at the most and the copies of one segment, 0.5 MB.
//
// The default plan (1 MiB segments, 64 KiB of warm-up, 8 comparisons 64 KiB apart) was measured
// on text, man pages and executables: nearly every seam agrees at its first or second
// comparison, so that a worker does about 7% more than its share; data that repeats with a period
// near the dictionary size never agrees and is coded at the speed of one thread, by the chain of
// predecessors.
// ------------------------------------------------------------------------------------------------

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "comp_state.h"
#include "lh5_match.h"

namespace pondrel {

namespace {

constexpr int kDic = MatchTables::kDicSize;
constexpr int kLeafEnd = 2 * kDic;
constexpr std::int64_t kFirstSlide = kDic - MatchTables::kMaxMatch;  // 7936
constexpr std::int64_t kTailMargin = 512;
// Results are kept in chunks of this many positions of a segment, published to the calling
// thread chunk by chunk and given back to the pool as soon as it is past them.
constexpr std::int64_t kChunk = 1 << 16;
// The calling thread's last source bytes (the literals come from there, not from the results).
constexpr std::int64_t kRing = 4 * kIOChunk;
static_assert((kRing & (kRing - 1)) == 0 && kRing % kIOChunk == 0);

struct NoTokens {
    void operator()(std::uint16_t, std::uint16_t) {}
};
using WorkFinder = MatchFinder<NoTokens>;

struct CoderSink {
    TCompThreadSafety& state;
    void operator()(std::uint16_t symbol, std::uint16_t distance) {
        EmitToken(state, symbol, distance);
    }
};

// The results of kChunk positions: what the finder yields at each, the match length - 1 and the
// distance value (3 bytes a position; the byte itself is the source's).
struct Chunk {
    std::uint8_t length[kChunk];
    std::uint16_t distance[kChunk];

    template <class F>
    void Put(std::size_t i, const F& f) {
        length[i] = static_cast<std::uint8_t>(f.Length() - 1);
        distance[i] = static_cast<std::uint16_t>(f.DistanceValue());
    }
};

// One position's result as the calling thread passes it on: the length - 1 in bits 0-7, the
// distance value in bits 16-31.
std::uint32_t Pack(const Chunk& c, std::size_t i) {
    return static_cast<std::uint32_t>(c.length[i]) | static_cast<std::uint32_t>(c.distance[i])
                                                         << 16;
}
int RecordLength(std::uint32_t r) {
    return static_cast<int>(r & 255) + 1;
}
std::uint16_t RecordDistance(std::uint32_t r) {
    return static_cast<std::uint16_t>(r >> 16);
}

// Ends a worker quietly: the run is stopped, or its segment was done by another.
struct Stopped {};

// The run's source, read at any offset from any thread.
class SharedSource {
  public:
    SharedSource(Stream& source, std::int64_t base, std::int64_t size)
        : source_(source), base_(base), size_(size) {}
    std::size_t ReadAt(std::int64_t offset, void* buf, std::size_t n) {
        std::lock_guard lock(mutex_);
        if (pos_ != offset) source_.Seek(base_ + offset);
        pos_ = -1;  // unknown should the read throw
        const std::size_t got = source_.Read(buf, n);
        pos_ = offset + static_cast<std::int64_t>(got);
        return got;
    }
    std::int64_t Size() const { return size_; }
    std::string Name() const { return source_.Name(); }

  private:
    Stream& source_;
    const std::int64_t base_;
    const std::int64_t size_;
    std::mutex mutex_;
    std::int64_t pos_ = -1;
};

// A reader of the shared source from some offset on.
class SourceView final : public Stream {
  public:
    SourceView(SharedSource& source, std::int64_t offset) : source_(source), pos_(offset) {}
    std::size_t Read(void* buf, std::size_t n) override {
        const std::size_t got = source_.ReadAt(pos_, buf, n);
        pos_ += static_cast<std::int64_t>(got);
        return got;
    }
    void Write(const void*, std::size_t) override {
        throw std::logic_error("a source is not written");
    }
    void Seek(std::int64_t pos) override { pos_ = pos; }
    std::int64_t Position() const override { return pos_; }
    std::int64_t Size() const override { return source_.Size(); }
    std::string Name() const override { return source_.Name(); }

  private:
    SharedSource& source_;
    std::int64_t pos_;
};

class NoOutput final : public Stream {
  public:
    std::size_t Read(void*, std::size_t) override { return 0; }
    void Write(const void*, std::size_t) override {
        throw std::logic_error("a match finder writes nothing");
    }
    void Seek(std::int64_t) override {}
    std::int64_t Position() const override { return 0; }
    std::int64_t Size() const override { return 0; }
};

// A copy of a finder's state as SameFuture compares it, and no more: for every node and leaf its
// parent, or for a leaf out of the trie its replacement (as -1 - NextLink); for every internal
// node its recorded position and its shape. 64 KB, against the 145 KB of the records themselves.
struct Checkpoint {
    std::int16_t parent[kLeafEnd];
    std::uint16_t node_pos[kDic];
    MatchTables::Shape shapes[kDic];
    FinderScalars scalars{};

    void Take(const MatchTables& t, const FinderScalars& s) {
        for (int i = 0; i < kDic; ++i) {
            parent[i] = t.Links[i].ParentNode;
            node_pos[i] = t.Links[i].NodePos;
            shapes[i] = t.Shapes[i];
        }
        for (int leaf = kDic; leaf < kLeafEnd; ++leaf) {
            const MatchTables::Link& l = t.Links[leaf];
            parent[leaf] =
                l.ParentNode != 0 ? l.ParentNode : static_cast<std::int16_t>(-1 - l.NextLink);
        }
        scalars = s;
    }
};

// A whole copy of a finder's state at the start of the tail, and where its reader stood.
struct Tail {
    std::unique_ptr<MatchTables> tables;
    FinderScalars scalars{};
    std::int64_t next_read = 0;
};

// Whether two finders at the same position will yield the same results from here on.
bool SameFuture(const Checkpoint& a, const Checkpoint& b) {
    const FinderScalars& x = a.scalars;
    const FinderScalars& y = b.scalars;
    if (x.CurPos != y.CurPos || x.BytesAhead != y.BytesAhead || x.MatchLen != y.MatchLen)
        return false;
    // MatchPos is read only after a match of 3 or more (the lazy rule, the next insertion).
    if (x.MatchLen >= 3 && x.MatchPos != y.MatchPos) return false;
    std::vector<std::int16_t> a_to_b(kDic, 0), b_to_a(kDic, 0);
    for (int leaf = kDic; leaf < kLeafEnd; ++leaf) {
        int pa = a.parent[leaf], pb = b.parent[leaf];
        if ((pa <= 0) != (pb <= 0)) return false;
        if (pa <= 0) {
            if (pa != pb) return false;  // the replacement
            continue;
        }
        for (;;) {
            if (pa >= kDic || pb >= kDic) {
                if (pa != pb) return false;  // the same root
                break;
            }
            if (pa <= 0 || pb <= 0) return false;
            if (a_to_b[pa] != 0) {
                if (a_to_b[pa] != pb) return false;
                break;  // this node and those above it are matched already
            }
            if (b_to_a[pb] != 0) return false;
            a_to_b[pa] = static_cast<std::int16_t>(pb);
            b_to_a[pb] = static_cast<std::int16_t>(pa);
            if (a.shapes[pa].NodeDepth != b.shapes[pb].NodeDepth ||
                a.shapes[pa].ChildCount != b.shapes[pb].ChildCount ||
                a.node_pos[pa] != b.node_pos[pb])
                return false;
            pa = a.parent[pa];
            pb = b.parent[pb];
        }
    }
    return true;
}

struct Segment {
    enum class Claim { None, Cold, Warm };
    std::int64_t begin = 0, end = 0;
    // Guarded by the coder's mutex.
    Claim claim = Claim::None;
    bool resolved = false;   // `split` is known
    std::int64_t split = 0;  // results before it are in `warm`, from it on in `cold`
    bool cold_done = false;  // the cold finder writes no more
    bool stitched = false;   // the calling thread is past the segment
    std::size_t checkpoints_made = 0;
    std::vector<std::unique_ptr<Checkpoint>> checkpoints;  // the cold finder's, in order
    std::unique_ptr<Tail> cold_tail, warm_tail;            // the last segment's
    // Results, chunk c holding those of begin + c * kChunk on; a chunk is taken from the pool by
    // its writer as it comes to it. The counts from `begin` are published with release order; a
    // writer never touches a chunk again once the count is past it.
    std::vector<std::unique_ptr<Chunk>> cold, warm;
    std::atomic<std::int64_t> cold_filled{0}, warm_filled{0};
    std::atomic<bool> abandoned{false};  // the cold finder's results will not be used
};

class ParallelCoder {
  public:
    ParallelCoder(TCompThreadSafety& state, unsigned threads, std::int64_t size,
                  const ParallelPlan& plan, Stream& source, std::int64_t base)
        : s_(state),
          plan_(plan),
          size_(size),
          tail_(size - kTailMargin),
          shared_(source, base, size) {
        std::int64_t begin = 0;
        for (std::int64_t k = 1;; ++k) {
            const std::int64_t p = kFirstSlide + k * plan.Segment;
            const bool last = p >= tail_;
            auto seg = std::make_unique<Segment>();
            seg->begin = begin;
            seg->end = last ? tail_ : p;
            const auto chunks = static_cast<std::size_t>((seg->end - begin + kChunk - 1) / kChunk);
            seg->cold.resize(chunks);
            seg->warm.resize(chunks);
            segments_.push_back(std::move(seg));
            ++s_.Stats.Segments;
            if (last) break;
            begin = p;
        }
        const auto workers =
            static_cast<std::size_t>(std::min<std::size_t>(threads, segments_.size()));
        max_ahead_ = workers + 1;
        try {
            for (std::size_t w = 0; w < workers; ++w) threads_.emplace_back([this] { Work(); });
        } catch (...) {
            Stop();
            throw;
        }
    }

    ~ParallelCoder() {
        Stop();
        threads_.clear();  // joins
    }

    ParallelCoder(const ParallelCoder&) = delete;
    ParallelCoder& operator=(const ParallelCoder&) = delete;

    // Whether a source of `size` bytes is cut into two segments or more under `plan`.
    static bool Worthwhile(std::int64_t size, const ParallelPlan& plan) {
        return kFirstSlide + plan.Segment < size - kTailMargin;
    }

    // The calling thread's part: the lazy rule over the results, the coder, the reader.
    void Stitch() {
        ReadThrough(0);  // the first read comes before any output, as it always has
        std::int64_t y = 0;
        std::uint32_t cur = Result(0);
        for (;;) {
            if (y == tail_ - 1) {
                FinishFromTail(0);
                break;
            }
            const std::uint32_t next = Result(y + 1);
            const int lastLen = RecordLength(cur);
            if (lastLen < RecordLength(next) || lastLen < 3) {
                EmitToken(s_, ring_[static_cast<std::size_t>(y & (kRing - 1))], 0);
                ++y;
                cur = next;
            } else {
                EmitToken(s_, static_cast<std::uint16_t>(lastLen + 253), RecordDistance(cur));
                y += lastLen;
                if (y > tail_ - 1) {
                    FinishFromTail(static_cast<int>(y - (tail_ - 1)));
                    break;
                }
                cur = Result(y);
            }
        }
        ReadRest();
        FinishBlocks(s_);
    }

    SharedSource& Shared() { return shared_; }

  private:
    // A finder with its tables and its own reader over the source.
    struct Rig {
        std::unique_ptr<MatchTables> tables = std::make_unique<MatchTables>();
        NoTokens sink;
        TCompThreadSafety reader;
        NoOutput none;
        std::unique_ptr<SourceView> view;
        std::unique_ptr<ScopedRun> run;
        std::unique_ptr<WorkFinder> finder;

        // A reader from `offset` on and a finder over the tables.
        void Open(SharedSource& source, std::int64_t offset) {
            finder.reset();
            run.reset();
            view = std::make_unique<SourceView>(source, offset);
            reader.YieldSlices = false;
            run = std::make_unique<ScopedRun>(reader, *view, none,
                                              static_cast<std::int32_t>(source.Size() - offset), 0);
            finder = std::make_unique<WorkFinder>(reader, *tables, sink);
        }
        // The offset of the next source byte the finder will read.
        std::int64_t NextRead() const {
            return view->Position() - (reader.InputEnd - reader.InputPos);
        }
    };

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
    }

    void Notify() {
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
    }

    void Work() {
        try {
            Rig rig;
            std::memset(rig.tables->Window, 0, sizeof rig.tables->Window);
            for (;;) {
                std::size_t k = 0;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] {
                        return stop_ || next_claim_ >= segments_.size() ||
                               next_claim_ < stitched_ + max_ahead_;
                    });
                    if (stop_ || next_claim_ >= segments_.size()) return;
                    k = next_claim_++;
                    Segment& g = *segments_[k];
                    if (k == 0) {
                        g.claim = Segment::Claim::Warm;
                        g.resolved = true;
                        g.split = g.end;
                    } else {
                        g.claim = Segment::Claim::Cold;
                        g.checkpoints.resize(Checkpoints(g));
                    }
                }
                bool right = k == 0 ? RunFirst(rig) : RunCold(rig, k);
                while (right && k + 1 < segments_.size()) right = Continue(rig, ++k);
            }
        } catch (const Stopped&) {
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!error_) error_ = std::current_exception();
            stop_ = true;
        }
        changed_.notify_all();
    }

    // The chunk of `chunks` that holds position x of segment g, taken from the pool if need be.
    Chunk& ChunkAt(Segment& g, std::vector<std::unique_ptr<Chunk>>& chunks, std::int64_t x) {
        std::lock_guard lock(mutex_);
        auto& chunk = chunks[static_cast<std::size_t>((x - g.begin) / kChunk)];
        if (!chunk) chunk = TakeChunk();
        return *chunk;
    }

    // Records the results of [from, to) into the cold or the warm results of g; the finder stands
    // at from - 1. Returns false when the results are no longer wanted.
    bool RecordRange(WorkFinder& f, Segment& g, bool cold, std::int64_t from, std::int64_t to) {
        auto& chunks = cold ? g.cold : g.warm;
        auto& filled = cold ? g.cold_filled : g.warm_filled;
        std::int64_t x = from;
        while (x < to) {
            const std::int64_t first = g.begin + (x - g.begin) / kChunk * kChunk;
            const std::int64_t stop = std::min(to, first + kChunk);
            Chunk& chunk = ChunkAt(g, chunks, x);
            for (; x < stop; ++x) {
                f.Step();
                chunk.Put(static_cast<std::size_t>(x - first), f);
            }
            filled.store(x - g.begin, std::memory_order_release);
            Notify();
            if (stop_flag()) throw Stopped{};
            if (cold && g.abandoned.load(std::memory_order_relaxed)) return false;
        }
        return true;
    }

    bool stop_flag() {
        std::lock_guard lock(mutex_);
        return stop_;
    }

    void SaveTail(Rig& rig, std::unique_ptr<Tail>& slot) {
        auto tail = std::make_unique<Tail>();
        tail->tables = std::make_unique<MatchTables>(*rig.tables);
        tail->scalars = rig.finder->Save();
        tail->next_read = rig.NextRead();
        {
            std::lock_guard lock(mutex_);
            slot = std::move(tail);
        }
        changed_.notify_all();
    }

    // Checkpoints at the segment's begin and every plan_.Checkpoint positions after it, as many
    // as the plan allows.
    std::size_t Checkpoints(const Segment& g) const {
        return static_cast<std::size_t>(std::min<std::int64_t>(
            plan_.Checkpoints, (g.end - g.begin + plan_.Checkpoint - 1) / plan_.Checkpoint));
    }

    // Segment 0, from the source's start: its finder is right throughout.
    bool RunFirst(Rig& rig) {
        Segment& g = *segments_[0];
        rig.Open(shared_, 0);
        WorkFinder& f = *rig.finder;
        if (!f.Start()) throw std::logic_error("the source ended at its start");
        ChunkAt(g, g.warm, 0).Put(0, f);
        g.warm_filled.store(1, std::memory_order_release);
        RecordRange(f, g, false, 1, g.end);
        if (segments_.size() == 1) SaveTail(rig, g.warm_tail);
        return true;
    }

    // A cold finder for segment k. Returns whether it turned out right at the segment's end.
    bool RunCold(Rig& rig, std::size_t k) {
        Segment& g = *segments_[k];
        const std::int64_t start = g.begin - plan_.Warmup;
        // The window as the one-thread finder's stands just after the slide at `start`: index i
        // holds the source byte at start - 8192 + i (none before the source's start).
        std::uint8_t* window = rig.tables->Window;
        std::memset(window, 0, sizeof rig.tables->Window);
        const std::int64_t from = std::max<std::int64_t>(0, start - kDic);
        const auto want = static_cast<std::size_t>(start + kDic + MatchTables::kMaxMatch - from);
        std::uint8_t* at = window + (from - (start - kDic));
        std::size_t got = 0;
        while (got < want) {
            const std::size_t n =
                shared_.ReadAt(from + static_cast<std::int64_t>(got), at + got, want - got);
            if (n == 0) throw StreamError(shared_.Name(), "ended before its size");
            got += n;
        }
        rig.Open(shared_, start + kDic + MatchTables::kMaxMatch);
        WorkFinder& f = *rig.finder;
        f.StartAfterSlide();
        for (std::int64_t x = start + 1; x < g.begin; ++x) {
            f.Step();
            if ((x & 0xFFFF) == 0 && stop_flag()) throw Stopped{};
        }
        bool wanted = true;
        const std::size_t checkpoints = Checkpoints(g);
        for (std::size_t j = 0; wanted && j < checkpoints; ++j) {
            const std::int64_t x = g.begin + static_cast<std::int64_t>(j) * plan_.Checkpoint;
            auto copy = std::make_unique_for_overwrite<Checkpoint>();
            copy->Take(*rig.tables, f.Save());
            {
                std::lock_guard lock(mutex_);
                if (!g.resolved) {
                    g.checkpoints[j] = std::move(copy);
                    g.checkpoints_made = j + 1;
                }
            }
            changed_.notify_all();
            const std::int64_t to =
                j + 1 < checkpoints ? std::min(g.end, x + plan_.Checkpoint) : g.end;
            wanted = RecordRange(f, g, true, x, to);
        }
        if (wanted && k + 1 == segments_.size()) SaveTail(rig, g.cold_tail);
        std::unique_lock lock(mutex_);
        g.cold_done = true;
        changed_.wait(lock, [&] { return stop_ || g.resolved; });
        if (stop_) throw Stopped{};
        const bool right = g.split < g.end;
        if (!right) Release(g.cold, g.cold.size());  // taken over: none of them is read
        ReleaseIfDone(g);
        return right;
    }

    // The right finder stands at the end of segment k - 1: it verifies or continues segment k.
    // Returns whether it is still the right one at the end of segment k.
    bool Continue(Rig& rig, std::size_t k) {
        Segment& g = *segments_[k];
        WorkFinder& f = *rig.finder;
        const bool last = k + 1 == segments_.size();
        bool alone = false;
        {
            std::lock_guard lock(mutex_);
            if (g.claim == Segment::Claim::None) {
                // Nobody started it: continue, and nobody starts it after this.
                g.claim = Segment::Claim::Warm;
                g.resolved = true;
                g.split = g.end;
                alone = true;
                ++s_.Stats.Continued;
                if (next_claim_ == k) ++next_claim_;
            }
        }
        if (alone) {
            RecordRange(f, g, false, g.begin, g.end);
            if (last) SaveTail(rig, g.warm_tail);
            return true;
        }
        const std::size_t checkpoints = Checkpoints(g);
        std::unique_ptr<Checkpoint> own;  // this finder's state in the same form
        for (std::size_t j = 0; j < checkpoints; ++j) {
            const std::int64_t x = g.begin + static_cast<std::int64_t>(j) * plan_.Checkpoint;
            const Checkpoint* copy = nullptr;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || g.checkpoints_made > j; });
                if (stop_) throw Stopped{};
                copy = g.checkpoints[j].get();
            }
            bool same = false;
            if (static_cast<int>(j) >= plan_.ForcedMismatches) {
                if (!own) own = std::make_unique_for_overwrite<Checkpoint>();
                own->Take(*rig.tables, f.Save());
                same = SameFuture(*own, *copy);
            }
            if (same) {
                {
                    std::lock_guard lock(mutex_);
                    g.resolved = true;
                    g.split = x;
                    g.checkpoints.clear();
                    // The cold finder is past these; the calling thread reads below x here.
                    Release(g.cold, static_cast<std::size_t>((x - g.begin) / kChunk));
                    ++s_.Stats.Joined;
                    s_.Stats.Redone += x - g.begin;
                }
                changed_.notify_all();
                return false;
            }
            const std::int64_t to =
                j + 1 < checkpoints ? std::min(g.end, x + plan_.Checkpoint) : g.end;
            RecordRange(f, g, false, x, to);
        }
        if (last) SaveTail(rig, g.warm_tail);
        g.abandoned.store(true, std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex_);
            g.resolved = true;
            g.split = g.end;
            g.checkpoints.clear();
            ++s_.Stats.TakenOver;
            s_.Stats.Redone += g.end - g.begin;
        }
        changed_.notify_all();
        return true;
    }

    // A chunk for results, one given back before if there is one (the lock is held).
    std::unique_ptr<Chunk> TakeChunk() {
        if (pool_.empty()) return std::make_unique_for_overwrite<Chunk>();
        auto chunk = std::move(pool_.back());
        pool_.pop_back();
        return chunk;
    }

    // Gives the first n chunks of `chunks` back to the pool; nobody writes or reads them any more
    // (the lock is held).
    void Release(std::vector<std::unique_ptr<Chunk>>& chunks, std::size_t n) {
        for (std::size_t c = 0; c < n; ++c)
            if (chunks[c]) pool_.push_back(std::move(chunks[c]));
    }

    // Gives back the chunks below chunk c of the segment being stitched, each once its writer is
    // past it (the lock is held).
    void ReleaseBelow(Segment& g, std::size_t c) {
        const std::int64_t warm = g.warm_filled.load(std::memory_order_acquire);
        const std::int64_t cold = g.cold_filled.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < c; ++i) {
            const auto end = static_cast<std::int64_t>(i + 1) * kChunk;
            if (g.warm[i] && warm >= end) pool_.push_back(std::move(g.warm[i]));
            if (g.cold[i] && cold >= end) pool_.push_back(std::move(g.cold[i]));
        }
    }

    // Frees a segment's results once it is stitched and its cold finder writes no more; the lock
    // is held.
    void ReleaseIfDone(Segment& g) {
        if (!g.stitched || (g.claim == Segment::Claim::Cold && !g.cold_done)) return;
        Release(g.cold, g.cold.size());
        Release(g.warm, g.warm.size());
        g.checkpoints.clear();
    }

    // The right result at position x (never below the last one asked for).
    std::uint32_t Result(std::int64_t x) {
        if (x < hi_) return Pack(*chunk_, static_cast<std::size_t>(x - lo_));
        return ResultSlow(x);
    }

    // Serves x, and what follows it up to the end of its chunk, the results written and the
    // source bytes read, from `chunk` (which holds the results from `first` on).
    std::uint32_t Serve(const Chunk& chunk, std::int64_t first, std::int64_t filled,
                        std::int64_t x) {
        chunk_ = &chunk;
        lo_ = first;
        hi_ = std::min({first + kChunk, filled, consumed_});
        return Pack(chunk, static_cast<std::size_t>(x - first));
    }

    std::uint32_t ResultSlow(std::int64_t x) {
        ReadThrough(x);
        std::unique_lock lock(mutex_);
        for (;;) {
            Segment& g = *segments_[current_];
            if (x >= g.end) {
                g.stitched = true;
                ReleaseIfDone(g);
                ++current_;
                stitched_ = current_;
                lock.unlock();
                changed_.notify_all();
                lock.lock();
                continue;
            }
            const auto c = static_cast<std::size_t>((x - g.begin) / kChunk);
            const std::int64_t first = g.begin + static_cast<std::int64_t>(c) * kChunk;
            ReleaseBelow(g, c);
            const std::int64_t warm = g.warm_filled.load(std::memory_order_acquire);
            if (x - g.begin < warm) return Serve(*g.warm[c], first, g.begin + warm, x);
            if (g.resolved && x >= g.split) {
                const std::int64_t cold = g.cold_filled.load(std::memory_order_acquire);
                if (x - g.begin < cold) return Serve(*g.cold[c], first, g.begin + cold, x);
            }
            if (stop_) Failed(lock);
            changed_.wait(lock);
        }
    }

    // Ends the run after the last recorded position; `pending` positions are still to be passed
    // before the next decision.
    void FinishFromTail(int pending) {
        Tail* tail = nullptr;
        {
            std::unique_lock lock(mutex_);
            Segment& g = *segments_.back();
            for (;;) {
                if (g.resolved) {
                    tail = (g.split < g.end ? g.cold_tail : g.warm_tail).get();
                    if (tail) break;
                }
                if (stop_) Failed(lock);
                changed_.wait(lock);
            }
        }
        TCompThreadSafety reader;
        reader.YieldSlices = false;
        SourceView view(shared_, tail->next_read);
        NoOutput none;
        ScopedRun run(reader, view, none, static_cast<std::int32_t>(size_ - tail->next_read), 0);
        CoderSink sink{s_};
        MatchFinder<CoderSink> finder(reader, *tail->tables, sink);
        finder.Restore(tail->scalars);
        finder.Finish(pending);
    }

    // The run's own reader follows the stitching a chunk ahead, into the ring of the last bytes
    // (where `consumed_` is a multiple of kIOChunk until the end).
    void ReadThrough(std::int64_t x) {
        while (!s_.EndOfInput && consumed_ < std::min(size_, x + kIOChunk)) ReadChunk();
    }
    void ReadRest() {
        while (!s_.EndOfInput) ReadChunk();
    }
    void ReadChunk() {
        consumed_ +=
            ReadSourceBytes(s_, ring_ + (consumed_ & (kRing - 1)), static_cast<int>(kIOChunk));
        if (s_.Cancelled) throw Stopped{};
    }

    // A worker failed (the lock is held): the failure the one-thread encoder would meet first,
    // a source that shrank, is met by reading the rest; otherwise the worker's own is raised.
    [[noreturn]] void Failed(std::unique_lock<std::mutex>& lock) {
        std::exception_ptr error = error_;
        lock.unlock();
        ReadRest();
        if (error) std::rethrow_exception(error);
        throw std::logic_error("the parallel encoder stopped");
    }

    TCompThreadSafety& s_;
    const ParallelPlan plan_;
    const std::int64_t size_;
    const std::int64_t tail_;  // the first position not recorded
    SharedSource shared_;
    std::vector<std::unique_ptr<Segment>> segments_;
    std::uint8_t ring_[kRing];
    std::int64_t consumed_ = 0;  // source bytes in the ring so far

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::exception_ptr error_;
    std::size_t next_claim_ = 0;
    std::size_t stitched_ = 0;  // segments the calling thread is past
    std::size_t max_ahead_ = 1;
    std::vector<std::unique_ptr<Chunk>> pool_;  // chunks given back

    // The calling thread's place.
    std::size_t current_ = 0;
    const Chunk* chunk_ = nullptr;
    std::int64_t lo_ = 0, hi_ = 0;

    std::vector<std::jthread> threads_;  // last: joined before anything above goes
};

// Puts the run's own reader on the shared source for the run, and back afterwards.
struct ReaderSwap {
    TCompThreadSafety& state;
    Stream* saved;
    ~ReaderSwap() { state.Source = saved; }
};

struct CoderRelease {
    TCompThreadSafety& state;
    ~CoderRelease() { state.Coder.reset(); }
};

}  // namespace

void CompressLH5Parallel(TCompThreadSafety& State, unsigned threads) {
    const ParallelPlan& plan = State.Plan;
    if (plan.Segment <= 0 || plan.Segment % kDic != 0 || plan.Warmup < kDic ||
        plan.Warmup % kDic != 0 || plan.Warmup > plan.Segment || plan.Checkpoint <= 0 ||
        plan.Checkpoints < 1)
        throw std::invalid_argument("a parallel plan of whole slides, warm-up within a segment");
    // Nothing is read yet: BytesLeft is the source's size.
    const std::int64_t size = State.BytesLeft;
    if (threads < 2 || State.BytesRead != 0 || !ParallelCoder::Worthwhile(size, plan)) {
        CompressLH5Sequential(State);
        return;
    }
    State.Stats = {};
    CoderRelease release{State};
    State.Coder.reset(new CoderTables);
    ResetCoder(State);
    Stream& source = *State.Source;
    ParallelCoder coder(State, threads, size, plan, source, source.Position());
    SourceView own(coder.Shared(), 0);
    ReaderSwap swap{State, State.Source};
    State.Source = &own;
    try {
        coder.Stitch();
    } catch (const Stopped&) {
        // The progress handler stopped the run: the block ends unfinished.
    }
}

}  // namespace pondrel
