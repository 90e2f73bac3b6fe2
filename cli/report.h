// report.h: exit statuses of pondrelc and the one-line report of a failed subcommand.
#pragma once

#include <functional>
#include <string>

namespace pondrel::cli {

enum ExitStatus : int {
    kExitDone = 0,
    kExitRefused = 1,  // the input is refused or damaged
    kExitUsage = 2,    // bad command line
    kExitFile = 3,     // failed while reading or writing a file
};

// Prints "pondrelc: " + message on stderr as exactly one line (line breaks inside the message
// become spaces).
void PrintFailure(const std::string& message);

// Runs one subcommand. Whatever it throws becomes one line on stderr and the matching exit status;
// faults that carry no file name of their own are reported under `input`.
int RunReported(const std::string& input, const std::function<void()>& body);

}  // namespace pondrel::cli
