/*
 * Reads the system's monotonic clock unless a replacement source is installed for the process. The
 * atomic flag keeps the usual path free of the lock, which guards the source itself.
 */
#include "KestruneKit/Support/MonotonicClock.hpp"

#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <cmath>
#include <ctime>

namespace kestrune {

namespace {
Mutex sourceLock;
std::shared_ptr<const MonotonicClock::Source> sourceOverride KESTRUNE_GUARDED_BY(sourceLock); // null: the system clock
std::atomic<bool> overridden{false};

uint64_t systemNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}
} // namespace

uint64_t MonotonicClock::now() {
    if (!overridden.load(std::memory_order_acquire)) return systemNow();
    std::shared_ptr<const Source> source;
    {
        MutexLock guard(sourceLock);
        // Copied under the lock and called outside it, so a reset meanwhile cannot destroy a
        // running source. If the reset came first, the pointer is null and the system clock
        // answers.
        source = sourceOverride;
    }
    return source ? (*source)() : systemNow();
}

uint64_t MonotonicClock::nanoseconds(double fromSeconds) {
    if (!(fromSeconds > 0)) return 0; // negative, zero and NaN
    double ns = fromSeconds * 1e9;
    // 2^64 is exactly representable; anything at or above it does not fit.
    if (ns >= 18446744073709551616.0) return UINT64_MAX;
    // Fractions of a nanosecond are cut off: 1.5 seconds gives 1500000000.
    return static_cast<uint64_t>(ns);
}

void MonotonicClock::setSourceForTesting(Source source) {
    MutexLock guard(sourceLock);
    sourceOverride = std::make_shared<const Source>(std::move(source));
    overridden.store(true, std::memory_order_release);
}

void MonotonicClock::resetSourceForTesting() {
    MutexLock guard(sourceLock);
    sourceOverride.reset();
    overridden.store(false, std::memory_order_release);
}

ManualClock::ManualClock(uint64_t start) : now_(std::make_shared<std::atomic<uint64_t>>(start)) {
    // The source shares ownership of the counter, so a call still running after the ManualClock is
    // gone reads live memory.
    MonotonicClock::setSourceForTesting([now = now_] { return now->load(); });
}

ManualClock::~ManualClock() {
    MonotonicClock::resetSourceForTesting();
}

} // namespace kestrune
