#pragma once

#include "KestruneKit/Support/MainQueue.hpp"
#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <map>
#include <thread>

namespace kestrune {

// A MainQueue on virtual time for tests: nothing runs until the test drains it. Tasks may be posted from any
// thread; they run on the thread that calls runUntilIdle/advance, which counts as the "main" thread.
class ManualQueue : public MainQueue {
public:
    ManualQueue();

    void post(Task task) override;
    TimerId postAfter(std::chrono::nanoseconds delay, Task task) override;
    bool cancel(TimerId id) override;
    bool isCurrent() const override;

    std::chrono::nanoseconds now() const;
    // Runs every task that is due now, including those they post; returns how many ran.
    size_t runUntilIdle();
    // Runs at most `limit` tasks that are due now, those they post included; a test whose peers keep posting
    // uses it to look between tasks.
    size_t runDue(size_t limit);
    // Moves virtual time forward step by step, running each timer at its own due time.
    size_t advance(std::chrono::nanoseconds by);
    size_t pendingCount() const;
    // Drops every task still pending and every one posted later, as a queue being shut down does: what they hold
    // is released now, not kept alive by the queue.
    void close();

private:
    bool runOneDue();

    mutable Mutex lock_;
    std::chrono::nanoseconds now_ KESTRUNE_GUARDED_BY(lock_){0};
    // (due, id) keeps posting order among equal due times.
    std::map<std::pair<std::chrono::nanoseconds, TimerId>, Task> tasks_ KESTRUNE_GUARDED_BY(lock_);
    std::map<TimerId, std::chrono::nanoseconds> index_ KESTRUNE_GUARDED_BY(lock_);
    TimerId nextId_ KESTRUNE_GUARDED_BY(lock_) = 1;
    std::thread::id mainThread_ KESTRUNE_GUARDED_BY(lock_);
    bool closed_ KESTRUNE_GUARDED_BY(lock_) = false;
};

} // namespace kestrune
