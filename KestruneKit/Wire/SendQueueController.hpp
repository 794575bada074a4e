#pragma once

#include <cstdint>
#include <optional>

namespace kestrune {

// Keeps the connection's backlog short: per captured frame it says whether to send, skip or discard the queued
// video, and steps the target bitrate down under congestion and back up once the queue has stayed short. A plain
// value; it never reads a clock, the caller passes MonotonicClock readings in.
class SendQueueController {
public:
    // Named at every use (designated initialisers); the controller stores a frame rate below 1 as 1.
    struct Configuration {
        int64_t ceilingBitsPerSecond = 0;
        int64_t framesPerSecond = 1;
        int64_t floorBitsPerSecond = 0;
        double stepFraction = 0;
        double adjustInterval = 0;   // seconds
        double recoveryInterval = 0; // seconds
        double recoveryFraction = 0;
    };

    enum class Action { send, skipPreEncode, resetQueue };

    // The recovery threshold is recoveryFraction of this many frames' budget: with the host's half, one whole
    // frame. A link that keeps up still shows the frame being written whenever a picture is captured during its
    // write, and a frame is about one budget; that must not hold the rate down for good.
    static constexpr int64_t recoveryBudgetFrames = 2;

    struct Decision {
        Action action = Action::send;
        std::optional<int64_t> bitsPerSecond; // the new rate when this call changed it

        friend bool operator==(const Decision&, const Decision&) = default;
    };

    SendQueueController(Configuration configuration, uint64_t now);

    const Configuration& configuration() const { return configuration_; }
    int64_t bitsPerSecond() const { return bitsPerSecond_; }
    // One frame's byte budget at the current rate, never below 1.
    int64_t targetBytes() const;

    Decision evaluate(int64_t queuedBytes, uint64_t now);

private:
    Configuration configuration_;
    int64_t bitsPerSecond_;
    uint64_t lastAdjustment_;
    uint64_t lastAboveRecoveryThreshold_;
};

} // namespace kestrune
