// report.h: exit statuses of pondrelc and the one-line report of a failed subcommand.
#pragma once

#include <functional>
#include <string>

#include "compress/error.h"

namespace pondrel::cli {

enum ExitStatus : int {
    kExitDone = 0,
    kExitRefused = 1,  // the input is refused or damaged
    kExitUsage = 2,    // bad command line
    kExitFile = 3,     // failed while reading or writing a file
};

// The exit status of each kind of error (compress/error.h).
ExitStatus StatusOf(ErrorKind kind);

// Prints "pondrelc: " + message on stderr as exactly one line (line breaks inside the message
// become spaces, other control bytes '?').
void PrintFailure(const std::string& message);

// Runs one subcommand. Whatever it throws becomes one line on stderr and the exit status of its
// kind. An Error's message names its file itself; anything else is reported under `input`.
int RunReported(const std::string& input, const std::function<void()>& body);

}  // namespace pondrel::cli
