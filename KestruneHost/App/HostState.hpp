#pragma once

#include "KestruneHost/App/HostPalette.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace kestrune {

// The one-word summary the status icon shows; the icon shows the highest that applies.
enum class HostState : int64_t { idle = 0, pairing = 1, streaming = 2, microphoneOpen = 3, degraded = 4, failed = 5 };

constexpr std::array<HostState, 6> allHostStates = {HostState::idle,      HostState::pairing,
                                                    HostState::streaming, HostState::microphoneOpen,
                                                    HostState::degraded,  HostState::failed};

// 0 to 5; absent for any other value.
std::optional<HostState> hostStateFromRawValue(int64_t raw);
constexpr int64_t rawValue(HostState state) {
    return static_cast<int64_t>(state);
}
// The icon's accessibility text: "idle", "waiting for an iPad to pair", ...
const char* iconText(HostState state);
// None for idle, else the palette colour of the same name.
std::optional<HostPalette::Color> badgeColor(HostState state);

} // namespace kestrune
