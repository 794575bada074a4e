#pragma once

#include "KestruneKit/Secure/HandshakeTimer.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace kestrune {

// A handshake timer on virtual time: tasks run only when the test advances it, on the test's thread.
class ManualHandshakeTimer final : public HandshakeTimer {
public:
    uint64_t now() override {
        std::lock_guard<std::mutex> guard(lock_);
        return now_;
    }

    Id schedule(std::chrono::nanoseconds delay, Task task) override {
        std::lock_guard<std::mutex> guard(lock_);
        const Id id = nextId_++;
        const uint64_t due = now_ + static_cast<uint64_t>(std::max<int64_t>(delay.count(), 0));
        tasks_.emplace(std::make_pair(due, id), std::move(task));
        index_.emplace(id, due);
        changed_.notify_all();
        return id;
    }

    bool cancel(Id id) override {
        Task dropped;
        std::lock_guard<std::mutex> guard(lock_);
        auto found = index_.find(id);
        if (found == index_.end()) return false;
        auto node = tasks_.extract(std::make_pair(found->second, id));
        dropped = std::move(node.mapped());
        index_.erase(found);
        changed_.notify_all();
        return true;
    }

    // Moves virtual time forward, running each task at its own due time.
    void advance(std::chrono::nanoseconds by) {
        std::unique_lock<std::mutex> guard(lock_);
        const uint64_t target = now_ + static_cast<uint64_t>(by.count());
        while (!tasks_.empty() && tasks_.begin()->first.first <= target) {
            auto node = tasks_.extract(tasks_.begin());
            index_.erase(node.key().second);
            now_ = node.key().first;
            guard.unlock();
            node.mapped()();
            guard.lock();
        }
        now_ = target;
    }

    // The earliest pending due time, counted from now; absent when nothing is pending.
    std::optional<std::chrono::nanoseconds> nextDueIn() {
        std::lock_guard<std::mutex> guard(lock_);
        if (tasks_.empty()) return std::nullopt;
        return std::chrono::nanoseconds(tasks_.begin()->first.first - now_);
    }

    // Blocks until a task is pending: the race has armed its time-out.
    void waitUntilScheduled() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return !tasks_.empty(); });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t now_ = 0;
    Id nextId_ = 1;
    std::map<std::pair<uint64_t, Id>, Task> tasks_;
    std::map<Id, uint64_t> index_;
};

} // namespace kestrune
