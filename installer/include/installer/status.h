// status.h: the exit statuses of both installer stubs (the Linux one and the Windows one), the
// one table from an error's kind to a status, and the refusal error they raise.
#pragma once

#include <string>
#include <utility>

#include "compress/error.h"

namespace pondrel::installer {

// Exit statuses of the stub.
enum Status : int {
    kInstalled = 0,
    kRefused = 1,  // the question declined, no terminal to ask on, a name refused
    kUsage = 2,    // bad command line
    kDamaged = 3,  // a damaged, truncated or unreadable setup file (or no setup data at all)
    kFailed = 4,   // failed while writing
};

// The exit status of each kind of error (compress/error.h).
inline Status StatusOf(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Damaged:
        case ErrorKind::NoSetupData:
            return kDamaged;
        case ErrorKind::Refused:
            return kRefused;
        case ErrorKind::InputOutput:
        case ErrorKind::TooLarge:
            break;
    }
    return kFailed;
}

// A refusal of what the setup asks for (a name, a folder, the question): kind Refused, exit status
// kRefused. The message is "file: fault", or the fault alone.
class ERefused : public Error {
  public:
    explicit ERefused(std::string fault) : Error(ErrorKind::Refused, {}, std::move(fault)) {}
    ERefused(std::string file, std::string fault)
        : Error(ErrorKind::Refused, std::move(file), std::move(fault)) {}
};

}  // namespace pondrel::installer
