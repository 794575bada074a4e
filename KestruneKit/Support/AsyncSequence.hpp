#pragma once

#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace kestrune {

// An unbounded stream of values from a producer to one consumer. The producer yields and finishes; the
// consumer blocks in next() and may terminate early, which runs the producer's onTermination once (on the
// terminating thread, outside the lock). Copies share one state.
template <typename T> class AsyncSequence {
public:
    AsyncSequence() : state_(std::make_shared<State>()) {}

    // Producer side. Returns false once the sequence has ended (finished or terminated).
    bool yield(T value) {
        {
            MutexLock guard(state_->lock);
            if (state_->ended) return false;
            state_->values.push_back(std::move(value));
        }
        state_->changed.notify_all();
        return true;
    }
    void finish() { end(); }
    // NOLINTNEXTLINE(performance-unnecessary-value-param): it is moved below; the check misses that in a template
    void setOnTermination(std::function<void()> handler) {
        MutexLock guard(state_->lock);
        if (state_->ended) {
            guard.unlock();
            if (handler) handler();
            return;
        }
        state_->onTermination = std::move(handler);
    }

    // Consumer side: the next value, or absent once the sequence ended and every value was taken.
    std::optional<T> next() {
        MutexLock guard(state_->lock);
        state_->changed.wait(
            guard, [&]() KESTRUNE_REQUIRES(state_->lock) { return !state_->values.empty() || state_->ended; });
        return takeLocked();
    }
    template <typename Rep, typename Period> std::optional<T> nextFor(std::chrono::duration<Rep, Period> timeout) {
        MutexLock guard(state_->lock);
        state_->changed.wait_for(
            guard, timeout, [&]() KESTRUNE_REQUIRES(state_->lock) { return !state_->values.empty() || state_->ended; });
        return takeLocked();
    }
    // The consumer stops iterating; values not yet taken are dropped.
    void terminate() {
        {
            MutexLock guard(state_->lock);
            state_->values.clear();
        }
        end();
    }
    bool isEnded() const {
        MutexLock guard(state_->lock);
        return state_->ended;
    }

private:
    struct State {
        mutable Mutex lock;
        ConditionVariable changed;
        std::deque<T> values KESTRUNE_GUARDED_BY(lock);
        bool ended KESTRUNE_GUARDED_BY(lock) = false;
        std::function<void()> onTermination KESTRUNE_GUARDED_BY(lock);
    };

    std::optional<T> takeLocked() KESTRUNE_REQUIRES(state_->lock) {
        if (state_->values.empty()) return std::nullopt;
        T value = std::move(state_->values.front());
        state_->values.pop_front();
        return value;
    }

    void end() {
        std::function<void()> handler;
        {
            MutexLock guard(state_->lock);
            if (state_->ended) return;
            state_->ended = true;
            handler = std::move(state_->onTermination);
            state_->onTermination = nullptr;
        }
        state_->changed.notify_all();
        if (handler) handler();
    }

    std::shared_ptr<State> state_;
};

} // namespace kestrune
