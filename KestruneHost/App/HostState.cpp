/*
 * Converts raw numbers to host states and gives the text and badge colour that present a state.
 */
#include "KestruneHost/App/HostState.hpp"

namespace kestrune {

std::optional<HostState> hostStateFromRawValue(int64_t raw) {
    // The range is checked first because the cast itself would accept 6 and yield a state matching
    // no enumerator. A state added to the enum needs this bound raised too.
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<HostState>(raw);
}

const char* iconText(HostState state) {
    switch (state) {
    case HostState::idle:
        return "idle";
    case HostState::pairing:
        return "waiting for an iPad to pair";
    case HostState::streaming:
        return "streaming";
    case HostState::microphoneOpen:
        return "microphone open";
    case HostState::degraded:
        return "degraded";
    case HostState::failed:
        return "not working";
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // about an unhandled state.
    return "idle";
}

std::optional<HostPalette::Color> badgeColor(HostState state) {
    switch (state) {
    case HostState::idle:
        return std::nullopt;
    case HostState::pairing:
        return HostPalette::pairing;
    case HostState::streaming:
        return HostPalette::streaming;
    case HostState::microphoneOpen:
        return HostPalette::microphoneOpen;
    case HostState::degraded:
        return HostPalette::degraded;
    case HostState::failed:
        return HostPalette::failed;
    }
    return std::nullopt;
}

} // namespace kestrune
