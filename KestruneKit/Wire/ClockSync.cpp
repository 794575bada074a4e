/*
 * Turns ping-pong timings into clock offsets and applies the offset of the quickest exchange to
 * client times. Adding a sample drops the oldest ones beyond the window.
 */
#include "KestruneKit/Wire/ClockSync.hpp"

namespace kestrune {

void ClockSync::add(uint64_t sent, uint64_t hostTime, uint64_t received) {
    if (received < sent) return;
    const uint64_t roundTrip = received - sent;
    // Halving the difference avoids the overflow that adding sent and received could cause. With
    // sent 100, received 140 and hostTime 1120 the midpoint is 120, the offset 1000, and client
    // time 200 maps to 1200.
    const uint64_t midpoint = sent + roundTrip / 2;
    // Modular difference read as signed: a host clock behind ours gives a negative offset.
    samples_.push_back(Sample{static_cast<int64_t>(hostTime - midpoint), roundTrip});
    const size_t keep = window_ > 0 ? static_cast<size_t>(window_) : 0;
    while (samples_.size() > keep)
        samples_.pop_front();
}

std::optional<ClockSync::Sample> ClockSync::best() const {
    std::optional<Sample> chosen;
    for (const auto& sample : samples_)
        if (!chosen || sample.roundTrip < chosen->roundTrip) chosen = sample;
    return chosen;
}

std::optional<uint64_t> ClockSync::hostTime(uint64_t fromClient) const {
    auto sample = best();
    if (!sample) return std::nullopt;
    return fromClient + static_cast<uint64_t>(sample->offset);
}

} // namespace kestrune
