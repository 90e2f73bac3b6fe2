// background_build.cpp: the build's worker thread and its queue to the window. See
// background_build.h.
//
// One mutex guards the queue, the answer and the mark that the build was given up; the worker holds
// it only to append (or to fold a gauge value into the one before) and the window only to swap the
// whole queue out, so neither waits on the other's work. A question is the one place where the
// worker waits: on a condition variable, until an answer is given or the build is given up.

#include "background_build.h"

#include <utility>

namespace pondrel {

BackgroundBuild::BackgroundBuild(BuildInputs inputs, std::function<void()> wake)
    : wake_(std::move(wake)), feed_(*this, std::move(inputs)), worker_([this] { Run(); }) {}

BackgroundBuild::~BackgroundBuild() {
    {
        const std::lock_guard lock(mutex_);
        given_up_ = true;
    }
    answered_.notify_all();
    // worker_ is joined by its own destructor, before the members it uses go.
}

void BackgroundBuild::Run() {
    BuildEvent end;
    end.kind = BuildEvent::Kind::Ended;
    try {
        end.outcome = RunBuild(feed_, feed_.Hooks());
    } catch (...) {
        end.failure = std::current_exception();
    }
    Record(std::move(end));
    bool given_up = false;
    {
        const std::lock_guard lock(mutex_);
        given_up = given_up_;
    }
    if (!given_up && wake_) wake_();
}

std::vector<BuildEvent> BackgroundBuild::Take() {
    std::vector<BuildEvent> taken;
    const std::lock_guard lock(mutex_);
    taken.swap(events_);
    return taken;
}

void BackgroundBuild::Answer(bool yes) {
    {
        const std::lock_guard lock(mutex_);
        answer_ = yes;
        has_answer_ = true;
    }
    answered_.notify_all();
}

void BackgroundBuild::Record(BuildEvent event) {
    const std::lock_guard lock(mutex_);
    if (given_up_) return;
    if (event.kind == BuildEvent::Kind::Progress && !events_.empty() &&
        events_.back().kind == BuildEvent::Kind::Progress) {
        events_.back().percent = event.percent;
        return;
    }
    events_.push_back(std::move(event));
}

bool BackgroundBuild::Ask(BuildEvent question) {
    {
        std::unique_lock lock(mutex_);
        if (given_up_) return false;
        has_answer_ = false;
        events_.push_back(std::move(question));
    }
    if (wake_) wake_();
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [this] { return has_answer_ || given_up_; });
    const bool yes = has_answer_ && answer_ && !given_up_;
    has_answer_ = false;
    return yes;
}

// --- the worker's front end ---------------------------------------------------------------------

void BackgroundBuild::Feed::ClearLog() {
    BuildEvent event;
    event.kind = BuildEvent::Kind::ClearLog;
    owner_.Record(std::move(event));
}

void BackgroundBuild::Feed::AddLogLine(const std::string& line) {
    BuildEvent event;
    event.kind = BuildEvent::Kind::LogLine;
    event.text = line;
    owner_.Record(std::move(event));
}

void BackgroundBuild::Feed::AddCheckLine(const std::string& line, int script_line) {
    BuildEvent event;
    event.kind = BuildEvent::Kind::LogLine;
    event.text = line;
    event.script_line = script_line;
    owner_.Record(std::move(event));
}

void BackgroundBuild::Feed::SetLogColours(LogColours colours) {
    BuildEvent event;
    event.kind = BuildEvent::Kind::LogColours;
    event.colours = colours;
    owner_.Record(std::move(event));
}

bool BackgroundBuild::Feed::AskReplace(const std::string& message) {
    return AskReplaceSetupFile({}, message);
}

bool BackgroundBuild::Feed::AskReplaceSetupFile(const std::string& path,
                                                const std::string& message) {
    BuildEvent event;
    event.kind = BuildEvent::Kind::Question;
    event.text = message;
    event.path = path;
    return owner_.Ask(std::move(event));
}

void BackgroundBuild::Feed::UnableReason(const std::string& reason) {
    BuildEvent event;
    event.kind = BuildEvent::Kind::UnableReason;
    event.text = reason;
    owner_.Record(std::move(event));
}

void BackgroundBuild::Feed::ShowProgress(std::int32_t percent) {
    BuildEvent event;
    event.kind = BuildEvent::Kind::Progress;
    event.percent = percent;
    owner_.Record(std::move(event));
}

}  // namespace pondrel
