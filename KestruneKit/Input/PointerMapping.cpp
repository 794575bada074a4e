#include "KestruneKit/Input/PointerMapping.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune {

namespace {

double atLeastOne(double scale) {
    return scale > 1 ? scale : 1.0;
}

// Out-of-range, non-finite and non-positive values land on an edge; the far edge is the last pixel, not beyond.
double axis(float value, double minimum, double length, double scale) {
    double v = value;
    double t = (v > 0 && std::isfinite(v)) ? std::min(v, 1.0) : 0.0;
    double offset = t * length;
    double limit = length - 1.0 / scale;
    offset = limit > 0 ? std::min(offset, limit) : 0.0;
    return minimum + offset;
}

} // namespace

PointerMapping::PointerMapping(Rect bounds, double scale) : bounds(bounds), scale(atLeastOne(scale)) {}

PointerMapping::PointerMapping(const DisplayGeometry& geometry, Point origin) {
    int64_t divisor = std::max<int64_t>(geometry.scale, 1);
    // Whole points, as the geometry counts them: the pixel an odd size leaves over lies outside the point area.
    int64_t pointWidth = geometry.pixelWidth / divisor, pointHeight = geometry.pixelHeight / divisor;
    bounds = Rect{origin.x, origin.y, double(pointWidth), double(pointHeight)};
    scale = atLeastOne(double(geometry.scale));
}

std::optional<PointerMapping> PointerMapping::forDisplay(uint32_t displayID, const DisplayDirectory& directory) {
    Rect area = directory.bounds(displayID);
    if (!(area.width > 0 && area.height > 0)) return std::nullopt;
    double scale = 2.0;
    if (auto mode = directory.currentMode(displayID); mode && mode->width >= 1)
        scale = double(mode->pixelWidth) / double(mode->width);
    return PointerMapping(area, scale);
}

Point PointerMapping::point(float x, float y) const {
    return Point{axis(x, bounds.minX(), bounds.width, scale), axis(y, bounds.minY(), bounds.height, scale)};
}

Point PointerMapping::pixel(float x, float y) const {
    Point mapped = point(x, y);
    return Point{(mapped.x - bounds.minX()) * scale, (mapped.y - bounds.minY()) * scale};
}

} // namespace kestrune
