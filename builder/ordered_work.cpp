// The jobs are handed out in order (the index order, or the one given) from one counter under one
// lock: a job is a whole block, so the lock is taken twice per block, far less than the block's
// decoding costs. Per index the run keeps whether it has ended and how it failed, and the lowest
// index that failed; the calling thread calls done() for the indices in order as their jobs end,
// and rethrows the failure of an index once every index before it has ended well, so that the
// first failure in index order is the one rethrown. After a failure at i a job of a later index
// is passed over when it comes to be handed out (not prepared, not run); the jobs before i still
// run, since one of them may fail first. The window of `ahead` prepared jobs starts at the first
// hand-out position not ended.
//
// A worker runs on a stack of kWorkerStack bytes where the system lets a thread's stack be
// chosen (POSIX): a job needs a few KiB of it, and the system's default (8 MiB each, as much as
// the stack limit) would cost a process under an address-space limit (ulimit -v) what it needs
// for its own tables, once per worker.
//
// On Windows the threads, the lock and the conditions are the system's own (a thread of the C
// runtime, an SRW lock, condition variables): the C++ library's, over a POSIX thread layer and
// with their system_error, cost the installer stub some 14 KB.

#include "builder/ordered_work.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <process.h>
#include <bit>
#else
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#endif

#include "builder/interrupt.h"
#include "compress/error.h"

#ifdef __linux__
#include <sched.h>
#endif
#ifndef _WIN32
#include <pthread.h>
#endif

namespace pondrel {

namespace {

#ifdef _WIN32

class Mutex {
  public:
    void lock() { ::AcquireSRWLockExclusive(&lock_); }
    void unlock() { ::ReleaseSRWLockExclusive(&lock_); }
    SRWLOCK* Native() { return &lock_; }

  private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

// Holds a Mutex while it lives (the C++ library's unique_lock brings its system_error).
class Hold {
  public:
    explicit Hold(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~Hold() { mutex_.unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Mutex* mutex() const { return &mutex_; }

  private:
    Mutex& mutex_;
};

class Condition {
  public:
    template <class Ready>
    void wait(Hold& hold, Ready ready) {
        while (!ready())
            ::SleepConditionVariableSRW(&changed_, hold.mutex()->Native(), INFINITE, 0);
    }
    void notify_one() { ::WakeConditionVariable(&changed_); }
    void notify_all() { ::WakeAllConditionVariable(&changed_); }

  private:
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
};

// A thread running `run`, joined when the object goes. Started() is false when the system
// could not start it.
class Thread {
  public:
    explicit Thread(std::function<void()> run)
        : run_(std::make_unique<std::function<void()>>(std::move(run))) {
        handle_ =
            reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, Run, run_.get(), 0, nullptr));
    }
    Thread(Thread&& other) noexcept
        : run_(std::move(other.run_)), handle_(std::exchange(other.handle_, nullptr)) {}
    Thread& operator=(Thread&&) = delete;
    ~Thread() {
        if (handle_ == nullptr) return;
        ::WaitForSingleObject(handle_, INFINITE);
        ::CloseHandle(handle_);
    }
    bool Started() const { return handle_ != nullptr; }

  private:
    static unsigned __stdcall Run(void* run) noexcept {
        (*static_cast<std::function<void()>*>(run))();
        return 0;
    }

    std::unique_ptr<std::function<void()>> run_;
    HANDLE handle_ = nullptr;
};

#else

using Mutex = std::mutex;
using Hold = std::unique_lock<std::mutex>;
using Condition = std::condition_variable;

// Under AddressSanitizer a frame is many times larger: the system's default stays.
#if !defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kWorkerStack = 256 * 1024;
#else
constexpr std::size_t kWorkerStack = 0;
#endif

// A thread running `run` on a stack of kWorkerStack bytes, joined when the object goes.
// Started() is false when the system could not start it.
class Thread {
  public:
    explicit Thread(std::function<void()> run)
        : run_(std::make_unique<std::function<void()>>(std::move(run))) {
        pthread_attr_t attr;
        int error = ::pthread_attr_init(&attr);
        if (error != 0) return;
        if (kWorkerStack != 0) ::pthread_attr_setstacksize(&attr, kWorkerStack);
        error = ::pthread_create(&thread_, &attr, Run, run_.get());
        ::pthread_attr_destroy(&attr);
        started_ = error == 0;
    }
    Thread(Thread&& other) noexcept
        : run_(std::move(other.run_)),
          thread_(other.thread_),
          started_(std::exchange(other.started_, false)) {}
    Thread& operator=(Thread&&) = delete;
    ~Thread() {
        if (started_) ::pthread_join(thread_, nullptr);
    }
    bool Started() const { return started_; }

  private:
    static void* Run(void* run) {
        (*static_cast<std::function<void()>*>(run))();
        return nullptr;
    }

    std::unique_ptr<std::function<void()>> run_;
    pthread_t thread_{};
    bool started_ = false;
};

#endif

// False when the system could not start the thread (say, its stack does not fit a limit on
// memory). The room for it is made first: a started thread that could not be kept would be
// joined while it waits for work.
bool Start(std::vector<Thread>& threads, std::function<void()> run) {
    threads.reserve(threads.size() + 1);
    Thread thread(std::move(run));
    if (!thread.Started()) return false;
    threads.push_back(std::move(thread));
    return true;
}

struct Shared {
    Mutex lock;
    Condition work;                         // the workers wait on it
    Condition ended;                        // the calling thread waits on it
    const std::vector<std::size_t>* order;  // null: the index order
    std::size_t prepared = 0;               // hand-out positions prepared
    std::size_t next = 0;                   // the next hand-out position to claim
    std::size_t failed;                     // the lowest index that failed; the count when none has
    bool quit = false;
    std::vector<char> finished;              // by index: ended (run, failed or passed over)
    std::vector<std::exception_ptr> errors;  // by index

