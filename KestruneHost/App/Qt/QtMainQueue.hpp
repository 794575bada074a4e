#pragma once

#include "KestruneKit/Support/MainQueue.hpp"
#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <QObject>

#include <atomic>
#include <set>

namespace kestrune {

// The main queue on the Qt event loop of the thread that creates it (the GUI thread). post and postAfter may
// be called from any thread; tasks run on that loop in posting order.
class QtMainQueue final : public MainQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;

    void post(Task task) override;
    TimerId postAfter(std::chrono::nanoseconds delay, Task task) override;
    bool cancel(TimerId id) override;
    bool isCurrent() const override;

private:
    void arm(TimerId id, int milliseconds, Task task);

    QObject* context_; // lives on the GUI thread; deleted with the queue
    std::atomic<TimerId> nextId_{1};
    Mutex lock_;
    std::set<TimerId> pending_ KESTRUNE_GUARDED_BY(lock_);
};

} // namespace kestrune
