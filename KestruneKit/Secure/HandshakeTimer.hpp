#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrune {

// Runs the handshakes' time-outs. Every handshake of the process shares one timer thread, so a pending
// handshake costs a map entry, not a sleeping thread.
class HandshakeTimer {
public:
    using Task = std::function<void()>;
    using Id = uint64_t;

    virtual ~HandshakeTimer() = default;

    // Nanoseconds on the timer's own clock; only differences matter.
    virtual uint64_t now() = 0;
    // Runs `task` once `delay` has passed on that clock, on the timer's thread, never under a lock of the timer.
    virtual Id schedule(std::chrono::nanoseconds delay, Task task) = 0;
    // False when the task already ran, is running or was cancelled.
    virtual bool cancel(Id id) = 0;

    // The process's timer, on the boot clock (which keeps counting while the machine is suspended), started at
    // first use. Throws SecureSessionError::resourcesUnavailable when its thread cannot start; a later call
    // tries again.
    static std::shared_ptr<HandshakeTimer> shared();
};

} // namespace kestrune
