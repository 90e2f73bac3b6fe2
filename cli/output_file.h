// output_file.h: a file that appears under its name only once it is complete.
//
// The bytes go to a new temporary file in the target's folder. Commit() closes it and renames it
// over the target; an OutputFile destroyed without Commit() removes the temporary and
// leaves an existing target as it was. Every error is a StreamError that names the target, not the
// temporary. A new target gets the permissions of any new file (0666 less the umask).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "compress/stream.h"

namespace pondrel::cli {

class OutputFile final : public Stream {
  public:
    explicit OutputFile(std::string path);
    ~OutputFile() override;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::size_t Read(void* buf, std::size_t n) override;
    void Write(const void* buf, std::size_t n) override;
    void Seek(std::int64_t pos) override;
    std::int64_t Position() const override;
    std::int64_t Size() const override;
    std::string Name() const override { return path_; }

    const std::string& TemporaryPath() const { return temp_; }
    // Makes the written bytes the target's contents. Throws StreamError when that fails (the
    // target is then untouched).
    void Commit();

  private:
    [[noreturn]] void Fail(const std::string& what) const;
    // Rethrows the StreamError in flight under the target's name.
    [[noreturn]] void Rethrow(const StreamError& e) const;

    std::string path_;
    std::string temp_;
    std::optional<FileStream> file_;
    bool committed_ = false;
};

}  // namespace pondrel::cli
