// The table of marks behind interrupt.h.
//
// Design: marks live in a table of up to kChunks chunks of kChunkSlots slots, each slot an atomic
// pointer to a heap copy of the path in the system's own characters, prefixed with 'f' (a file)
// or 'd' (a folder). Marks are
// appended at the end and a released slot is set to null; the end moves back over released slots
// at its tail, so a run that makes and commits one file at a time keeps using the first slots,
// and a run that holds many temporaries at once (an install) grows the table to that many.
// Because every folder is marked before anything inside it, walking the table from its end to
// its start removes a folder's contents before the folder itself.
//
// Ordinary code appends and trims under a spin lock (held for a few instructions; a lock with a
// constant initialiser on every system); the handler takes no lock. It reads the end and
// the chunk pointers (published with release stores after they are filled in) and takes each path
// with an atomic exchange, so a slot is either released by its owner (who then frees the copy) or
// taken by the handler (which never frees: the process is ending), never both. Chunks are never
// freed, so the handler never reads freed memory.
//
// A file made on a worker (CreateMarkedFile) is marked before it is made, under the prefix 'n',
// which the handler passes over: a name whose exclusive open fails belongs to another file, and
// that one must stay. The open and the change of 'n' to 'f' are one step for the handler: the
// thread counts itself in `creating` for the step and then looks at `ending`; the handler sets
// `ending` and then waits for `creating` to fall to zero (both sequentially consistent), so that
// either the step sees `ending` and makes nothing, or the handler sees the step and waits for
// its end, when the file exists and is marked 'f'. The handler's thread is never in a step (a
// step holds the signals back on its own thread), and a step takes no lock and allocates
// nothing, so the thread the handler interrupted cannot be holding up what it waits for.

#include "builder/interrupt.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <optional>

#include "compress/file_path.h"
#else
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <thread>
#endif

namespace pondrel {

namespace {

constexpr std::size_t kChunkSlots = 4096;
constexpr std::size_t kChunks = 4096;  // 16 million marks at once at most

#ifdef _WIN32
using Char = wchar_t;
using NativeString = std::wstring;
#else
using Char = char;
using NativeString = std::string;
#endif
using Slot = std::atomic<Char*>;
static_assert(Slot::is_always_lock_free, "the signal handler needs lock-free pointers");
static_assert(std::atomic<std::size_t>::is_always_lock_free, "and a lock-free end");

class SpinLock {
  public:
    void lock() {
        while (held_.test_and_set(std::memory_order_acquire)) Pause();
    }
    void unlock() { held_.clear(std::memory_order_release); }

  private:
    // On Windows the system's yield: the C++ library's goes through a POSIX thread layer.
#ifdef _WIN32
    static void Pause() {
        ::SwitchToThread();
    }
#else
    static void Pause() {
        std::this_thread::yield();
    }
#endif

    std::atomic_flag held_;  // clear
};

struct Marks {
    std::atomic<Slot*> chunks[kChunks] = {};
    std::atomic<std::size_t> end{0};
    SpinLock lock;                         // for appending and trimming; the handler never takes it
    std::atomic<std::size_t> creating{0};  // threads in a step of CreateMarkedFile
    std::atomic<bool> ending{false};       // a handler has begun: no step begins
};

// The process-wide table (see interrupt.h for why it exists); constant-initialised, so that it
// is ready before main() and any handler can run.
constinit Marks marks;

Slot& SlotAt(std::size_t index) {
    return marks.chunks[index / kChunkSlots].load(std::memory_order_acquire)[index % kChunkSlots];
}

bool IsSeparator(Char c) {
#ifdef _WIN32
    return c == L'\\' || c == L'/';
#else
    return c == '/';
#endif
}

// Takes every marked path, the newest first, and passes it to `remove`. Async-signal-safe.
template <typename Remove>
void TakeAll(Remove remove) {
    for (std::size_t i = marks.end.load(std::memory_order_acquire); i-- > 0;) {
        Slot* chunk = marks.chunks[i / kChunkSlots].load(std::memory_order_acquire);
        if (chunk == nullptr) continue;
        Char* text = chunk[i % kChunkSlots].exchange(nullptr, std::memory_order_acq_rel);
        if (text == nullptr || text[0] == 'n') continue;  // 'n': not made, or not ours
        if (text[0] == 'f') {
            remove(false, text + 1);
            continue;
        }
        // "d", the number of levels in decimal, ':', the deepest folder's path.
        std::size_t levels = 0;
        Char* path = text + 1;
        while (*path >= '0' && *path <= '9')
            levels = levels * 10 + static_cast<std::size_t>(*path++ - '0');
        ++path;  // the ':'
        for (std::size_t level = 0; level < levels; ++level) {
            remove(true, path);
            Char* last = nullptr;
            for (Char* c = path; *c != 0; ++c)
                if (IsSeparator(*c)) last = c;
            if (last == nullptr) break;
            *last = 0;  // the folder above
        }
    }
}

#ifdef _WIN32

BOOL WINAPI OnConsoleEvent(DWORD event) {
    TakeAll([](bool folder, const wchar_t* path) {
        if (folder)
            ::RemoveDirectoryW(path);
        else
            ::DeleteFileW(path);
    });
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    ::ExitProcess(128 + (interrupt ? 2 : 1));  // as SIGINT, or as SIGHUP
    return TRUE;
}

#else

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

sigset_t SignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kSignals) sigaddset(&set, sig);
    return set;
}

