/*
 * Writes a target file through a temporary sibling that takes the target's name only at the end.
 * The constructor creates the temporary and opens a stream on it; reads, writes and seeks pass
 * through to that stream, and its errors are reworded to name the target. Commit() closes the
 * stream, syncs the file and renames it, in that order. Until the rename succeeds, the destructor
 * still deletes the temporary.
 */
#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace pondrel::cli {

namespace {

// Creates a new, empty file beside `path` under a name no other file has; returns its path.
// Returns an empty string (errno set) when the folder does not take a new file.
std::string CreateTemporaryBeside(const std::string& path) {
    const std::filesystem::path target(path);
    const std::string folder = target.parent_path().string();
    // For "out/a.exe" the prefix is "out/.a.exe.pondrelc-". Staying in the target's folder keeps
    // both names on one file system, which rename() needs.
    const std::string prefix = (folder.empty() ? std::string() : folder + "/") + "." +
                               target.filename().string() + ".pondrelc-";
    std::random_device seed;
    std::mt19937_64 pick(static_cast<std::uint64_t>(seed()) << 32 ^ seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(pick()));
        std::string candidate = prefix + suffix;
        int fd;
        // O_EXCL makes the call fail with EEXIST when the name is taken, so no existing file is
        // opened; only that error leads to another name.
        do fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) return {};
    }
    return {};
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    temp_ = CreateTemporaryBeside(path_);
    if (temp_.empty()) Fail(std::string("cannot create: ") + std::strerror(errno));
    try {
        // If this throws, the destructor does not run, because the constructor has not finished,
        // so the handler removes the temporary itself.
        file_.emplace(temp_, FileStream::Mode::OpenWrite);
    } catch (const StreamError& e) {
        ::unlink(temp_.c_str());
        Rethrow(e);
    }
}

OutputFile::~OutputFile() {
    if (committed_) return;
    file_.reset();
    ::unlink(temp_.c_str());
}

void OutputFile::Fail(const std::string& what) const {
    throw StreamError(path_ + ": " + what);
}

void OutputFile::Rethrow(const StreamError& e) const {
    std::string message = e.what();
    // Only a message that begins with the temporary's path is changed; the text after the path
    // stays.
    if (message.compare(0, temp_.size(), temp_) == 0) message.replace(0, temp_.size(), path_);
    throw StreamError(message);
}

std::size_t OutputFile::Read(void* buf, std::size_t n) {
    try {
        return file_->Read(buf, n);
    } catch (const StreamError& e) {
        Rethrow(e);
    }
}

void OutputFile::Write(const void* buf, std::size_t n) {
    try {
        file_->Write(buf, n);
    } catch (const StreamError& e) {
        Rethrow(e);
    }
}

void OutputFile::Seek(std::int64_t pos) {
    try {
        file_->Seek(pos);
    } catch (const StreamError& e) {
        Rethrow(e);
    }
}

std::int64_t OutputFile::Position() const {
    return file_->Position();
}

std::int64_t OutputFile::Size() const {
    try {
        return file_->Size();
    } catch (const StreamError& e) {
        Rethrow(e);
    }
}

void OutputFile::Commit() {
    if (committed_) return;
    try {
        file_->Close();
    } catch (const StreamError& e) {
        Rethrow(e);
    }
    // The bytes reach the disk before the name does, so that a crash cannot leave a short target.
    int fd;
    do fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) Fail(std::string("cannot reopen the written file: ") + std::strerror(errno));
    const int synced = ::fsync(fd);
    // close() may overwrite errno, so the error of fsync() is kept first.
    const int sync_errno = errno;
    ::close(fd);
    // A file system that cannot sync (EINVAL) still takes the rename.
    if (synced != 0 && sync_errno != EINVAL)
        Fail(std::string("write failed: ") + std::strerror(sync_errno));
    if (::rename(temp_.c_str(), path_.c_str()) != 0)
        Fail(std::string("cannot replace: ") + std::strerror(errno));
    // The temporary's name is gone now: the flag keeps the destructor from unlinking it and makes
    // a second Commit() return at once.
    committed_ = true;
}

}  // namespace pondrel::cli
