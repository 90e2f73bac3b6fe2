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

// False when the system could not start the thread. The room for it is made first: a started
// thread that could not be kept would be joined while it waits for work.
bool Start(std::vector<Thread>& threads, std::function<void()> run) {
    threads.reserve(threads.size() + 1);
    Thread thread(std::move(run));
    if (!thread.Started()) return false;
    threads.push_back(std::move(thread));
    return true;
}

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

// False when the system could not start the thread (its stack does not fit a limit on memory).
// The room for it is made first: a started thread that could not be kept would be joined while
// it waits for work.
bool Start(std::vector<Thread>& threads, std::function<void()> run) {
    threads.reserve(threads.size() + 1);
    Thread thread(std::move(run));
    if (!thread.Started()) return false;
    threads.push_back(std::move(thread));
    return true;
}

#endif

struct Shared {
    Mutex lock;
    Condition work;   // the workers wait on it
    Condition ended;  // the calling thread waits on it
    std::size_t prepared = 0;
    std::size_t next = 0;
    std::size_t stop_at;
    bool quit = false;
    std::vector<char> finished;
    std::vector<std::exception_ptr> errors;

    explicit Shared(std::size_t count) : stop_at(count), finished(count, 0), errors(count) {}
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
        {
            Hold hold(shared.lock);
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
            const Hold hold(shared.lock);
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
        // A thread the system cannot start is one worker fewer; with none, the jobs run on
        // this thread.
        for (std::size_t w = 0; w < work.threads; ++w)
            if (!Start(workers.threads_, [&shared, &work, w] { Work(shared, work, w); })) break;
        if (workers.threads_.empty()) return false;
    }
    for (std::size_t i = 0; i < work.count; ++i) {
        // Prepare up to `ahead` jobs past the one waited for, until a failure stops them.
        for (;;) {
            std::size_t k = 0;
            bool wake = false;
            {
                const Hold hold(shared.lock);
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
                const Hold hold(shared.lock);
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
            Hold hold(shared.lock);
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
    if (work.threads > 1 && RunOnWorkers(work)) return;
    for (std::size_t i = 0; i < work.count; ++i) {
        if (work.prepare) work.prepare(i);
        work.job(0, i);
        if (work.done) work.done(i);
    }
}

}  // namespace pondrel
