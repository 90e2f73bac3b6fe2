// The jobs are handed out in order from one counter under one lock: a job is a whole block, so
// the lock is taken twice per block, far less than the block's decoding costs. Per job the run
// keeps whether it has ended and how it failed; the calling thread waits for the next job in
// order, so that done() runs in order and the first failure in order is the one rethrown. A
// failure at job i stops the hand-out at i + 1 (a failed prepare(i) at i): the jobs before it
// still run, since one of them may fail first.
//
// A worker runs on a stack of kWorkerStack bytes where the system lets a thread's stack be
// chosen (POSIX): a job needs a few KiB of it, and the system's default (8 MiB each, as much as
// the stack limit) would cost a process under an address-space limit (ulimit -v) what it needs
// for its own tables, once per worker.

#include "builder/ordered_work.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "builder/interrupt.h"

#ifdef __linux__
#include <sched.h>
#endif
#ifndef _WIN32
#include <pthread.h>
#endif

namespace pondrel {

namespace {

struct Shared {
    std::mutex lock;
    std::condition_variable work;   // the workers wait on it
    std::condition_variable ended;  // the calling thread waits on it
    std::size_t prepared = 0;
    std::size_t next = 0;
    std::size_t stop_at;
    bool quit = false;
    std::vector<char> finished;
    std::vector<std::exception_ptr> errors;

    explicit Shared(std::size_t count) : stop_at(count), finished(count, 0), errors(count) {}
};

void Work(Shared& shared, const OrderedWork& work, std::size_t worker);

#ifndef _WIN32
// Under AddressSanitizer a frame is many times larger: the system's default stays.
#if !defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kWorkerStack = 256 * 1024;
#else
constexpr std::size_t kWorkerStack = 0;
#endif

struct Launch {
    Shared* shared;
    const OrderedWork* work;
    std::size_t worker;
};

void* RunLaunch(void* launch) {
    const auto* l = static_cast<const Launch*>(launch);
    Work(*l->shared, *l->work, l->worker);
    return nullptr;
}
#endif

// Starts the workers and joins them, whatever way the run ends.
class Workers {
  public:
    explicit Workers(Shared& shared) : shared_(shared) {}
    ~Workers() {
        {
            const std::lock_guard<std::mutex> hold(shared_.lock);
            shared_.quit = true;
        }
        shared_.work.notify_all();
        for (auto& t : threads_) Join(t);
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Starts worker `w`; throws std::system_error when the system cannot.
    void Start(const OrderedWork& work, std::size_t w) {
#ifdef _WIN32
        threads_.emplace_back(Work, std::ref(shared_), std::cref(work), w);
#else
        launches_.push_back(std::make_unique<Launch>(Launch{&shared_, &work, w}));
        pthread_attr_t attr;
        int error = ::pthread_attr_init(&attr);
        if (error == 0) {
            if (kWorkerStack != 0) ::pthread_attr_setstacksize(&attr, kWorkerStack);
            pthread_t thread;
            error = ::pthread_create(&thread, &attr, RunLaunch, launches_.back().get());
            ::pthread_attr_destroy(&attr);
            if (error == 0) threads_.push_back(thread);
        }
        if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
#endif
    }
    bool Empty() const {
        return threads_.empty();
    }

  private:
#ifdef _WIN32
    using Thread = std::thread;
    static void Join(Thread& t) {
        t.join();
    }
#else
    using Thread = pthread_t;
    static void Join(Thread t) {
        ::pthread_join(t, nullptr);
    }
    std::vector<std::unique_ptr<Launch> > launches_;  // each thread's own, until it is joined
#endif
    Shared& shared_;
    std::vector<Thread> threads_;
};

void Work(Shared& shared, const OrderedWork& work, std::size_t worker) {
    for (;;) {
        std::size_t j = 0;
        {
            std::unique_lock<std::mutex> hold(shared.lock);
            shared.work.wait(hold, [&] {
                return shared.quit || shared.next < std::min(shared.prepared, shared.stop_at);
            });
            if (shared.quit) return;
            j = shared.next++;
        }
        std::exception_ptr error;
        try {
            work.job(worker, j);
        } catch (...) {
            error = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> hold(shared.lock);
            shared.finished[j] = 1;
            if (error) {
                shared.errors[j] = error;
                shared.stop_at = std::min(shared.stop_at, j + 1);
            }
        }
        shared.ended.notify_one();
    }
}

// A sleeping worker is woken once this many prepared jobs wait unclaimed (or the calling thread
// is to wait for one of them): where preparing is the slower part, a wake-up per job would cost
// the calling thread more than the job saves it.
constexpr std::size_t kWakeBatch = 4;

// False when no worker could be started, before any job ran.
bool RunOnWorkers(const OrderedWork& work) {
    const std::size_t ahead = work.ahead != 0 ? work.ahead : 4 * work.threads;
    Shared shared(work.count);
    Workers workers(shared);
    {
        // The threads inherit the held-back signals and keep them held back for good.
        const DeferInterrupts defer;
        // A thread the system cannot start (its stack does not fit a limit on memory) is one
        // worker fewer; with none, the jobs run on this thread.
        try {
            for (std::size_t w = 0; w < work.threads; ++w) workers.Start(work, w);
        } catch (const std::system_error&) {
            if (workers.Empty()) return false;
        }
    }
    for (std::size_t i = 0; i < work.count; ++i) {
        // Prepare up to `ahead` jobs past the one waited for, until a failure stops them.
        for (;;) {
            std::size_t k = 0;
            bool wake = false;
            {
                const std::lock_guard<std::mutex> hold(shared.lock);
                k = shared.prepared;
                if (k >= work.count || k >= i + ahead || k >= shared.stop_at) break;
            }
            std::exception_ptr error;
            if (work.prepare) {
                try {
                    work.prepare(k);
                } catch (...) {
                    error = std::current_exception();
                }
            }
            {
                const std::lock_guard<std::mutex> hold(shared.lock);
                if (error) {
                    shared.errors[k] = error;
                    shared.finished[k] = 1;
                    shared.stop_at = std::min(shared.stop_at, k);
                    break;
                }
                shared.prepared = k + 1;
                wake = shared.prepared - shared.next >= kWakeBatch;
            }
            if (wake) shared.work.notify_one();
        }
        std::exception_ptr error;
        {
            std::unique_lock<std::mutex> hold(shared.lock);
            if (shared.finished[i] == 0 && shared.next < std::min(shared.prepared, shared.stop_at))
                shared.work.notify_all();  // what waits unclaimed is taken before this waits
            shared.ended.wait(hold, [&] { return shared.finished[i] != 0; });
            error = shared.errors[i];
        }
        if (error) std::rethrow_exception(error);
        if (work.done) work.done(i);
    }
    return true;
}

}  // namespace

std::size_t AvailableThreads() {
#ifdef __linux__
    // The processors this process may run on (taskset, a container's cpuset) may be fewer than
    // the machine has: more workers than those would only take turns on them.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&allowed));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t WorkerCount(std::size_t wanted, std::size_t jobs) {
    if (wanted == 0) wanted = AvailableThreads();
    return std::max<std::size_t>(1, std::min(wanted, jobs));
}

void RunOrdered(const OrderedWork& work) {
    if (work.threads > 1 && RunOnWorkers(work)) return;
    for (std::size_t i = 0; i < work.count; ++i) {
        if (work.prepare) work.prepare(i);
        work.job(0, i);
        if (work.done) work.done(i);
    }
}

}  // namespace pondrel
