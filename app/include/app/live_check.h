// live_check.h: the check of the script as it is being typed, on a thread of its own.
//
// A LiveCheck runs CheckScript (builder/script.h) on the script lines it is given and reports the
// lines the check logged, each with the script line it names. Such a check only looks: it never
// writes, never asks the replace question (as if "Confirm Replace" were off), and is given no
// setup header file, so it reads no file's content (the header's kind, whether a file to RUN is
// a program) and touches the disk only to ask whether files and folders exist (and their sizes,
// and what a folder holds); the rules that need the header's kind are left to
// "Create Setup File".
//
// Every Request and every Outdate starts a new generation; only the newest one counts. A request
// waits until the check before it has ended, and a newer request or Outdate replaces a request
// that is still waiting, so at most one check runs and at most one waits. A running check that
// has been outdated is given up at its next log line, or in the walk through a folder INPUT's
// folders (BuildFrontEnd::CheckGivenUp), and its result is never reported. `done`
// is called on the worker thread with the result of a check that was still the newest when it
// ended; the receiver must still compare its generation with Latest() where it shows it, since a
// newer request may have come meanwhile. The destructor gives up the running check and waits for
// the thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pondrel {

struct LiveCheckLine {
    std::string text;     // the log line as the build log would show it
    int script_line = 0;  // 1 for the first; 0 when it names no line
    friend bool operator==(const LiveCheckLine&, const LiveCheckLine&) = default;
};

struct LiveCheckResult {
    std::uint64_t generation = 0;
    std::vector<LiveCheckLine> lines;  // in the order the check logged them
};

class LiveCheck {
  public:
    explicit LiveCheck(std::function<void(LiveCheckResult)> done);
    ~LiveCheck();
    LiveCheck(const LiveCheck&) = delete;
    LiveCheck& operator=(const LiveCheck&) = delete;

    // Checks these lines; returns the request's generation.
    std::uint64_t Request(std::vector<std::string> script_lines);
    // Makes every earlier request old: nothing of them is reported any more.
    std::uint64_t Outdate();
    // The newest generation.
    std::uint64_t Latest() const;

  private:
    void Run(std::stop_token stop);

    std::function<void(LiveCheckResult)> done_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::uint64_t latest_ = 0;                         // guarded by mutex_
    std::optional<std::vector<std::string>> waiting_;  // guarded by mutex_
    std::jthread worker_;  // last: it starts when everything above exists, and is joined first
};

}  // namespace pondrel
