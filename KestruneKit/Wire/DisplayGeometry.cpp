/*
 * Writes a display geometry to a JSON object, reads it back under the same four keys, and hashes
 * its four fields in step with its equality operator.
 */
#include "KestruneKit/Wire/DisplayGeometry.hpp"

#include <functional>

namespace kestrune {

Json DisplayGeometry::toJson() const {
    Json object = Json::object();
    object["pixelWidth"] = pixelWidth;
    object["pixelHeight"] = pixelHeight;
    object["scale"] = scale;
    object["refreshRate"] = json::finite(refreshRate, "refreshRate");
    return object;
}

DisplayGeometry DisplayGeometry::fromJson(const Json& object) {
    DisplayGeometry geometry;
    geometry.pixelWidth = json::requireInt64(object, "pixelWidth");
    geometry.pixelHeight = json::requireInt64(object, "pixelHeight");
    geometry.scale = json::requireInt64(object, "scale");
    geometry.refreshRate = json::requireDouble(object, "refreshRate");
    return geometry;
}

} // namespace kestrune

size_t std::hash<kestrune::DisplayGeometry>::operator()(const kestrune::DisplayGeometry& geometry) const noexcept {
    // 0.0 and -0.0 compare equal, so they must hash alike.
    double rate = geometry.refreshRate == 0 ? 0.0 : geometry.refreshRate;
    size_t seed = 0;
    // The shifts of the running seed make the result depend on order, so 2752 x 2064 and 2064 x
    // 2752 normally hash differently, where a plain xor of the fields would make them collide.
    auto combine = [&seed](size_t h) { seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); };
    combine(std::hash<int64_t>{}(geometry.pixelWidth));
    combine(std::hash<int64_t>{}(geometry.pixelHeight));
    combine(std::hash<int64_t>{}(geometry.scale));
    combine(std::hash<double>{}(rate));
    return seed;
}
