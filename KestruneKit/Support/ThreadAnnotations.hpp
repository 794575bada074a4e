#pragma once

#include <mutex>

// Clang's thread-safety analysis (-Wthread-safety): a member marked KESTRUNE_GUARDED_BY(lock) may only be touched
// while `lock` is held, and the compiler checks it. Other compilers ignore the marks.
#if defined(__clang__)
#define KESTRUNE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KESTRUNE_THREAD_ATTRIBUTE(x)
#endif

#define KESTRUNE_CAPABILITY(name) KESTRUNE_THREAD_ATTRIBUTE(capability(name))
#define KESTRUNE_SCOPED_CAPABILITY KESTRUNE_THREAD_ATTRIBUTE(scoped_lockable)
#define KESTRUNE_GUARDED_BY(lock) KESTRUNE_THREAD_ATTRIBUTE(guarded_by(lock))
#define KESTRUNE_PT_GUARDED_BY(lock) KESTRUNE_THREAD_ATTRIBUTE(pt_guarded_by(lock))
#define KESTRUNE_REQUIRES(...) KESTRUNE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define KESTRUNE_EXCLUDES(...) KESTRUNE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define KESTRUNE_ACQUIRE(...) KESTRUNE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define KESTRUNE_RELEASE(...) KESTRUNE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define KESTRUNE_TRY_ACQUIRE(...) KESTRUNE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))

namespace kestrune {

// std::mutex with the marks the analysis needs (libstdc++'s own carries none). Hold it through MutexLock, which
// the analysis follows (it cannot see into std::unique_lock).
class KESTRUNE_CAPABILITY("mutex") Mutex {
public:
    void lock() KESTRUNE_ACQUIRE() { mutex_.lock(); }
    void unlock() KESTRUNE_RELEASE() { mutex_.unlock(); }
    bool try_lock() KESTRUNE_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex for the scope it lives in. It may let go and take the lock again inside that scope, so a
// std::condition_variable_any can wait on it; a predicate that reads guarded members says so with
// `[&]() KESTRUNE_REQUIRES(lock) { ... }`.
class KESTRUNE_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) KESTRUNE_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() KESTRUNE_RELEASE() {
        if (held_) mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() KESTRUNE_ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }
    void unlock() KESTRUNE_RELEASE() {
        held_ = false;
        mutex_.unlock();
    }

private:
    Mutex& mutex_;
    bool held_ = true;
};

}  // namespace kestrune
