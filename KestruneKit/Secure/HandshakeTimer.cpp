/*
 * Implements the shared handshake timer on one serial queue. Each scheduled task is an entry in a
 * map guarded by a lock, with an absolute boot clock deadline; the queue wakes the entry's check,
 * which either waits again or takes the task out and runs it. The map decides who wins between a
 * cancel and a firing, since whichever removes the entry first owns the task.
 */
#include "KestruneKit/Secure/HandshakeTimer.hpp"

#include "KestruneKit/Secure/SecureSessionError.hpp"
#include "KestruneKit/Support/SerialQueue.hpp"
#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <system_error>

namespace kestrune {

namespace {

uint64_t bootClockNow() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

// The queue waits on the monotonic clock, which stops during suspend; waking at least once a second to compare
// with the boot clock keeps a suspended machine's time-out at most a second late.
class QueueTimer final : public HandshakeTimer, public std::enable_shared_from_this<QueueTimer> {
public:
    static constexpr uint64_t maxWait = 1'000'000'000;

    uint64_t now() override { return bootClockNow(); }

    Id schedule(std::chrono::nanoseconds delay, Task task) override {
        const uint64_t start = bootClockNow();
        const uint64_t length = delay.count() > 0 ? static_cast<uint64_t>(delay.count()) : 0;
        // Saturates instead of wrapping: a length above UINT64_MAX - start gives the deadline
        // UINT64_MAX. A negative delay already counts as 0.
        const uint64_t deadline = start + std::min(length, UINT64_MAX - start);
        MutexLock guard(lock_);
        const Id id = nextId_++;
        pending_[id] = Entry{deadline, std::move(task), 0};
        // Armed under the same lock that stored the entry, so even a zero delay's check waits for
        // the lock and then finds a complete entry.
        arm(id, std::min(length, maxWait));
        return id;
    }

    bool cancel(Id id) override {
        Task dropped; // dies outside the lock
        MutexLock guard(lock_);
        auto found = pending_.find(id);
        if (found == pending_.end()) return false;
        queue_.cancel(found->second.queueId);
        dropped = std::move(found->second.task);
        // With the entry gone, a check that still comes to run finds nothing and returns.
        pending_.erase(found);
        return true;
    }

private:
    struct Entry {
        uint64_t deadline = 0;
        Task task;
        SerialQueue::TimerId queueId = 0;
    };

    // Waits one slice of at most maxWait. A delay of 2.5 s is slept as 1 s, 1 s and 0.5 s, with
    // the boot clock compared after each slice.
    void arm(Id id, uint64_t wait) KESTRUNE_REQUIRES(lock_) {
        // A weak pointer, so that a waiting callback does not keep the timer alive.
        std::weak_ptr<QueueTimer> weak = weak_from_this();
        pending_[id].queueId = queue_.asyncAfter(std::chrono::nanoseconds(wait), [weak, id] {
            if (auto self = weak.lock()) self->check(id);
        });
    }

    void check(Id id) {
        Task task;
        {
            MutexLock guard(lock_);
            auto found = pending_.find(id);
            if (found == pending_.end()) return;
            const uint64_t now = bootClockNow();
            if (now < found->second.deadline) {
                arm(id, std::min(found->second.deadline - now, maxWait));
                return;
            }
            // Taken out and erased before it runs: a cancel from now on returns false, and the
            // task itself may call schedule or cancel because the lock is released first.
            task = std::move(found->second.task);
            pending_.erase(found);
        }
        task();
    }

    SerialQueue queue_{"KestruneKit.handshake-timer"};
    Mutex lock_;
    std::map<Id, Entry> pending_ KESTRUNE_GUARDED_BY(lock_);
    Id nextId_ KESTRUNE_GUARDED_BY(lock_) = 1;
};

} // namespace

std::shared_ptr<HandshakeTimer> HandshakeTimer::shared() {
    static Mutex lock;
    static std::shared_ptr<HandshakeTimer> timer;
    MutexLock guard(lock);
    if (!timer) {
        try {
            timer = std::make_shared<QueueTimer>();
        } catch (const std::system_error&) {
            throw SecureSessionError::resourcesUnavailable(); // no thread could start; the next handshake retries
        }
    }
    return timer;
}

} // namespace kestrune
