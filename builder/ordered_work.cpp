// The jobs are handed out in order from one counter under one lock: a job is a whole block, so
// the lock is taken twice per block, far less than the block's decoding costs. Per job the run
// keeps whether it has ended and how it failed; the calling thread waits for the next job in
// order, so that done() runs in order and the first failure in order is the one rethrown. A
// failure at job i stops the hand-out at i + 1 (a failed prepare(i) at i): the jobs before it
// still run, since one of them may fail first.
//
// Built with PONDREL_ONE_THREAD (the statically linked Linux stub, where the threads of the C
// library alone would cost some 90 KB), RunOrdered runs every job on the calling thread.

#include "builder/ordered_work.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "builder/interrupt.h"

namespace pondrel {

#ifndef PONDREL_ONE_THREAD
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

// Joins the workers, whatever way the run ends.
class Workers {
  public:
    explicit Workers(Shared& shared) : shared_(shared) {}
    ~Workers() {
        {
            const std::lock_guard<std::mutex> hold(shared_.lock);
            shared_.quit = true;
        }
        shared_.work.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    std::vector<std::thread> threads_;

  private:
    Shared& shared_;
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
            for (std::size_t w = 0; w < work.threads; ++w)
                workers.threads_.emplace_back(Work, std::ref(shared), std::cref(work), w);
        } catch (const std::system_error&) {
            if (workers.threads_.empty()) return false;
        }
    }
    for (std::size_t i = 0; i < work.count; ++i) {
        // Prepare up to `ahead` jobs past the one waited for, until a failure stops them.
        for (;;) {
            std::size_t k = 0;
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
            }
            shared.work.notify_one();
        }
        std::exception_ptr error;
        {
            std::unique_lock<std::mutex> hold(shared.lock);
            shared.ended.wait(hold, [&] { return shared.finished[i] != 0; });
            error = shared.errors[i];
        }
        if (error) std::rethrow_exception(error);
        if (work.done) work.done(i);
    }
    return true;
}

}  // namespace
#endif

std::size_t WorkerCount(std::size_t wanted, std::size_t jobs) {
#ifdef PONDREL_ONE_THREAD
    wanted = 1;
#else
    if (wanted == 0) wanted = std::max(1u, std::thread::hardware_concurrency());
#endif
    return std::max<std::size_t>(1, std::min(wanted, jobs));
}

void RunOrdered(const OrderedWork& work) {
#ifndef PONDREL_ONE_THREAD
    if (work.threads > 1 && RunOnWorkers(work)) return;
#endif
    for (std::size_t i = 0; i < work.count; ++i) {
        if (work.prepare) work.prepare(i);
        work.job(0, i);
        if (work.done) work.done(i);
    }
}

}  // namespace pondrel
