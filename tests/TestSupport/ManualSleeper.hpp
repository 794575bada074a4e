/*
 * Blocks the caller of the returned function until fire() or a stop request, whatever duration it
 * was given. The flags are never reset, so later sleeps on a fired object return at once.
 */
#pragma once

#include "KestruneKit/Secure/SecureSession.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kestrune {

// A time-out sleeper that fires only when the test says so.
class ManualSleeper {
public:
    SecureSession::Sleep sleep() {
        // Captures `this`, so the sleeper must outlive every copy of the function.
        return [this](std::chrono::nanoseconds, std::stop_token cancel) {
            std::unique_lock<std::mutex> guard(lock_);
            sleeping_ = true;
            changed_.notify_all();
            // True once fired, even if a stop was requested too; false means stopped without
            // firing.
            bool fired = changed_.wait(guard, cancel, [&] { return fired_; });
            if (!fired) cancelled_ = true;
            return fired;
        };
    }

    void fire() {
        std::lock_guard<std::mutex> guard(lock_);
        fired_ = true;
        changed_.notify_all();
    }

    void waitUntilSleeping() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return sleeping_; });
    }

    bool wasCancelled() {
        std::lock_guard<std::mutex> guard(lock_);
        return cancelled_;
    }

private:
    std::mutex lock_;
    std::condition_variable_any changed_;
    bool sleeping_ = false, fired_ = false, cancelled_ = false;
};

} // namespace kestrune
