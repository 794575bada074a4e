#pragma once

#include "KestruneKit/Support/Json.hpp"

#include <cstddef>
#include <cstdint>

namespace kestrune {

// The display a client wants: size in pixels, backing scale (pixels per point) and refresh rate. Nothing is
// validated; the users of a geometry decide what they can serve.
struct DisplayGeometry {
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    int64_t scale = 0;
    double refreshRate = 0;

    // Truncating division. A scale below 1 (a client may send one) gives 0 rather than trapping.
    int64_t pointWidth() const { return points(pixelWidth); }
    int64_t pointHeight() const { return points(pixelHeight); }

    // 2752 x 2064 pixels, scale 2, 60 Hz.
    static const DisplayGeometry iPadPro13M4;

    // {"pixelHeight":..,"pixelWidth":..,"refreshRate":..,"scale":..}; throws JsonError::notFinite for a
    // non-finite refresh rate.
    Json toJson() const;
    // Throws JsonError for a missing/null key, a wrong type, a fractional or out-of-range integer.
    static DisplayGeometry fromJson(const Json& object);

    // refreshRate compares as a double: a NaN rate equals nothing.
    friend bool operator==(const DisplayGeometry&, const DisplayGeometry&) = default;

private:
    int64_t points(int64_t pixels) const { return scale >= 1 ? pixels / scale : 0; }
};

inline constexpr DisplayGeometry DisplayGeometry::iPadPro13M4{2752, 2064, 2, 60.0};

} // namespace kestrune

template <> struct std::hash<kestrune::DisplayGeometry> {
    size_t operator()(const kestrune::DisplayGeometry& geometry) const noexcept;
};
