/*
 * Runs tasks on the event loop of the thread that owns context_, by queuing calls to that object.
 * A delayed task's id stays in pending_ until its timer or cancel erases it, and whichever comes
 * first decides whether it runs.
 */
#include "KestruneHost/App/Qt/QtMainQueue.hpp"

#include "KestruneKit/Support/QueueAssert.hpp"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <limits>

namespace kestrune {

QtMainQueue::QtMainQueue() : context_(new QObject) {}

QtMainQueue::~QtMainQueue() {
    delete context_; // drops every task still queued on it
}

void QtMainQueue::post(Task task) {
    QMetaObject::invokeMethod(
        context_, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

MainQueue::TimerId QtMainQueue::postAfter(std::chrono::nanoseconds delay, Task task) {
    TimerId id = nextId_++;
    {
        MutexLock guard(lock_);
        // Entered before the timer is armed, so cancel works even while the call to arm is still
        // queued.
        pending_.insert(id);
    }
    // Rounded up, so a timer never fires before its due time.
    auto milliseconds = (std::max<int64_t>(delay.count(), 0) + 999'999) / 1'000'000;
    int ms = static_cast<int>(std::min<int64_t>(milliseconds, std::numeric_limits<int>::max()));
    if (isCurrent())
        arm(id, ms, std::move(task));
    else
        QMetaObject::invokeMethod(
            context_, [this, id, ms, task = std::move(task)]() mutable { arm(id, ms, std::move(task)); },
            Qt::QueuedConnection);
    return id;
}

void QtMainQueue::arm(TimerId id, int milliseconds, Task task) {
    KESTRUNE_ASSERT_ON(*this);
    QTimer::singleShot(milliseconds, Qt::PreciseTimer, context_, [this, id, task = std::move(task)] {
        {
            // The lock covers only the erase; the task runs without it and may itself call
            // postAfter or cancel.
            MutexLock guard(lock_);
            if (pending_.erase(id) == 0) return; // cancelled
        }
        task();
    });
}

bool QtMainQueue::cancel(TimerId id) {
    MutexLock guard(lock_);
    return pending_.erase(id) > 0;
}

bool QtMainQueue::isCurrent() const {
    return QThread::currentThread() == context_->thread();
}

} // namespace kestrune
