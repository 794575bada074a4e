#pragma once

#include "KestruneKit/Input/Geometry.hpp"

#include <cstdint>
#include <optional>

namespace kestrune {

// A display's current mode: its width in pixels and in points.
struct DisplayMode {
    int64_t pixelWidth = 0;
    int64_t width = 0;
    friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

// Where the desktop's displays are. The platform layer answers from the X display's RandR monitors.
class DisplayDirectory {
public:
    virtual ~DisplayDirectory() = default;
    // The display's area in global points; an empty rectangle for a display that is not there.
    virtual Rect bounds(uint32_t displayID) const = 0;
    // Absent when the display has no current mode (or is not there).
    virtual std::optional<DisplayMode> currentMode(uint32_t displayID) const = 0;
};

} // namespace kestrune
