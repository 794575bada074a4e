#include "KestruneKit/Support/SerialQueue.hpp"

#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <stdexcept>
#include <thread>

namespace kestrune {

namespace {

// One thread waits until another raises it. Raised under the lock, so the waiter cannot return and destroy it
// while the notification is still running.
class Signal {
public:
    void raise() {
        MutexLock guard(lock_);
        raised_ = true;
        changed_.notify_all();
    }
    void wait() {
        MutexLock guard(lock_);
        changed_.wait(guard, [&]() KESTRUNE_REQUIRES(lock_) { return raised_; });
    }

private:
    Mutex lock_;
    ConditionVariable changed_;
    bool raised_ KESTRUNE_GUARDED_BY(lock_) = false;
};

} // namespace

struct SerialQueue::State {
    using Clock = std::chrono::steady_clock;

    std::string label;
    Mutex lock;
    ConditionVariable wake;
    std::deque<Task> ready KESTRUNE_GUARDED_BY(lock);
    // Keyed by (due time, id) so equal due times keep submission order.
    std::map<std::pair<Clock::time_point, TimerId>, Task> delayed KESTRUNE_GUARDED_BY(lock);
    std::map<TimerId, Clock::time_point> delayedIndex KESTRUNE_GUARDED_BY(lock);
    TimerId nextId KESTRUNE_GUARDED_BY(lock) = 1;
    bool stopping KESTRUNE_GUARDED_BY(lock) = false;
    std::thread::id threadId;

    // A task that throws must not end the process (an exception leaving a thread terminates it), nor stop the
    // queue: its failure is reported on standard error and the queue goes on with the next task.
    void runCatching(const Task& task) noexcept {
        try {
            task();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "SerialQueue \"%s\": a task threw and was dropped: %s\n", label.c_str(), error.what());
        } catch (...) {
            std::fprintf(stderr, "SerialQueue \"%s\": a task threw a non-standard exception and was dropped\n",
                         label.c_str());
        }
    }

    void run() {
        MutexLock guard(lock);
        for (;;) {
            auto now = Clock::now();
            while (!delayed.empty() && delayed.begin()->first.first <= now) {
                auto node = delayed.extract(delayed.begin());
                delayedIndex.erase(node.key().second);
                ready.push_back(std::move(node.mapped()));
            }
            if (!ready.empty()) {
                Task task = std::move(ready.front());
                ready.pop_front();
                guard.unlock();
                runCatching(task);
                task = nullptr; // release captures outside the lock
                guard.lock();
                continue;
            }
            if (stopping) return;
            if (delayed.empty()) {
                wake.wait(guard);
            } else {
                // A copy: cancel() may free the node while we wait.
                const auto due = delayed.begin()->first.first;
                wake.wait_until(guard, due);
            }
        }
    }
};

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    std::thread thread([state = state_] { state->run(); });
    state_->threadId = thread.get_id();
    thread.detach();
}

SerialQueue::~SerialQueue() {
    // Delayed tasks die outside the lock; the caller's thread (not the queue's) destroys them unless we are on it.
    std::map<std::pair<State::Clock::time_point, TimerId>, Task> droppedDelayed;
    auto done = std::make_shared<Signal>();
    bool onOwnThread = isCurrent();
    {
        MutexLock guard(state_->lock);
        state_->stopping = true;
        droppedDelayed.swap(state_->delayed);
        state_->delayedIndex.clear();
        // Queued together with the stop flag, so it runs after every task already submitted.
        if (!onOwnThread) {
            state_->ready.push_back([done] { done->raise(); });
        }
    }
    state_->wake.notify_all();
    droppedDelayed.clear();
    if (onOwnThread) return; // never wait for ourselves: the thread ends after this task and frees the state
    done->wait();
}

const std::string& SerialQueue::label() const {
    return state_->label;
}

void SerialQueue::async(Task task) {
    auto state = state_; // the task may release the last owner of this queue before we notify
    {
        MutexLock guard(state->lock);
        state->ready.push_back(std::move(task));
    }
    state->wake.notify_all();
}

SerialQueue::TimerId SerialQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
    if (delay.count() < 0) delay = std::chrono::nanoseconds(0);
    // A delay beyond the clock's range means never (until cancelled), not an overflow into the past.
    const auto now = State::Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(State::Clock::time_point::max() - now);
    const auto due = delay >= room ? State::Clock::time_point::max()
                                   : now + std::chrono::duration_cast<State::Clock::duration>(delay);
    TimerId id;
    auto state = state_;
    {
        MutexLock guard(state->lock);
        id = state->nextId++;
        if (state->stopping) return id;
        state->delayed.emplace(std::make_pair(due, id), std::move(task));
        state->delayedIndex.emplace(id, due);
    }
    state->wake.notify_all();
    return id;
}

SerialQueue::TimerId SerialQueue::asyncAfter(double seconds, Task task) {
    double ns = seconds > 0 ? seconds * 1e9 : 0; // NaN and negatives run at once
    if (ns > 9.0e18) ns = 9.0e18;
    return asyncAfter(std::chrono::nanoseconds(static_cast<int64_t>(ns)), std::move(task));
}

bool SerialQueue::cancel(TimerId id) {
    Task dropped;
    {
        MutexLock guard(state_->lock);
        auto it = state_->delayedIndex.find(id);
        if (it == state_->delayedIndex.end()) return false;
        auto node = state_->delayed.extract(std::make_pair(it->second, id));
        dropped = std::move(node.mapped());
        state_->delayedIndex.erase(it);
    }
    return true; // `dropped` dies here, outside the lock
}

void SerialQueue::sync(const Task& task) {
    if (isCurrent()) throw std::logic_error("SerialQueue::sync called on its own queue \"" + state_->label + "\"");
    Signal finished;
    std::exception_ptr failure; // written before the signal is raised, read after it
    async([&] {
        try {
            task();
        } catch (...) {
            failure = std::current_exception(); // handed back to the waiting caller
        }
        finished.raise();
    });
    finished.wait();
    if (failure) std::rethrow_exception(failure);
}

bool SerialQueue::isCurrent() const {
    return std::this_thread::get_id() == state_->threadId;
}

} // namespace kestrune
