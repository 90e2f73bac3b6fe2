// live_check.cpp: the check of the script being typed. See app/live_check.h.
//
// One worker thread waits for a request, takes it (the newest, since a newer one replaces it
// while it waits) and runs the check with a front end that only records. The generation that a
// check belongs to is compared with the newest at each line the check logs (a check of an old
// text stops early) and once more before its result is reported.

#include "app/live_check.h"

#include <exception>
#include <utility>

#include "builder/script.h"

namespace pondrel {

namespace {

// Thrown out of the check when a newer generation has made it old.
struct Outdated {};

class Recorder final : public BuildFrontEnd {
  public:
    Recorder(std::vector<std::string> lines, std::function<bool()> outdated)
        : lines_(std::move(lines)), outdated_(std::move(outdated)) {}
    std::vector<LiveCheckLine> logged;

    std::vector<std::string> ScriptLines() override { return std::move(lines_); }
    void ClearLog() override { logged.clear(); }
    void AddLogLine(const std::string& line) override { AddCheckLine(line, 0); }
    void AddCheckLine(const std::string& line, int script_line) override {
        if (outdated_()) throw Outdated{};
        logged.push_back({line, script_line});
    }
    void SetLogColours(LogColours /*colours*/) override {}
    bool ConfirmReplace() const override { return false; }
    bool AskReplace(const std::string& /*message*/) override { return false; }
    bool CheckGivenUp() const override { return outdated_(); }
    // No header: its kind would have to be read from it.
    std::string HeaderFile(const std::string& /*setup_file*/) const override { return {}; }
    void ShowProgress(std::int32_t /*percent*/) override {}

  private:
    std::vector<std::string> lines_;
    std::function<bool()> outdated_;
};

}  // namespace

LiveCheck::LiveCheck(std::function<void(LiveCheckResult)> done)
    : done_(std::move(done)), worker_([this](std::stop_token stop) { Run(stop); }) {}

LiveCheck::~LiveCheck() {
    {
        const std::lock_guard lock(mutex_);
        ++latest_;  // the running check stops at its next line
        waiting_.reset();
    }
    worker_.request_stop();
    worker_.join();
}

std::uint64_t LiveCheck::Request(std::vector<std::string> script_lines) {
    const std::lock_guard lock(mutex_);
    waiting_ = std::move(script_lines);
    wake_.notify_one();
    return ++latest_;
}

std::uint64_t LiveCheck::Outdate() {
    const std::lock_guard lock(mutex_);
    waiting_.reset();
    return ++latest_;
}

std::uint64_t LiveCheck::Latest() const {
    const std::lock_guard lock(mutex_);
    return latest_;
}

void LiveCheck::Run(std::stop_token stop) {
    for (;;) {
        std::vector<std::string> lines;
        std::uint64_t generation = 0;
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait(lock, stop, [this] { return waiting_.has_value(); })) return;
            lines = std::move(*waiting_);
            waiting_.reset();
            generation = latest_;
        }
        const auto outdated = [this, generation] { return Latest() != generation; };
        Recorder recorder(std::move(lines), outdated);
        try {
            CheckScript(recorder);
        } catch (const Outdated&) {
            continue;
        } catch (const std::exception&) {
            continue;  // a check that fails shows nothing; "Create Setup File" will say why
        }
        if (outdated()) continue;
        done_({generation, std::move(recorder.logged)});
    }
}

}  // namespace pondrel
