#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

namespace kestrune {

// A value boxed with its own non-recursive lock. The access function passed to `withLock` must only touch the
// value: no callback, continuation or network call may run while the lock is held.
template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T initial) : value_(std::move(initial)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    template <typename F>
    auto withLock(F&& access) -> std::invoke_result_t<F, T&> {
        std::lock_guard<std::mutex> guard(lock_);
        return std::forward<F>(access)(value_);
    }

    template <typename F>
    auto withLock(F&& access) const -> std::invoke_result_t<F, const T&> {
        std::lock_guard<std::mutex> guard(lock_);
        return std::forward<F>(access)(value_);
    }

    T get() const {
        std::lock_guard<std::mutex> guard(lock_);
        return value_;
    }

    void set(T newValue) {
        std::lock_guard<std::mutex> guard(lock_);
        value_ = std::move(newValue);
    }

    // Replaces the value and returns the old one in one step.
    T exchange(T newValue) {
        std::lock_guard<std::mutex> guard(lock_);
        std::swap(value_, newValue);
        return newValue;
    }

private:
    mutable std::mutex lock_;
    T value_{};
};

}  // namespace kestrune
