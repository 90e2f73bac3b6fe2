// running.cpp: the single-instance mark, a lock file on POSIX and a named mutex on Windows.
#include "app/running.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pondrel {

std::string DefaultLockFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
        std::error_code ec;
        if (std::filesystem::is_directory(runtime, ec)) return runtime;
    }
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    std::string folder = ec ? std::string("/tmp") : temp.string();
#ifndef _WIN32
    // The temporary folder is shared by every user: keep the mark in a folder of this user's own,
    // so that another user's copy (or a file planted under the mark's name) does not count.
    folder += "/pondrel-" + std::to_string(::getuid());
    ::mkdir(folder.c_str(), 0700);  // an existing folder is checked below
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return std::string();  // no folder of ours: IsRunning cannot take the mark, the safe answer
#endif
    return folder;
}

TRunning::TRunning() : TRunning(DefaultLockFolder()) {}

TRunning::TRunning(std::string lock_folder) : folder_(std::move(lock_folder)) {}

#ifdef _WIN32

TRunning::~TRunning() {
    if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

bool TRunning::IsRunning(const std::string& name) {
    if (handle_ != nullptr) return false;  // this copy holds the mark already
    // The mark is a plain ASCII name.
    const std::wstring wide(name.begin(), name.end());
    HANDLE existing = ::OpenMutexW(MUTEX_ALL_ACCESS, FALSE, wide.c_str());
    if (existing != nullptr) {
        ::CloseHandle(existing);
        return true;
    }
    HANDLE created = ::CreateMutexW(nullptr, FALSE, wide.c_str());
    if (created == nullptr) return true;
    // Two copies starting at the same instant both get here; the later creation opens the
    // earlier mutex and says so.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(created);
        return true;
    }
    handle_ = created;
    return false;
}

#else

TRunning::~TRunning() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the lock
}

bool TRunning::IsRunning(const std::string& name) {
    if (fd_ >= 0) return false;  // this copy holds the mark already
    // The name becomes one file name in the lock folder and nothing else.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return true;
    if (folder_.empty()) return true;
    std::string path = folder_;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;  // cannot check: the safe answer
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return true;  // held by another copy (or the lock cannot be taken)
    }
    fd_ = fd;
    return false;
}

#endif

}  // namespace pondrel
