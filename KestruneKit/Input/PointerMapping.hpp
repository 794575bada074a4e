#pragma once

#include "KestruneKit/Input/DisplayDirectory.hpp"
#include "KestruneKit/Input/Geometry.hpp"
#include "KestruneKit/Wire/DisplayGeometry.hpp"

#include <cstdint>
#include <optional>

namespace kestrune {

// Where the client's picture lies on the desktop: turns its normalised coordinates (0 to 1 from the left and top
// edges) into global points, clamped into the display.
struct PointerMapping {
    Rect bounds;      // global points
    double scale = 1; // pixels per point, at least 1

    // A scale of 1 or less (or not a number) becomes 1.
    PointerMapping(Rect bounds, double scale);
    // Bounds at `origin`, the geometry's point size; a geometry scale below 1 counts as 1.
    PointerMapping(const DisplayGeometry& geometry, Point origin);
    // Absent unless the display's bounds have a positive width and height. The scale is the current mode's
    // pixels per point, 2 without a usable mode.
    static std::optional<PointerMapping> forDisplay(uint32_t displayID, const DisplayDirectory& directory);

    Point point(float x, float y) const;
    // The mapped position in pixels from the top-left corner of the bounds.
    Point pixel(float x, float y) const;
    double pointsPerPixel() const { return 1.0 / scale; }

    friend bool operator==(const PointerMapping&, const PointerMapping&) = default;
};

} // namespace kestrune
