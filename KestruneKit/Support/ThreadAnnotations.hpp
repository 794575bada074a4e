#pragma once

#include <chrono>
#include <condition_variable>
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
// Leaves one function out of the analysis: for an unlocked read it cannot see is safe, which the function explains.
#define KESTRUNE_NO_THREAD_SAFETY_ANALYSIS KESTRUNE_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace kestrune {

// std::mutex with the marks the analysis needs (libstdc++'s own carries none). Hold it through MutexLock, which
// the analysis follows (it cannot see into std::unique_lock).
class KESTRUNE_CAPABILITY("mutex") Mutex {
public:
    void lock() KESTRUNE_ACQUIRE() { mutex_.lock(); }
    void unlock() KESTRUNE_RELEASE() { mutex_.unlock(); }
    bool try_lock() KESTRUNE_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class ConditionVariable;
    std::mutex mutex_;
};

// Holds a Mutex for the scope it lives in; it may let go and take the lock again inside that scope.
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
    friend class ConditionVariable;
    Mutex& mutex_;
    bool held_ = true;
};

// std::condition_variable waiting on a MutexLock that holds its lock. It waits on the Mutex's own std::mutex,
// so it costs what std::condition_variable costs (std::condition_variable_any takes a second lock at every
// wait and notification). A predicate that reads guarded members says so: `[&]() KESTRUNE_REQUIRES(lock) {...}`.
class ConditionVariable {
    // Runs `wait` with the held std::mutex in a std::unique_lock that gives it back unreleased however `wait`
    // ends (a throwing predicate included): the MutexLock still holds it and releases it.
    template <typename Wait> static auto adopted(MutexLock& lock, Wait&& wait) {
        std::unique_lock<std::mutex> native(lock.mutex_.mutex_, std::adopt_lock);
        struct GiveBack {
            std::unique_lock<std::mutex>& native;
            ~GiveBack() { native.release(); }
        } giveBack{native};
        return wait(native);
    }

public:
    void notify_one() noexcept { condition_.notify_one(); }
    void notify_all() noexcept { condition_.notify_all(); }

    void wait(MutexLock& lock) {
        adopted(lock, [&](auto& native) { condition_.wait(native); });
    }
    template <typename Predicate> void wait(MutexLock& lock, Predicate ready) {
        adopted(lock, [&](auto& native) { condition_.wait(native, std::move(ready)); });
    }
    template <typename Clock, typename Duration>
    std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
        return adopted(lock, [&](auto& native) { return condition_.wait_until(native, deadline); });
    }
    template <typename Clock, typename Duration, typename Predicate>
    bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) {
        return adopted(lock, [&](auto& native) { return condition_.wait_until(native, deadline, std::move(ready)); });
    }
    template <typename Rep, typename Period, typename Predicate>
    bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate ready) {
        return adopted(lock, [&](auto& native) { return condition_.wait_for(native, timeout, std::move(ready)); });
    }

private:
    std::condition_variable condition_;
};

} // namespace kestrune
