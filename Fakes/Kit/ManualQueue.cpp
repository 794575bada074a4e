/*
 * Runs tasks by a virtual clock that only advance moves. tasks_ is sorted by due time and then id,
 * while index_ gives the due time for an id; both must change together under lock_. Draining goes
 * through runOneDue, which takes one task out and runs it with the lock released, so the task may
 * post or cancel.
 */
#include "Fakes/Kit/ManualQueue.hpp"

namespace kestrune {

ManualQueue::ManualQueue() : mainThread_(std::this_thread::get_id()) {}

void ManualQueue::post(Task task) {
    postAfter(std::chrono::nanoseconds(0), std::move(task));
}

MainQueue::TimerId ManualQueue::postAfter(std::chrono::nanoseconds delay, Task task) {
    if (delay.count() < 0) delay = std::chrono::nanoseconds(0);
    Task dropped; // dies outside the lock
    MutexLock guard(lock_);
    TimerId id = nextId_++;
    // After close the task is discarded but an id still comes back; cancelling that id returns
    // false.
    if (closed_) {
        dropped = std::move(task);
        return id;
    }
    auto due = now_ + delay;
    tasks_.emplace(std::make_pair(due, id), std::move(task));
    index_.emplace(id, due);
    return id;
}

bool ManualQueue::cancel(TimerId id) {
    // Declared before the guard, so what the task holds is released after unlocking and may itself
    // call the queue.
    Task dropped;
    MutexLock guard(lock_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    auto node = tasks_.extract(std::make_pair(it->second, id));
    index_.erase(it);
    dropped = std::move(node.mapped());
    return true;
}

bool ManualQueue::isCurrent() const {
    MutexLock guard(lock_);
    return std::this_thread::get_id() == mainThread_;
}

std::chrono::nanoseconds ManualQueue::now() const {
    MutexLock guard(lock_);
    return now_;
}

bool ManualQueue::runOneDue() {
    Task task;
    {
        MutexLock guard(lock_);
        // Set even when nothing is due, so isCurrent follows the latest thread that tried to
        // drain.
        mainThread_ = std::this_thread::get_id();
        if (tasks_.empty() || tasks_.begin()->first.first > now_) return false;
        auto node = tasks_.extract(tasks_.begin());
        index_.erase(node.key().second);
        task = std::move(node.mapped());
    }
    task();
    return true;
}

size_t ManualQueue::runUntilIdle() {
    size_t count = 0;
    while (runOneDue())
        ++count;
    return count;
}

size_t ManualQueue::runDue(size_t limit) {
    size_t count = 0;
    while (count < limit && runOneDue())
        ++count;
    return count;
}

// Starting at 0 with timers at 10 and 30, advance(20) runs the first with now() at 10. If that one
// posts another with a delay of 5, it runs at 15. The clock then stops at 20 and the timer at 30
// stays pending.
size_t ManualQueue::advance(std::chrono::nanoseconds by) {
    std::chrono::nanoseconds target;
    {
        MutexLock guard(lock_);
        target = now_ + by;
    }
    size_t count = runUntilIdle();
    for (;;) {
        {
            MutexLock guard(lock_);
            if (tasks_.empty() || tasks_.begin()->first.first > target) {
                now_ = target;
                break;
            }
            now_ = std::max(now_, tasks_.begin()->first.first);
        }
        count += runUntilIdle();
    }
    return count + runUntilIdle();
}

size_t ManualQueue::pendingCount() const {
    MutexLock guard(lock_);
    return tasks_.size();
}

void ManualQueue::close() {
    decltype(tasks_) dropped;
    MutexLock guard(lock_);
    closed_ = true;
    dropped.swap(tasks_);
    index_.clear();
}

} // namespace kestrune
