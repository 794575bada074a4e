#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "KestruneKit/Support/MainQueue.hpp"

namespace kestrune {

// One thread running tasks one at a time in submission order; delayed tasks run once due. A task that throws
// is dropped with a line on standard error and the queue goes on; a delay too long for the clock never comes due.
// The destructor drains the tasks already submitted (not the delayed ones still pending) and joins the
// thread, except when it runs on that very thread, where it lets the thread finish on its own. It is also a
// MainQueue, so that code confined to a queue can be driven on a ManualQueue's virtual time in tests.
class SerialQueue final : public MainQueue {
public:
    using Task = std::function<void()>;
    using TimerId = uint64_t;

    explicit SerialQueue(std::string label);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;

    void async(Task task);
    TimerId asyncAfter(std::chrono::nanoseconds delay, Task task);
    TimerId asyncAfter(double seconds, Task task);
    // Cancels a delayed task that has not started; false when it already ran, started or was cancelled.
    bool cancel(TimerId id) override;

    void post(Task task) override { async(std::move(task)); }
    TimerId postAfter(std::chrono::nanoseconds delay, Task task) override { return asyncAfter(delay, std::move(task)); }

    // Runs the task on the queue and waits for it. Calling it from the queue's own thread would deadlock, so
    // that throws std::logic_error instead. An exception thrown by the task is rethrown here.
    void sync(const Task& task);

    template <typename F> auto syncResult(F&& f) -> decltype(f()) {
        using R = decltype(f());
        if constexpr (std::is_void_v<R>) {
            sync(Task(std::forward<F>(f)));
        } else {
            std::optional<R> result;
            sync([&] { result.emplace(f()); });
            return std::move(*result);
        }
    }

    bool isCurrent() const override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace kestrune