void OnSignal(int sig) {
    const int saved = errno;
    marks.ending.store(true, std::memory_order_seq_cst);
    while (marks.creating.load(std::memory_order_seq_cst) != 0) {
    }
    TakeAll([](bool folder, const char* path) {
        if (folder)
            ::rmdir(path);
        else
            ::unlink(path);
    });
    // The signal is blocked while its handler runs: raised again with the default action, it
    // ends the process as soon as the handler returns.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    ::raise(sig);
    errno = saved;
}

#endif

}  // namespace

void RemoveMarkedOnInterrupt() {
#ifdef _WIN32
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    for (const int sig : kSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = OnSignal;
        action.sa_mask = SignalSet();  // one handler at a time
        action.sa_flags = SA_RESTART;
        ::sigaction(sig, &action, nullptr);
    }
#endif
}

InterruptMark::InterruptMark(const std::string& path, Kind kind, std::size_t levels) {
#ifdef _WIN32
    const std::optional<std::wstring> wide = WidePath(path);
    if (!wide) return;  // names no file: nothing to remove
    const NativeString& native = *wide;
#else
    const NativeString& native = path;
#endif
    NativeString head(1, kind == Kind::Folder ? 'd' : kind == Kind::NewFile ? 'n' : 'f');
    if (kind == Kind::Folder) {
        for (const char digit : std::to_string(levels)) head.push_back(static_cast<Char>(digit));
        head.push_back(':');
    }
    std::unique_ptr<Char[]> text(new Char[head.size() + native.size() + 1]);
    std::memcpy(text.get(), head.data(), head.size() * sizeof(Char));
    std::memcpy(text.get() + head.size(), native.c_str(), (native.size() + 1) * sizeof(Char));
    const std::lock_guard<SpinLock> hold(marks.lock);
    const std::size_t index = marks.end.load(std::memory_order_relaxed);
    if (index >= kChunks * kChunkSlots) return;
    std::atomic<Slot*>& chunk = marks.chunks[index / kChunkSlots];
    if (chunk.load(std::memory_order_relaxed) == nullptr)
        chunk.store(new Slot[kChunkSlots](), std::memory_order_release);
    SlotAt(index).store(text.release(), std::memory_order_release);
    marks.end.store(index + 1, std::memory_order_release);
    slot_ = index;
}

InterruptMark& InterruptMark::operator=(InterruptMark&& other) noexcept {
    if (this != &other) {
        Release();
        slot_ = other.slot_;
        other.slot_ = kNone;
    }
    return *this;
}

void InterruptMark::Release() {
    if (slot_ == kNone) return;
    delete[] SlotAt(slot_).exchange(nullptr, std::memory_order_acq_rel);
    slot_ = kNone;
    const std::lock_guard<SpinLock> hold(marks.lock);
    std::size_t end = marks.end.load(std::memory_order_relaxed);
    while (end > 0 && SlotAt(end - 1).load(std::memory_order_relaxed) == nullptr) --end;
    marks.end.store(end, std::memory_order_release);
}

#ifdef _WIN32

DeferInterrupts::DeferInterrupts() = default;
DeferInterrupts::~DeferInterrupts() = default;

#else

int CreateMarkedFile(InterruptMark& mark, const char* path, int flags, int mode) {
    int fd = -1;
    if (!mark.Marked()) {  // the table is full: the file is made unmarked
        do fd = ::open(path, flags, mode);
        while (fd < 0 && errno == EINTR);
        return fd;
    }
    Char* const text = SlotAt(mark.slot_).load(std::memory_order_relaxed);
    const sigset_t set = SignalSet();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &set, &previous);  // no handler on this thread during the step
    marks.creating.fetch_add(1, std::memory_order_seq_cst);
    if (marks.ending.load(std::memory_order_seq_cst)) {
        marks.creating.fetch_sub(1, std::memory_order_seq_cst);
        for (;;) ::pause();  // the handler, on another thread, ends the process
    }
    do fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    const int error = errno;
    if (fd >= 0) text[0] = 'f';
    marks.creating.fetch_sub(1, std::memory_order_seq_cst);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return fd;
}

DeferInterrupts::DeferInterrupts() {
    const sigset_t set = SignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

DeferInterrupts::~DeferInterrupts() {
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

#endif

}  // namespace pondrel
