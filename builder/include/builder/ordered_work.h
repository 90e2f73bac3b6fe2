// ordered_work.h: independent jobs on several threads, with their results taken in order.
//
// RunOrdered runs job(worker, i) for i = 0 .. count - 1 on `threads` worker threads (worker is
// 0 .. threads - 1, so that a job can use the state of its own worker: a stream, a decoder).
// On the calling thread, in order, prepare(i) runs before job i may start and done(i) after it
// has ended; at most `ahead` prepared jobs wait for their done(). The first failure in job order
// (of prepare, job or done) ends the run: no later job starts, every worker is joined, and that
// failure is rethrown, so that a run fails as the same jobs run one after another would. With
// `threads` <= 1 nothing runs on another thread: prepare, job and done take turns.
// With an `order` (a permutation of 0 .. count - 1) and more than one thread, the jobs are
// prepared and handed out in that order instead (job order[0] first), while done(i) still runs
// in index order, for each i once every job up to i has ended; and a run still fails as the jobs
// one after another in index order would: after a failure at i every job before i still runs,
// none after it starts, and the failure rethrown is the one of the lowest index. `ahead` then
// counts in hand-out order.
// The workers are started with the signals of interrupt.h held back, so that the handler runs
// on the calling thread alone, never beside a file that a worker would be creating.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace pondrel {

struct OrderedWork {
    std::size_t count = 0;
    std::size_t threads = 1;
    std::size_t ahead = 0;                       // 0: four per thread
    std::function<void(std::size_t i)> prepare;  // optional
    std::function<void(std::size_t worker, std::size_t i)> job;
    std::function<void(std::size_t i)> done;          // optional
    const std::vector<std::size_t>* order = nullptr;  // optional: the hand-out order
    // Optional, for a gauge: on the calling thread, how many jobs have ended (in hand-out
    // order, without a gap), each time that grows.
    std::function<void(std::size_t ended)> progress;
};

void RunOrdered(const OrderedWork& work);

// The hardware threads this process may run on: on Linux those of its affinity mask (taskset, a
// cpuset), elsewhere the machine's; at least 1.
std::size_t AvailableThreads();

// The number of threads to use for `jobs` jobs when `wanted` are asked for (0: AvailableThreads()):
// at least 1, at most `jobs`.
std::size_t WorkerCount(std::size_t wanted, std::size_t jobs);

}  // namespace pondrel
