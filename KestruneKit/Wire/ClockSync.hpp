#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace kestrune {

// The client's estimate of the host clock from ping-pong exchanges: keeps the last `window` samples and trusts
// the one with the shortest round trip. A plain value for one owner.
class ClockSync {
public:
    struct Sample {
        int64_t offset = 0;     // host time minus client time at the exchange's midpoint, nanoseconds
        uint64_t roundTrip = 0; // nanoseconds on the client's clock
        friend bool operator==(const Sample&, const Sample&) = default;
    };

    // A negative window keeps nothing, like 0.
    explicit ClockSync(int64_t window) : window_(window) {}

    // One pong: when the ping left (client clock), the host's time in the pong, when the pong arrived (client
    // clock). An exchange that ends before it started is ignored.
    void add(uint64_t sent, uint64_t hostTime, uint64_t received);

    // The oldest of the samples with the smallest round trip.
    std::optional<Sample> best() const;
    bool isSynced() const { return !samples_.empty(); }
    // A client time on the host's time base (modulo 2^64).
    std::optional<uint64_t> hostTime(uint64_t fromClient) const;

    const std::deque<Sample>& samples() const { return samples_; }
    int64_t window() const { return window_; }

private:
    std::deque<Sample> samples_;
    int64_t window_;
};

} // namespace kestrune
