// interrupt.h: what a run removes when a signal ends it.
//
// A run marks every temporary file and every folder it creates (InterruptMark) for as long as
// they are its own. When SIGINT, SIGTERM, SIGHUP or SIGPIPE arrives (on Windows: Ctrl-C,
// Ctrl-Break or the console closing), the handler that RemoveMarkedOnInterrupt installs unlinks
// every marked file and removes every marked folder that is empty, the newest first, then ends
// the process as the signal would have ended it (the shell sees 128 + the signal).
//
// Why this one piece of process-wide state: a signal handler receives nothing but the signal's
// number, so what it must remove can only be found through state that the whole process shares.
// It is kept to the minimum a handler may touch: a table of atomic pointers to path strings,
// filled and emptied under a spin lock by ordinary code, and read by the handler without a lock,
// so that the handler does nothing but atomic exchanges, unlink()/rmdir() and re-raising the
// signal (all async-signal-safe). It is the only process-wide state that changes while Pondrel
// runs (the writer's identity in temporary.h is read once and then constant).
//
// On Windows the console handler runs on a thread of its own; it deletes what it can (a file that
// another thread still holds open cannot be deleted there; the next run that writes the same
// target removes it, see temporary.h) and exits with 128 + SIGINT (Ctrl-C, Ctrl-Break) or
// 128 + SIGHUP (the console closing, log off, shut down).
#pragma once

#include <cstddef>
#include <string>

#ifndef _WIN32
#include <signal.h>
#endif

namespace pondrel {

// Installs the handler described above for the signals a run can be stopped by; a signal that
// the process was started with ignored (nohup, a background job of a script) stays ignored. Call
// once from main(); marks made before it count too.
void RemoveMarkedOnInterrupt();

// A file or folder of the run's own that goes when a signal ends the run. Destroying or
// releasing the mark only forgets the path; it removes nothing. A mark that cannot be recorded
// (the table holds millions already) is empty, and the run works on without it.
class InterruptMark {
  public:
    // NewFile: a file that CreateMarkedFile() is to make. It stands for no file, and goes with
    // none, until that has made it; then it is a File.
    enum class Kind { File, Folder, NewFile };

    InterruptMark() = default;
    // Keeps the path (UTF-8, compress/file_path.h) in the system's own form (UTF-16 on Windows),
    // so that the handler needs no conversion. Throws std::bad_alloc when it cannot be copied. A
    // Folder mark with `levels` > 1 stands for the folder and the levels - 1 folders above it (a
    // chain one run made): the handler removes them from the deepest up, and the mark costs the
    // deepest path alone.
    InterruptMark(const std::string& path, Kind kind, std::size_t levels = 1);
    ~InterruptMark() { Release(); }
    InterruptMark(InterruptMark&& other) noexcept : slot_(other.slot_) { other.slot_ = kNone; }
    InterruptMark& operator=(InterruptMark&& other) noexcept;
    InterruptMark(const InterruptMark&) = delete;
    InterruptMark& operator=(const InterruptMark&) = delete;

    void Release();
    bool Marked() const { return slot_ != kNone; }

  private:
#ifndef _WIN32
    friend int CreateMarkedFile(InterruptMark& mark, const char* path, int flags, int mode);
#endif
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t slot_ = kNone;
};

#ifndef _WIN32
// Makes the file of a NewFile mark (open(2) with `flags`, which must hold O_CREAT | O_EXCL, and
// `mode`) and turns the mark into a File mark in one step, on any thread: the handler, which
// runs on another thread than the one making the file, waits for every such step in progress
// before it removes anything, and no step begins once it has started (the thread waits for the
// end of the process). So a file made here is removed by a signal, and a name that another file
// held when this failed (EEXIST) never is. Returns the descriptor, or -1 with errno. The step
// takes no lock and allocates nothing, so that whatever the handler's thread was doing when the
// signal came cannot hold it up.
int CreateMarkedFile(InterruptMark& mark, const char* path, int flags, int mode);
#endif

// Holds back the signals above on this thread while it lives, so that a file or folder is
// created and marked as one step: a signal cannot fall between the two and leave it behind.
// Nothing on Windows, where the handler does not interrupt the thread that creates.
class DeferInterrupts {
  public:
    DeferInterrupts();
    ~DeferInterrupts();
    DeferInterrupts(const DeferInterrupts&) = delete;
    DeferInterrupts& operator=(const DeferInterrupts&) = delete;

  private:
#ifndef _WIN32
    sigset_t previous_;
#endif
};

}  // namespace pondrel
