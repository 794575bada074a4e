#include "KestruneKit/Wire/SendQueueController.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune {

namespace {

// A clock reading earlier than the stamp counts as no time passed rather than wrapping to centuries.
double secondsSince(uint64_t stamp, uint64_t now) {
    return now > stamp ? static_cast<double>(now - stamp) / 1e9 : 0;
}

// trunc(value) clamped to [low, high] without converting a double that lies outside int64_t.
int64_t clampedRate(double value, int64_t low, int64_t high) {
    if (value <= static_cast<double>(low)) return low;
    if (value >= static_cast<double>(high)) return high;
    return std::clamp(static_cast<int64_t>(value), low, high);
}

SendQueueController::Configuration withFrameRateAtLeastOne(SendQueueController::Configuration configuration) {
    configuration.framesPerSecond = std::max<int64_t>(1, configuration.framesPerSecond);
    return configuration;
}

} // namespace

SendQueueController::SendQueueController(Configuration configuration, uint64_t now)
    : configuration_(withFrameRateAtLeastOne(configuration)),
      bitsPerSecond_(std::max(configuration.floorBitsPerSecond, configuration.ceilingBitsPerSecond)),
      lastAdjustment_(now), lastAboveRecoveryThreshold_(now) {}

int64_t SendQueueController::targetBytes() const {
    // The fields are public, so a configuration changed after construction may carry a frame rate below 1.
    const int64_t fps = std::max<int64_t>(1, configuration_.framesPerSecond);
    return std::max<int64_t>(1, (bitsPerSecond_ / 8) / fps);
}

SendQueueController::Decision SendQueueController::evaluate(int64_t queuedBytes, uint64_t now) {
    const auto& c = configuration_;
    const int64_t budget = targetBytes();
    if (c.recoveryFraction * static_cast<double>(recoveryBudgetFrames * budget) < static_cast<double>(queuedBytes)) {
        lastAboveRecoveryThreshold_ = now;
    }

    std::optional<double> factor;
    const bool congested = queuedBytes > budget;
    const bool mayAdjust = secondsSince(lastAdjustment_, now) >= c.adjustInterval;
    if (congested) {
        if (mayAdjust && bitsPerSecond_ > c.floorBitsPerSecond) factor = 1 - c.stepFraction;
    } else if (bitsPerSecond_ < c.ceilingBitsPerSecond && mayAdjust &&
               secondsSince(lastAboveRecoveryThreshold_, now) >= c.recoveryInterval) {
        factor = 1 + c.stepFraction;
    }

    Decision decision;
    const double stepped = factor ? std::trunc(*factor * static_cast<double>(bitsPerSecond_)) : NAN;
    if (!std::isnan(stepped)) {
        // A floor above the ceiling never lets a step happen; the upper bound guards the clamp anyway.
        bitsPerSecond_ =
            clampedRate(stepped, c.floorBitsPerSecond, std::max(c.floorBitsPerSecond, c.ceilingBitsPerSecond));
        lastAdjustment_ = now;
        decision.bitsPerSecond = bitsPerSecond_;
    }

    // budget <= INT64_MAX / 8, so these products (and the recovery budget's) cannot overflow.
    if (queuedBytes > 5 * budget)
        decision.action = Action::resetQueue;
    else if (queuedBytes > 3 * budget)
        decision.action = Action::skipPreEncode;
    return decision;
}

} // namespace kestrune