    Shared(std::size_t count, const std::vector<std::size_t>* o)
        : order(o), failed(count), finished(count, 0), errors(count) {}
    std::size_t At(std::size_t position) const {
        return order != nullptr ? (*order)[position] : position;
    }
};

void Work(Shared& shared, const OrderedWork& work, std::size_t worker);

// Starts the workers and joins them, whatever way the run ends.
class Workers {
  public:
    explicit Workers(Shared& shared) : shared_(shared) {}
    ~Workers() {
        {
            const Hold hold(shared_.lock);
            shared_.quit = true;
        }
        shared_.work.notify_all();
        threads_.clear();  // joins them
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    std::vector<Thread> threads_;

  private:
    Shared& shared_;
};

void Work(Shared& shared, const OrderedWork& work, std::size_t worker) {
    for (;;) {
        std::size_t j = 0;
        bool pass = false;
        {
            Hold hold(shared.lock);
            shared.work.wait(hold, [&] { return shared.quit || shared.next < shared.prepared; });
            if (shared.quit) return;
            j = shared.At(shared.next++);
            // Past a failure nothing starts (at it: its prepare failed).
            pass = j >= shared.failed;
            if (pass) shared.finished[j] = 1;
        }
        if (pass) {
            shared.ended.notify_one();
            continue;
        }
        std::exception_ptr error;
        try {
            work.job(worker, j);
        } catch (...) {
            error = std::current_exception();
        }
        {
            const Hold hold(shared.lock);
            shared.finished[j] = 1;
            if (error) {
                shared.errors[j] = error;
                shared.failed = std::min(shared.failed, j);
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
    Shared shared(work.count, work.order);
    Workers workers(shared);
    {
        // The threads inherit the held-back signals and keep them held back for good.
        const DeferInterrupts defer;
        // A thread the system cannot start is one worker fewer; with none, the jobs run on
        // this thread.
        for (std::size_t w = 0; w < work.threads; ++w)
            if (!Start(workers.threads_, [&shared, &work, w] { Work(shared, work, w); })) break;
        if (workers.threads_.empty()) return false;
    }
    // `frontier`: every index before it has ended well and had its done(); `waited`: every
    // hand-out position before it has ended (the window of prepared jobs starts there).
    std::size_t frontier = 0;
    std::size_t waited = 0;
    while (frontier < work.count) {
        // Prepare up to `ahead` jobs past the first one not ended, passing over those after a
        // failure.
        for (;;) {
            std::size_t k = 0;
            std::size_t item = 0;
            {
                const Hold hold(shared.lock);
                k = shared.prepared;
                if (k >= work.count || k >= waited + ahead) break;
                item = shared.At(k);
                if (item >= shared.failed) {
                    shared.prepared = k + 1;  // a worker passes over it
                    continue;
                }
            }
            std::exception_ptr error;
            if (work.prepare) {
                try {
                    work.prepare(item);
                } catch (...) {
                    error = std::current_exception();
                }
            }
            bool wake = false;
            {
                const Hold hold(shared.lock);
                if (error) {
                    shared.errors[item] = error;
                    shared.finished[item] = 1;
                    shared.failed = std::min(shared.failed, item);
                }
                shared.prepared = k + 1;
                wake = shared.prepared - shared.next >= kWakeBatch;
            }
            if (wake) shared.work.notify_one();
        }
        std::exception_ptr error;
        bool ready = false;
        bool grew = false;
        {
            Hold hold(shared.lock);
            const auto progress = [&] {
                return shared.finished[frontier] != 0 ||
                       (waited < shared.prepared && shared.finished[shared.At(waited)] != 0);
            };
            if (!progress() && shared.next < shared.prepared)
                shared.work.notify_all();  // what waits unclaimed is taken before this waits
            shared.ended.wait(hold, progress);
            const std::size_t was = waited;
            while (waited < shared.prepared && shared.finished[shared.At(waited)] != 0) ++waited;
            grew = waited != was;
            ready = shared.finished[frontier] != 0;
            if (ready) error = shared.errors[frontier];
        }
        if (grew && work.progress) work.progress(waited);
        if (!ready) continue;
        if (error) std::rethrow_exception(error);
        if (work.done) work.done(frontier);
        ++frontier;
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
#ifdef _WIN32
    // The processors the process may run on, as the C++ library counts them here.
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<std::size_t>(std::popcount(process));
    return 1;
#else
    return std::max(1u, std::thread::hardware_concurrency());
#endif
}

std::size_t WorkerCount(std::size_t wanted, std::size_t jobs) {
    if (wanted == 0) wanted = AvailableThreads();
    return std::max<std::size_t>(1, std::min(wanted, jobs));
}

void RunOrdered(const OrderedWork& work) {
    if (work.order != nullptr && work.order->size() != work.count)
        throw ContractFault("RunOrdered: the order is not one of the jobs");
    if (work.threads > 1 && work.count > 0 && RunOnWorkers(work)) return;
    for (std::size_t i = 0; i < work.count; ++i) {
        if (work.prepare) work.prepare(i);
        work.job(0, i);
        if (work.progress) work.progress(i + 1);
        if (work.done) work.done(i);
    }
}

}  // namespace pondrel
