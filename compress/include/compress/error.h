// error.h: the one error type of every module. The stream layer, the decoder and the compression
// component raise it here; the builder, the installer and the front ends raise it too (through
// the subclasses StreamError, EBadBlock, ESourceTooLarge, ESetupFile, ERefusedPath, ERefused).
//
// Contract: a front end tells errors apart by Kind(), never by the text of the message or by the
// subclass, and maps each kind to its exit status in one table. The message (what()) is complete
// as it stands, one line for stderr or a message box, and the parts it was made of are kept apart:
// File() the file it names (empty when it names none of its own, or keeps it inside its text),
// Fault() what is wrong, Offset() where (in the file, or in the block for EBadBlock; -1 when the
// fault has no place). ContractFault is no Error: a caller broke a function's contract, a fault of
// the program and not of its input; front ends report it as any other exception.
//
// Neither derives from std::runtime_error or std::logic_error: those keep their text in the C++
// library's older string, which a static Windows program (the installer stub) would take whole.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace pondrel {

enum class ErrorKind {
    Damaged,      // the bytes do not hold: a setup file or block cut short, corrupt or malformed
    Refused,      // what is asked for is refused: a name that leads out of its folder, a link or
                  // a file on the way, a question answered no
    InputOutput,  // a file cannot be opened, read, written, created or renamed
    TooLarge,  // beyond what a format can record (a source of 2 GiB or more), or a caller's limit
    NoSetupData,  // no setup data at the end of a file: an installer alone, or no setup file at all
};

class Error : public std::exception {
  public:
    static constexpr std::int64_t kNoOffset = -1;

    // The message "file: fault" (the fault alone when there is no file), and " at offset N" after
    // it when the offset is not kNoOffset.
    Error(ErrorKind kind, std::string file, std::string fault, std::int64_t offset = kNoOffset)
        : Error(kind, file, fault, offset, Compose(file, fault, offset)) {}
    // A message of another form, made by the caller from the same parts.
    Error(ErrorKind kind, std::string file, std::string fault, std::int64_t offset,
          const std::string& message)
        : message_(message),
          kind_(kind),
          file_(std::move(file)),
          fault_(std::move(fault)),
          offset_(offset) {}

    const char* what() const noexcept override { return message_.c_str(); }
    ErrorKind Kind() const { return kind_; }
    const std::string& File() const { return file_; }
    const std::string& Fault() const { return fault_; }
    std::int64_t Offset() const { return offset_; }

  private:
    static std::string Compose(const std::string& file, const std::string& fault,
                               std::int64_t offset) {
        std::string message = file.empty() ? fault : file + ": " + fault;
        if (offset != kNoOffset) message += " at offset " + std::to_string(offset);
        return message;
    }

    std::string message_;
    ErrorKind kind_;
    std::string file_;
    std::string fault_;
    std::int64_t offset_;
};

// what() is the literal text it was made with.
class ContractFault : public std::exception {
  public:
    explicit ContractFault(const char* text) : text_(text) {}
    const char* what() const noexcept override { return text_; }

  private:
    const char* text_;
};

}  // namespace pondrel
