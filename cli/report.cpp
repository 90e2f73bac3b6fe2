/*
 * Runs a subcommand's body and turns a std::exception that escapes it into one line on stderr and
 * an exit status, which for an Error depends on its kind.
 */
#include "report.h"

#include <cstdio>
#include <new>

#include "builder/listing.h"

namespace pondrel::cli {

ExitStatus StatusOf(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Damaged:
        case ErrorKind::Refused:
        case ErrorKind::TooLarge:
        case ErrorKind::NoSetupData:
            return kExitRefused;
        case ErrorKind::InputOutput:
            break;
    }
    return kExitFile;
}

void PrintFailure(const std::string& message) {
    std::string line = "pondrelc: " + message;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    // The one sanitiser: names from a setup file reach many of these lines.
    line = PrintableText(line) + '\n';
    // Buffered log lines on stdout go out first, so that the failure appears after them where both
    // streams share a terminal.
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

int RunReported(const std::string& input, const std::function<void()>& body) {
    try {
        body();
        return kExitDone;
    } catch (const Error& e) {
        PrintFailure(e.what());
        return StatusOf(e.Kind());
    } catch (const std::bad_alloc&) {
        // std::bad_alloc is itself a std::exception, so its handler must stand before the general
        // one.
        PrintFailure(input + ": out of memory");
        return kExitFile;
    } catch (const std::exception& e) {
        PrintFailure(input + ": " + e.what());
        return kExitFile;
    }
}

}  // namespace pondrel::cli
