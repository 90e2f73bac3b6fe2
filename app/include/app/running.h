// running.h: the single-instance mark.
//
// TRunning::IsRunning(name) tells whether another copy of the program holds the mark `name`; when
// none does, this object takes the mark and holds it until it is destroyed (for the program, its
// whole life). On POSIX the mark is an exclusive, non-blocking lock (flock) on the file
// "<name>.lock" in the lock folder: the user's runtime folder (XDG_RUNTIME_DIR) or else the
// folder "pondrel-<uid>" (mode 0700, made on first use) in the temporary folder; when that name is
// taken by anything but a folder of this user's, the lock folder is "" and IsRunning answers
// "running". The kernel drops the lock when the process ends, so a crashed copy never
// blocks the next start. On Windows it is a named mutex; a creation that reports an already
// existing mutex counts as a running copy. When the mark can be neither checked nor taken, the
// answer is "running" (the safe side: a second copy could corrupt the first one's files).
#pragma once

#include <string>

namespace pondrel {

class TRunning {
  public:
    TRunning();                                  // the default lock folder
    explicit TRunning(std::string lock_folder);  // a given lock folder (tests)
    ~TRunning();
    TRunning(const TRunning&) = delete;
    TRunning& operator=(const TRunning&) = delete;

    bool IsRunning(const std::string& name);

  private:
    std::string folder_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// The folder that TRunning() uses.
std::string DefaultLockFolder();

}  // namespace pondrel
