// stream.h: the byte streams that the compressor, the builder and the installer read and write.
//
// Contract:
//  - Read(buf, n) reads up to n bytes at the current position and returns how many it read; 0 means
//    the end of the stream (or nothing could be read). It never reads past the end.
//  - Write(buf, n) writes all n bytes at the current position or throws StreamError; a write past
//    the end grows the stream.
//  - Seek(pos) moves to an absolute position (0 .. Size(); a file stream may also seek beyond).
//  - Position() and Size() are 64-bit.
// A FileStream owns its file descriptor and closes it when destroyed. Every error is a StreamError
// (kind InputOutput, compress/error.h) whose message names the file and the fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "compress/error.h"

namespace pondrel {

// A stream that cannot be opened, read, written or moved in: kind InputOutput.
class StreamError : public Error {
  public:
    // "file: fault".
    StreamError(std::string file, std::string fault)
        : Error(ErrorKind::InputOutput, std::move(file), std::move(fault)) {}
    // A message that names its stream itself.
    explicit StreamError(const std::string& message)
        : Error(ErrorKind::InputOutput, {}, message, kNoOffset, message) {}
};

class Stream {
  public:
    virtual ~Stream() = default;
    virtual std::size_t Read(void* buf, std::size_t n) = 0;
    virtual void Write(const void* buf, std::size_t n) = 0;
    virtual void Seek(std::int64_t pos) = 0;
    virtual std::int64_t Position() const = 0;
    virtual std::int64_t Size() const = 0;
    // What error messages call this stream: a file's path, or a short description.
    virtual std::string Name() const { return "stream"; }
};

// Reads until n bytes are in or the stream ends; returns the number read (below n only at the end).
std::size_t ReadFully(Stream& stream, void* buf, std::size_t n);

class FileStream final : public Stream {
  public:
    enum class Mode {
        OpenRead,    // an existing file, read only; other openers may read and write it
        OpenWrite,   // an existing file, read and write, not truncated
        Create,      // create or truncate, read and write (new files get 0666 less the umask)
        CreateExec,  // as Create, but new files get 0777 less the umask (a program)
        CreateNew,   // create a file that must not exist yet (no link is followed), read and write
        CreateNewExec  // as CreateNew, but with 0777 less the umask (a program)
    };

    FileStream(const std::string& path, Mode mode);
    // Takes over `fd`, a file descriptor open for reading and writing at its start, as the file at
    // `path`; it is closed should this throw.
    FileStream(const std::string& path, int fd);
    ~FileStream() override;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    std::size_t Read(void* buf, std::size_t n) override;
    void Write(const void* buf, std::size_t n) override;
    void Seek(std::int64_t pos) override;
    std::int64_t Position() const override { return pos_; }
    std::int64_t Size() const override;
    std::string Name() const override { return path_; }

    const std::string& Path() const { return path_; }
    // Flushes to the file and closes it; throws on a failed close. The destructor closes silently.
    void Close();

  private:
    [[noreturn]] void Fail(const char* what) const;

    std::string path_;
    int fd_ = -1;
    std::int64_t pos_ = 0;
};

class MemoryStream final : public Stream {
  public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<std::uint8_t> bytes) : data_(std::move(bytes)) {}

    std::size_t Read(void* buf, std::size_t n) override;
    void Write(const void* buf, std::size_t n) override;
    void Seek(std::int64_t pos) override;
    std::int64_t Position() const override { return pos_; }
    std::int64_t Size() const override { return static_cast<std::int64_t>(data_.size()); }
    std::string Name() const override { return "memory stream"; }

    const std::vector<std::uint8_t>& Bytes() const { return data_; }
    std::vector<std::uint8_t>& Bytes() { return data_; }

  private:
    std::vector<std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace pondrel
