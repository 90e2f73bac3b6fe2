// app_fixtures.h: test doubles for the desktop program's core.
//
// TempDir (tests/support/temp_dir.h) is a fresh, private folder. FakeView is a ProjectView that
// plays back scripted answers (project names, delete answers, the Confirm Delete mark) and records
// what the store does to it: every call as a line of text in Calls(), plus the editor text, the
// label and the list as last shown. Header-only.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "app/project_store.h"
#include "tests/support/temp_dir.h"

namespace pondrel::app_test {

namespace fs = std::filesystem;

using test::TempDir;

class FakeView final : public ProjectView {
  public:
    void ShowProjects(const std::vector<std::string>& entries, int selected) override {
        shown_ = entries;
        shown_selected_ = selected;
        std::string line = "show";
        for (const std::string& e : entries) line += " [" + e + "]";
        calls_.push_back(line + " selected " + std::to_string(selected));
    }
    std::string EditorText() const override { return editor_; }
    void SetEditorText(const std::string& crlf_text) override {
        editor_ = crlf_text;
        calls_.push_back("editor");
    }
    void SetProjectLabel(const std::string& text) override {
        label_ = text;
        calls_.push_back("label " + text);
    }
    std::string AskProjectName() override {
        calls_.push_back("ask name");
        if (names_.empty()) return "";
        std::string name = names_.front();
        names_.pop_front();
        return name;
    }
    bool ConfirmDelete() const override { return confirm_delete_; }
    bool AskDelete(const std::string& message) override {
        calls_.push_back("ask delete " + message);
        return delete_answer_;
    }
    void ShowMessage(const std::string& message) override {
        calls_.push_back("message " + message);
    }

    // Scripting.
    void TypeName(std::string name) { names_.push_back(std::move(name)); }
    void SetConfirmDelete(bool on) { confirm_delete_ = on; }
    void SetDeleteAnswer(bool yes) { delete_answer_ = yes; }
    void Edit(std::string text) { editor_ = std::move(text); }

    // What was done.
    const std::string& Editor() const { return editor_; }
    const std::string& Label() const { return label_; }
    const std::vector<std::string>& Shown() const { return shown_; }
    int ShownSelected() const { return shown_selected_; }
    const std::vector<std::string>& Calls() const { return calls_; }
    bool Called(const std::string& prefix) const {
        return std::any_of(calls_.begin(), calls_.end(), [&](const std::string& c) {
            return c.compare(0, prefix.size(), prefix) == 0;
        });
    }
    void ClearCalls() { calls_.clear(); }

  private:
    std::deque<std::string> names_;
    bool confirm_delete_ = true;
    bool delete_answer_ = true;
    std::string editor_ = "initial text";
    std::string label_ = "initial label";
    std::vector<std::string> shown_;
    int shown_selected_ = -2;
    std::vector<std::string> calls_;
};

}  // namespace pondrel::app_test
