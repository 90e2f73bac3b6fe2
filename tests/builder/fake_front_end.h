// fake_front_end.h: test doubles for the builder tests.
//
// TempDir (tests/support/temp_dir.h) is a fresh, private folder. FakeFrontEnd is a BuildFrontEnd
// that plays back a script and scripted answers to the replace question, and records everything a
// build does to it as one ordered list of events: log lines, log clears, colour changes, replace
// questions, progress values and busy on/off. Trace() renders a chosen subset of the events as
// text, so that a test can state the expected order of lines, colours and questions in one list.
// Header-only; used by script_test.cpp and writer_test.cpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "builder/script.h"
#include "tests/support/temp_dir.h"

namespace pondrel::builder_test {

namespace fs = std::filesystem;

using test::TempDir;

// `s` with every `from` replaced by `to`.
inline std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The whole contents of a file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

enum class Ev { Clear, Line, Colours, Ask, Progress, Busy };

struct Event {
    Ev kind;
    std::string text;  // the log line, the question; "normal"/"failure"; "on"/"off"; the percent
};

class FakeFrontEnd : public BuildFrontEnd {
  public:
    // Played back.
    std::vector<std::string> script;
    bool confirm_replace = false;
    std::deque<bool> answers;  // one per replace question; Yes once they run out
    std::string header_file;
    // Threads that compress the blocks: 1, the one-thread build whose gauge follows each file,
    // unless a test asks for more.
    unsigned workers = 1;
    // Called after a progress value is recorded, with the value itself (e.g. to sabotage the
    // build mid-way).
    std::function<void(std::int32_t&)> on_progress;

    // Recorded, in order.
    std::vector<Event> events;

    std::vector<std::string> ScriptLines() override { return script; }
    void ClearLog() override { events.push_back({Ev::Clear, {}}); }
    void AddLogLine(const std::string& line) override { events.push_back({Ev::Line, line}); }
    void SetLogColours(LogColours colours) override {
        events.push_back({Ev::Colours, colours == LogColours::Normal ? "normal" : "failure"});
    }
    bool ConfirmReplace() const override { return confirm_replace; }
    bool AskReplace(const std::string& message) override {
        events.push_back({Ev::Ask, message});
        if (answers.empty()) return true;
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }
    std::string HeaderFile(const std::string&) const override { return header_file; }
    void ShowProgress(std::int32_t percent) override {
        events.push_back({Ev::Progress, std::to_string(percent)});
        if (on_progress) on_progress(percent);
    }
    void SetBusy(bool busy) override { events.push_back({Ev::Busy, busy ? "on" : "off"}); }
    unsigned BuildWorkers() const override { return workers; }

    // The events of the given kinds as text: log lines as they are, the others in angle brackets
    // ("<clear>", "<normal>", "<failure>", "<ask MESSAGE>", "<progress N>", "<busy on>").
    std::vector<std::string> Trace(std::initializer_list<Ev> kinds) const {
        std::vector<std::string> out;
        for (const Event& e : events) {
            if (std::find(kinds.begin(), kinds.end(), e.kind) == kinds.end()) continue;
            switch (e.kind) {
                case Ev::Line:
                    out.push_back(e.text);
                    break;
                case Ev::Clear:
                    out.push_back("<clear>");
                    break;
                case Ev::Colours:
                    out.push_back("<" + e.text + ">");
                    break;
                case Ev::Ask:
                    out.push_back("<ask " + e.text + ">");
                    break;
                case Ev::Progress:
                    out.push_back("<progress " + e.text + ">");
                    break;
                case Ev::Busy:
                    out.push_back("<busy " + e.text + ">");
                    break;
            }
        }
        return out;
    }
    // The log lines alone.
    std::vector<std::string> Lines() const { return Trace({Ev::Line}); }
};

}  // namespace pondrel::builder_test
