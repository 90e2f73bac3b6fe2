// process.h: helpers of the end-to-end tests: temporary folders (tests/support/temp_dir.h),
// whole-file reads and writes, file trees and lines, and running a program with captured output, in
// a given working folder, or with a pseudo-terminal on stdin or stderr.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace pondrel::e2e {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder below the temporary folder, removed with everything in it on destruction.
using test::TempDir;

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);

// The bytes of a text.
Bytes B(std::string_view text);

// The lines of a text, each ended by '\n' (a last line without one is dropped).
std::vector<std::string> SplitLines(const std::string& text);

// Every file below `root`, as a path relative to it ('/' between parts), sorted; folders that hold
// nothing are listed with a '/' at the end, links with "@". Empty when `root` does not exist.
std::vector<std::string> Tree(const std::filesystem::path& root);

struct RunResult {
    int status = -1;  // the exit status, or 128 + the signal that ended the program (on Windows
                      // 128 + the low bits of the exception code of a crash)
    std::string out;
    std::string err;
};

// Runs `program` with `args`, stdin from /dev/null, stdout and stderr captured.
RunResult Run(const std::string& program, const std::vector<std::string>& args);

// As Run, but stderr is a pseudo-terminal whose output is returned in `err`; stdout is discarded.
RunResult RunWithTerminalStderr(const std::string& program, const std::vector<std::string>& args);

// As Run, with `folder` as the program's working folder (`program` must be an absolute path).
RunResult RunIn(const std::string& folder, const std::string& program,
                const std::vector<std::string>& args);

// As RunIn, but stdin is a pseudo-terminal on which `typed` has been typed, followed by the end of
// input (Ctrl-D), so that a program that reads on past `typed` sees the end instead of waiting.
// stdout and stderr are captured as by Run.
RunResult RunWithTerminalStdin(const std::string& folder, const std::string& program,
                               const std::vector<std::string>& args, const std::string& typed);

}  // namespace pondrel::e2e
