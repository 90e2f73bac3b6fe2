/*
 * Byte streams over an open file and over a memory buffer, with failures thrown as StreamError.
 * The helpers at the top give Windows and POSIX the same names and flags, so FileStream has one
 * body for both. A FileStream owns its descriptor: a negative fd_ means closed, and Read, Write,
 * Seek and Size then throw. System errors travel through errno to Fail, so nothing may disturb
 * errno in between.
 */
#include "compress/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <optional>

#include "compress/file_path.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pondrel {

namespace {

#ifdef _WIN32
// The name is UTF-8: it is opened by its UTF-16 form, whatever the ANSI code page is.
int OpenFile(const std::string& path, int flags, int perm) {
    const std::optional<std::wstring> name = WidePath(path);
    if (!name) {
        errno = EILSEQ;
        return -1;
    }
    // Without _O_BINARY the C runtime would translate line ends and change the bytes.
    return ::_wopen(name->c_str(), flags | _O_BINARY | _O_NOINHERIT, perm);
}
long long SeekFile(int fd, long long pos, int whence) {
    return ::_lseeki64(fd, pos, whence);
}
int ReadFile(int fd, void* buf, std::size_t n) {
    // _read takes an unsigned count but returns an int, so one call is capped at 1 GiB; the loop
    // in FileStream::Read fetches the rest.
    return ::_read(fd, buf, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
}
int WriteFile(int fd, const void* buf, std::size_t n) {
    return ::_write(fd, buf, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
}
int CloseFile(int fd) {
    return ::_close(fd);
}
constexpr int kReadOnly = _O_RDONLY;
constexpr int kReadWrite = _O_RDWR;
constexpr int kCreate = _O_CREAT | _O_TRUNC;
constexpr int kCreateNew = _O_CREAT | _O_EXCL;
constexpr int kFilePerm = _S_IREAD | _S_IWRITE;
constexpr int kExecPerm = _S_IREAD | _S_IWRITE;
#else
int OpenFile(const std::string& path, int flags, int perm) {
    if (path.find('\0') != std::string::npos) {  // the system would read the name up to the NUL
        errno = EINVAL;
        return -1;
    }
    int fd;
    // A signal can interrupt the call before it has done anything, so EINTR means try again, not
    // failure.
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
    while (fd < 0 && errno == EINTR);
    return fd;
}
off_t SeekFile(int fd, off_t pos, int whence) {
    return ::lseek(fd, pos, whence);
}
ssize_t ReadFile(int fd, void* buf, std::size_t n) {
    ssize_t r;
    do r = ::read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}
ssize_t WriteFile(int fd, const void* buf, std::size_t n) {
    ssize_t r;
    do r = ::write(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}
int CloseFile(int fd) {
    // Not retried on EINTR: Linux has already released the descriptor by then, and a second close
    // could hit one just opened by another thread.
    return ::close(fd);
}
constexpr int kReadOnly = O_RDONLY;
constexpr int kReadWrite = O_RDWR;
constexpr int kCreate = O_CREAT | O_TRUNC;
constexpr int kCreateNew = O_CREAT | O_EXCL;
// The process umask takes bits away from this: 0666 under umask 022 creates the file as 0644.
constexpr int kFilePerm = 0666;
constexpr int kExecPerm = 0777;
#endif

}  // namespace

// Stream::Read may return less than asked, so only a return of 0 counts as the end. A result below
// n means the stream ran out.
std::size_t ReadFully(Stream& stream, void* buf, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(buf);
    std::size_t got = 0;
    while (got < n) {
        const std::size_t r = stream.Read(out + got, n - got);
        if (r == 0) break;
        got += r;
    }
    return got;
}

FileStream::FileStream(const std::string& path, Mode mode) : path_(path) {
    switch (mode) {
        case Mode::OpenRead:
            fd_ = OpenFile(path, kReadOnly, 0);
            break;
        case Mode::OpenWrite:
            // Without a create flag a missing file is an error, and without truncation the
            // existing contents stay.
            fd_ = OpenFile(path, kReadWrite, 0);
            break;
        case Mode::Create:
            fd_ = OpenFile(path, kReadWrite | kCreate, kFilePerm);
            break;
        case Mode::CreateExec:
            fd_ = OpenFile(path, kReadWrite | kCreate, kExecPerm);
            break;
        case Mode::CreateNew:
            fd_ = OpenFile(path, kReadWrite | kCreateNew, kFilePerm);
            break;
        case Mode::CreateNewExec:
            fd_ = OpenFile(path, kReadWrite | kCreateNew, kExecPerm);
            break;
    }
    if (fd_ < 0)
        Fail(mode == Mode::OpenRead || mode == Mode::OpenWrite ? "cannot open" : "cannot create");
#ifndef _WIN32
    // Only an existing file can be a folder; a new one (CreateNew) is never looked at.
    struct stat st;
    if (mode != Mode::CreateNew && mode != Mode::CreateNewExec && ::fstat(fd_, &st) == 0 &&
        S_ISDIR(st.st_mode)) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        // errno is set afterwards because closing may change it.
        CloseFile(fd_);
        fd_ = -1;
        errno = EISDIR;
        Fail("cannot open");
    }
#endif
}

FileStream::~FileStream() {
    // A failed close goes unreported here; a caller who needs to know calls Close first.
    if (fd_ >= 0) CloseFile(fd_);
}

void FileStream::Close() {
    if (fd_ < 0) return;
    int fd = fd_;
    // Cleared before closing, so that if Fail throws, the destructor does not close the same
    // descriptor again.
    fd_ = -1;
    if (CloseFile(fd) != 0) Fail("cannot close");
}

FileStream::FileStream(const std::string& path, int fd) : fd_(fd) {
    try {
        // Copied in the body, not in the initializer list, so that a failed allocation still
        // reaches the handler that closes the descriptor handed over.
        path_ = path;
    } catch (...) {
        CloseFile(fd_);
        throw;
    }
}

void FileStream::Fail(const char* what) const {
    const std::string reason = std::strerror(errno);  // before anything else can change errno
    throw StreamError(path_, std::string(what) + ": " + reason);
}

std::size_t FileStream::Read(void* buf, std::size_t n) {
    if (fd_ < 0) throw StreamError(path_, "read after close");
    auto* p = static_cast<char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        auto r = ReadFile(fd_, p + done, n - done);
        if (r < 0) Fail("read failed");
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    pos_ += static_cast<std::int64_t>(done);
    return done;
}

void FileStream::Write(const void* buf, std::size_t n) {
    if (fd_ < 0) throw StreamError(path_, "write after close");
    auto* p = static_cast<const char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        auto r = WriteFile(fd_, p + done, n - done);
        if (r < 0) Fail("write failed");
        // A write that makes no progress sets no errno and would loop forever, so it is reported
        // as a full disk.
        if (r == 0) {
            errno = ENOSPC;
            Fail("write failed");
        }
        done += static_cast<std::size_t>(r);
    }
    pos_ += static_cast<std::int64_t>(done);
}

void FileStream::Seek(std::int64_t pos) {
    if (fd_ < 0) throw StreamError(path_, "seek after close");
    if (pos < 0) throw StreamError(path_, "seek to a negative position");
    // A file may be positioned past its end, which MemoryStream::Seek refuses.
    if (SeekFile(fd_, pos, SEEK_SET) < 0) Fail("seek failed");
    pos_ = pos;
}

std::int64_t FileStream::Size() const {
    if (fd_ < 0) throw StreamError(path_, "size after close");
#ifdef _WIN32
    struct _stat64 st;
    if (::_fstat64(fd_, &st) != 0) Fail("cannot read size");
#else
    struct stat st;
    if (::fstat(fd_, &st) != 0) Fail("cannot read size");
#endif
    return static_cast<std::int64_t>(st.st_size);
}

std::size_t MemoryStream::Read(void* buf, std::size_t n) {
    if (pos_ >= data_.size()) return 0;
    // With 10 bytes held and pos_ at 7, a request for 5 gives 3, and the next call gives 0.
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
}

void MemoryStream::Write(const void* buf, std::size_t n) {
    if (n == 0) return;
    // Overwrites in place and grows only for what passes the end: 5 bytes written at 8 of 10 make
    // the size 13.
    if (pos_ + n > data_.size()) data_.resize(pos_ + n);
    std::memcpy(data_.data() + pos_, buf, n);
    pos_ += n;
}

void MemoryStream::Seek(std::int64_t pos) {
    // The end itself is allowed, for appending; going beyond it is not, so a write never leaves a
    // gap. Comparing in 64 bits comes before the narrowing to size_t.
    if (pos < 0 || static_cast<std::uint64_t>(pos) > data_.size())
        throw StreamError("memory stream", "seek to " + std::to_string(pos) + " outside 0.." +
                                               std::to_string(data_.size()));
    pos_ = static_cast<std::size_t>(pos);
}

}  // namespace pondrel
