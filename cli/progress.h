// progress.h: a one-line percentage bar on stderr, drawn only when stderr is a terminal; and the
// test of whether a standard stream is a terminal.
#pragma once

#include <cstdint>
#include <string>

namespace pondrel::cli {

enum class StandardStream { In, Out, Err };

// Whether the stream is a terminal (on Windows a console: a character device such as NUL is none).
bool IsTerminal(StandardStream which);

class ProgressBar {
  public:
    // Draws when stderr is a terminal.
    explicit ProgressBar(std::string label);
    ProgressBar(std::string label, bool enabled);
    // Ends the line if a bar was drawn and not yet finished (a run cut short by an error).
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Redraws the bar when `percent` (clamped to 0..100) differs from the one shown.
    void Show(std::int64_t percent);
    // Shows `done` of `total` as a percentage; an empty total counts as complete.
    void ShowPart(std::int64_t done, std::int64_t total);
    // Ends the bar's line with a newline.
    void Finish();
    // Erases the bar from its line, so that other output can take the line; the next Show draws
    // it again.
    void Clear();

  private:
    void Draw();

    std::string label_;
    bool enabled_;
    int width_ = 40;  // cells between the brackets
    int shown_ = -1;
    std::size_t drawn_ = 0;  // characters of the line drawn last
    bool open_ = false;
};

}  // namespace pondrel::cli
