// The few POSIX thread calls that the C++ runtime makes in the stub, over the system's own.
//
// This compiler's C++ library and its thread-local storage (the exception globals of each
// thread) are built over a POSIX thread layer, which a static program takes whole: 26 KB of a
// stub whose own threads are the system's (builder/ordered_work.cpp). What the runtime calls is
// small: the lock of the exception memory pool and of the emulated thread-locals, the lock and
// condition of function-local statics, a once, and thread-local keys. Defined here, in the stub
// alone, these are the definitions the linker finds first, and the layer is not linked at all
// (a call the runtime makes beyond them would take the layer's member with it and fail the link
// on the names defined twice, so nothing falls back unseen).
//
// Design: a mutex and a condition are a pointer-sized word each (the layer's types), used in
// place as an SRW lock and a condition variable. Their static initialisers (-1, -2, -3 for the
// normal, checking and recursive kinds) are turned into the system's zero on first use; no state
// of an SRW lock or a condition variable is one of them (they would be wait-block addresses in
// the top page). The runtime's recursive mutex (the statics' lock) is never taken twice by one
// thread: it is held only while a static's state is tested and set, never while it is built. A
// once is a word going 0 (not run) -> 1 (running) -> 2 (done). Keys are fiber-local slots, whose
// callback runs the key's destructor when a thread ends, as POSIX does.

#include <pthread.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

// The word in place, its static initialiser replaced by the system's zero.
template <class Native>
Native* InPlace(std::intptr_t* word) {
    static_assert(sizeof(Native) == sizeof(std::intptr_t));
    std::atomic_ref<std::intptr_t> value(*word);
    std::intptr_t seen = value.load(std::memory_order_acquire);
    while (seen < 0 && seen >= -3 &&
           !value.compare_exchange_weak(seen, 0, std::memory_order_acq_rel)) {
    }
    return reinterpret_cast<Native*>(word);
}

}  // namespace

extern "C" {

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t*) {
    *mutex = 0;
    return 0;
}

int pthread_mutex_destroy(pthread_mutex_t*) {
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
    ::AcquireSRWLockExclusive(InPlace<SRWLOCK>(mutex));
    return 0;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
    ::ReleaseSRWLockExclusive(InPlace<SRWLOCK>(mutex));
    return 0;
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    ::SleepConditionVariableSRW(InPlace<CONDITION_VARIABLE>(cond), InPlace<SRWLOCK>(mutex),
                                INFINITE, 0);
    return 0;
}

int pthread_cond_broadcast(pthread_cond_t* cond) {
    ::WakeAllConditionVariable(InPlace<CONDITION_VARIABLE>(cond));
    return 0;
}

int pthread_once(pthread_once_t* once, void (*run)(void)) {
    std::atomic_ref<pthread_once_t> state(*once);
    pthread_once_t expected = 0;
    if (state.load(std::memory_order_acquire) != 2 &&
        state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        run();
        state.store(2, std::memory_order_release);
    }
    while (state.load(std::memory_order_acquire) != 2) ::SwitchToThread();
    return 0;
}

int pthread_key_create(pthread_key_t* key, void (*destroy)(void*)) {
    // A fiber-local callback is a function of one pointer, called as this one is on x86-64.
    const DWORD slot = ::FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(destroy));
    if (slot == FLS_OUT_OF_INDEXES) return EAGAIN;
    *key = slot;
    return 0;
}

// The thread's last error stays as it was, as with the layer's call (a failed system call's
// error may be read after an exception's globals were looked up).
void* pthread_getspecific(pthread_key_t key) {
    const DWORD error = ::GetLastError();
    void* value = ::FlsGetValue(key);
    ::SetLastError(error);
    return value;
}

int pthread_setspecific(pthread_key_t key, const void* value) {
    return ::FlsSetValue(key, const_cast<void*>(value)) ? 0 : ENOMEM;
}

}  // extern "C"
