/*
 * Draws one progress line on stderr and redraws it in place by returning to its start with '\r'.
 * The constructor fixes the bar's width from the terminal, ShowPart() turns counts into a
 * percentage for Show(), and Show() calls Draw() only when the line would change. The open_ flag
 * says whether a bar stands on the current line: Draw() sets it, Clear() and Finish() reset it,
 * and both do nothing without it.
 */
#include "progress.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>

namespace pondrel::cli {

namespace {

constexpr int kMaxBarWidth = 40;
constexpr int kMinBarWidth = 10;
constexpr std::size_t kMaxLabel = 32;

int TerminalColumns() {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    return 80;
}

}  // namespace

bool IsTerminal(StandardStream which) {
#ifdef _WIN32
    // Only a console has a console mode: _isatty is also true for NUL and other character devices.
    const DWORD handle = which == StandardStream::In    ? STD_INPUT_HANDLE
                         : which == StandardStream::Out ? STD_OUTPUT_HANDLE
                                                        : STD_ERROR_HANDLE;
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(handle), &mode) != 0;
#else
    const int fd = which == StandardStream::In    ? STDIN_FILENO
                   : which == StandardStream::Out ? STDOUT_FILENO
                                                  : STDERR_FILENO;
    return ::isatty(fd) != 0;
#endif
}

ProgressBar::ProgressBar(std::string label)
    : ProgressBar(std::move(label), IsTerminal(StandardStream::Err)) {}

ProgressBar::ProgressBar(std::string label, bool enabled)
    : label_(std::move(label)), enabled_(enabled) {
    if (!enabled_) return;
    if (label_.size() > kMaxLabel) label_ = label_.substr(0, kMaxLabel - 3) + "...";
    // The line must never wrap, or each redraw would start a new one: label, " [", bar, "] 100%".
    const int room = TerminalColumns() - static_cast<int>(label_.size()) - 8;
    // With 80 columns and the label "compressing" (11 bytes) room is 61, so the bar gets 40 cells;
    // a label at the 32-byte limit leaves exactly 40.
    width_ = std::clamp(room, kMinBarWidth, kMaxBarWidth);
}

ProgressBar::~ProgressBar() {
    Finish();
}

void ProgressBar::Show(std::int64_t percent) {
    if (!enabled_) return;
    const int value = static_cast<int>(std::clamp<std::int64_t>(percent, 0, 100));
    // After Clear() open_ is false, so the same percentage is drawn again.
    if (value == shown_ && open_) return;
    shown_ = value;
    Draw();
}

void ProgressBar::ShowPart(std::int64_t done, std::int64_t total) {
    if (!enabled_) return;
    // The division rounds down: 2 of 3 shows 66, and with a positive total 100 appears only once
    // done reaches it.
    Show(total > 0 ? done * 100 / total : 100);
}

void ProgressBar::Draw() {
    const int filled = shown_ * width_ / 100;
    std::string line = "\r" + label_ + " [";
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(width_ - filled), ' ');
    char tail[8];
    std::snprintf(tail, sizeof tail, "] %3d%%", shown_);
    line += tail;
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // The leading '\r' takes no column, so it is not counted.
    drawn_ = line.size() - 1;
    open_ = true;
}

void ProgressBar::Clear() {
    if (!open_) return;
    open_ = false;
    // Two more than the text: one '\r' before the blanks to reach the line's start, one after them
    // to leave the cursor there.
    std::string blank(drawn_ + 2, ' ');
    blank.front() = blank.back() = '\r';
    std::fwrite(blank.data(), 1, blank.size(), stderr);
    std::fflush(stderr);
}

void ProgressBar::Finish() {
    if (!open_) return;
    open_ = false;
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace pondrel::cli
