// background_build.h: one "Create Setup File" on a thread of its own, and the queue through which
// it reaches the window.
//
// The builder's RunBuild runs on a worker thread, owned by the BackgroundBuild and joined when it
// is destroyed. The worker's front end records what the build shows, in the order it shows it:
// the log cleared, each log line, the log's colours, the gauge's values. The window takes what was
// recorded in one piece at each frame (Take) and shows it, so that the cost of showing does not
// follow the number of lines. Gauge values that follow each other with nothing between are folded
// into the last one: a gauge shows only where it stands. The replace question is recorded in the
// same order, after the lines before it; the worker then waits until the window has asked it and
// gives the answer (Answer). The end of the build is the last thing recorded: the outcome, or the
// failure that ended it, to be raised again on the window's thread.
//
// What the builder reads of its front end (the script lines, the option Confirm Replace) is taken
// on the window's thread before the build starts: the window takes no input while a build runs, so
// none of them can change meanwhile. The setup header file, which depends on the setup file's name,
// is looked up on the worker by a function that the window gives, from what cannot change either.
//
// `wake` is called on the worker when the window should look at once rather than at its next
// frame: a question waits, or the build has ended. Destroying a BackgroundBuild whose build still
// runs gives it up: a question waiting or still to come is answered No, nothing more is recorded
// and `wake` is not called again; then the destructor waits for the worker to end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "builder/script.h"
#include "builder/writer.h"

namespace pondrel {

// One thing the build showed or asked, or its end.
struct BuildEvent {
    enum class Kind { ClearLog, LogLine, LogColours, Progress, UnableReason, Question, Ended };
    Kind kind = Kind::LogLine;
    std::string text;  // LogLine: the line; UnableReason: the reason; Question: its message
    std::string path;  // Question: the setup file it is about
    LogColours colours = LogColours::Normal;  // LogColours
    std::int32_t percent = 0;                 // Progress
    int script_line = 0;  // LogLine: the script line that a line of the check names, else 0
    BuildOutcome outcome = BuildOutcome::Stopped;  // Ended, when no failure ended the build
    std::exception_ptr failure;                    // Ended: what ended the build, if anything
};

// What the builder reads of its front end, taken before the build starts, and what its writer is
// given.
struct BuildInputs {
    std::vector<std::string> script_lines;
    bool confirm_replace = true;
    // The setup header file for a setup file's name (BuildFrontEnd::HeaderFile); called on the
    // worker.
    std::function<std::string(const std::string& setup_file)> header_file;
    WriteHooks hooks;  // called on the worker
};

class BackgroundBuild {
  public:
    BackgroundBuild(BuildInputs inputs, std::function<void()> wake);
    ~BackgroundBuild();
    BackgroundBuild(const BackgroundBuild&) = delete;
    BackgroundBuild& operator=(const BackgroundBuild&) = delete;

    // Everything recorded since the last call, in order. The window's thread only.
    std::vector<BuildEvent> Take();
    // The answer to the question taken last. The window's thread only.
    void Answer(bool yes);

  private:
    class Feed final : public BuildFrontEnd {
      public:
        Feed(BackgroundBuild& owner, BuildInputs inputs)
            : owner_(owner), inputs_(std::move(inputs)) {}
        const WriteHooks& Hooks() const { return inputs_.hooks; }
        std::vector<std::string> ScriptLines() override { return inputs_.script_lines; }
        void ClearLog() override;
        void AddLogLine(const std::string& line) override;
        void AddCheckLine(const std::string& line, int script_line) override;
        void SetLogColours(LogColours colours) override;
        bool ConfirmReplace() const override { return inputs_.confirm_replace; }
        bool AskReplace(const std::string& message) override;
        bool AskReplaceSetupFile(const std::string& path, const std::string& message) override;
        std::string HeaderFile(const std::string& setup_file) const override {
            return inputs_.header_file(setup_file);
        }
        void ShowProgress(std::int32_t percent) override;
        void UnableReason(const std::string& reason) override;
        // The window is busy for the whole build; the builder's busy span needs nothing more.
        void SetBusy(bool /*busy*/) override {}

      private:
        BackgroundBuild& owner_;
        BuildInputs inputs_;
    };

    void Record(BuildEvent event);
    bool Ask(BuildEvent question);
    void Run();

    std::function<void()> wake_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::vector<BuildEvent> events_;  // guarded by mutex_
    bool has_answer_ = false;         // guarded by mutex_
    bool answer_ = false;             // guarded by mutex_
    bool given_up_ = false;           // guarded by mutex_
    Feed feed_;
    std::jthread worker_;  // last: it starts when everything above exists, and is joined first
};

}  // namespace pondrel
