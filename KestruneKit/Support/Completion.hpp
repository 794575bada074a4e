#pragma once

#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrune {

namespace detail {
struct Unit {};
template <typename T> using CompletionValue = std::conditional_t<std::is_void_v<T>, Unit, T>;
} // namespace detail

// A one-shot continuation: resumed exactly once, from any thread, with a value or an error. Later resumes
// are ignored (and report false). Waiters block; a registered callback runs on the resuming thread, never
// under the completion's lock. Copies share one state.
template <typename T> class Completion {
public:
    using Value = detail::CompletionValue<T>;
    using Callback = std::function<void(const std::variant<Value, std::exception_ptr>&)>;

    Completion() : state_(std::make_shared<State>()) {}

    template <typename U = T, typename = std::enable_if_t<!std::is_void_v<U>>> bool resume(U value) {
        return settle(Result(std::in_place_index<0>, std::move(value)));
    }
    template <typename U = T, typename = std::enable_if_t<std::is_void_v<U>>> bool resume() {
        return settle(Result(std::in_place_index<0>, detail::Unit{}));
    }
    bool fail(std::exception_ptr error) { return settle(Result(std::in_place_index<1>, std::move(error))); }
    template <typename E> bool failWith(E error) { return fail(std::make_exception_ptr(std::move(error))); }

    bool isResumed() const {
        MutexLock guard(state_->lock);
        return state_->result.has_value();
    }

    // Blocks until resumed; returns the value or rethrows the error.
    T wait() {
        MutexLock guard(state_->lock);
        state_->changed.wait(guard, [&]() KESTRUNE_REQUIRES(state_->lock) { return state_->result.has_value(); });
        return unwrap(*state_->result);
    }

    // For a completion with one waiter: blocks until resumed, then moves the value out instead of copying it
    // (or rethrows the error). Nothing may read the result afterwards; a registered callback has already run.
    T take() {
        MutexLock guard(state_->lock);
        state_->changed.wait(
            guard, [&]() KESTRUNE_REQUIRES(state_->lock) { return state_->result.has_value() && !state_->settling; });
        auto& result = *state_->result;
        if (result.index() == 1) std::rethrow_exception(std::get<1>(result));
        if constexpr (!std::is_void_v<T>) return std::move(std::get<0>(result));
    }

    // Blocks at most `timeout`; absent when still pending.
    template <typename Rep, typename Period> std::optional<Value> waitFor(std::chrono::duration<Rep, Period> timeout) {
        MutexLock guard(state_->lock);
        if (!state_->changed.wait_for(guard, timeout,
                                      [&]() KESTRUNE_REQUIRES(state_->lock) { return state_->result.has_value(); }))
            return std::nullopt;
        if constexpr (std::is_void_v<T>) {
            unwrap(*state_->result);
            return detail::Unit{};
        } else {
            return unwrap(*state_->result);
        }
    }

    // Runs `callback` once with the result: at once (on this thread) if already resumed, else on the
    // resuming thread. One callback per completion.
    void onResult(Callback callback) {
        MutexLock guard(state_->lock);
        if (state_->result) {
            auto result = *state_->result;
            guard.unlock();
            callback(result);
            return;
        }
        state_->callback = std::move(callback);
    }

private:
    using Result = std::variant<Value, std::exception_ptr>;
    struct State {
        Mutex lock;
        ConditionVariable changed;
        std::optional<Result> result KESTRUNE_GUARDED_BY(lock);
        Callback callback KESTRUNE_GUARDED_BY(lock);
        bool settling KESTRUNE_GUARDED_BY(lock) = false; // a callback is reading the result
    };

    static T unwrap(const Result& result) {
        if (result.index() == 1) std::rethrow_exception(std::get<1>(result));
        if constexpr (!std::is_void_v<T>) return std::get<0>(result);
    }

    bool settle(Result result) {
        // A waiter may destroy this completion as soon as it wakes: keep the state alive through the end.
        auto state = state_;
        Callback callback;
        const Result* settled = nullptr;
        {
            MutexLock guard(state->lock);
            if (state->result) return false;
            state->result = std::move(result);
            settled = &*state->result;
            callback = std::move(state->callback);
            state->callback = nullptr;
            state->settling = static_cast<bool>(callback);
        }
        state->changed.notify_all();
        if (callback) {
            // Read outside the lock: the result never changes once set, except by take(), which waits for this.
            callback(*settled);
            MutexLock guard(state->lock);
            state->settling = false;
            state->changed.notify_all();
        }
        return true;
    }

    std::shared_ptr<State> state_;
};

} // namespace kestrune
