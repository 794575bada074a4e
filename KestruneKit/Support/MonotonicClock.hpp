#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrune {

// The one clock for protocol and session times: nanoseconds of CLOCK_MONOTONIC, replaceable in tests.
struct MonotonicClock {
    using Source = std::function<uint64_t()>;

    static uint64_t now();

    // Negative and NaN give 0; values beyond 64 bits saturate.
    static uint64_t nanoseconds(double fromSeconds);

    // Replaces the source for the whole process until reset; tests only.
    static void setSourceForTesting(Source source);
    static void resetSourceForTesting();
};

// A hand-driven clock for tests; installs itself as the clock source while it lives.
class ManualClock {
public:
    explicit ManualClock(uint64_t start = 1'000'000'000);
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    uint64_t now() const { return now_->load(); }
    void set(uint64_t nanoseconds) { now_->store(nanoseconds); }
    void advance(uint64_t nanoseconds) { now_->fetch_add(nanoseconds); }
    void advanceSeconds(double seconds) { advance(MonotonicClock::nanoseconds(seconds)); }

private:
    std::shared_ptr<std::atomic<uint64_t>> now_;
};

} // namespace kestrune
