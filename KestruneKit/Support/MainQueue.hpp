#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kestrune {

// The application's main thread as a queue: the Qt event loop in the app, a ManualQueue in tests.
class MainQueue {
public:
    using Task = std::function<void()>;
    using TimerId = uint64_t;

    virtual ~MainQueue() = default;
    virtual void post(Task task) = 0;
    virtual TimerId postAfter(std::chrono::nanoseconds delay, Task task) = 0;
    // False when the timer already fired or was cancelled.
    virtual bool cancel(TimerId id) = 0;
    virtual bool isCurrent() const = 0;
};

} // namespace kestrune
