#pragma once

#include <type_traits>
#include <utility>

#include "KestruneKit/Support/ThreadAnnotations.hpp"

namespace kestrune {

// A value boxed with its own non-recursive lock. The access function passed to `withLock` must only touch the
// value: no callback, continuation or network call may run while the lock is held.
template <typename T> class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T initial) : value_(std::move(initial)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    template <typename F> auto withLock(F&& access) -> std::invoke_result_t<F, T&> {
        MutexLock guard(lock_);
        return std::forward<F>(access)(value_);
    }

    template <typename F> auto withLock(F&& access) const -> std::invoke_result_t<F, const T&> {
        MutexLock guard(lock_);
        return std::forward<F>(access)(value_);
    }

    T get() const {
        MutexLock guard(lock_);
        return value_;
    }

    void set(T newValue) {
        MutexLock guard(lock_);
        value_ = std::move(newValue);
    }

    // Replaces the value and returns the old one in one step.
    T exchange(T newValue) {
        MutexLock guard(lock_);
        std::swap(value_, newValue);
        return newValue;
    }

private:
    mutable Mutex lock_;
    T value_ KESTRUNE_GUARDED_BY(lock_){};
};

} // namespace kestrune
