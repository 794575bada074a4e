/*
 * Fits a source size into a buffer by filling one side and scaling the other to match.
 */
#include "KestrunePlatform/Capture/CaptureSystem.hpp"

#include <algorithm>

namespace kestrune {

CaptureRect letterboxedRect(int64_t sourceWidth, int64_t sourceHeight, int64_t width, int64_t height) {
    if (sourceWidth <= 0 || sourceHeight <= 0 || width <= 0 || height <= 0) return CaptureRect{0, 0, width, height};
    auto even = [](int64_t v) { return v / 2 * 2; };
    int64_t w = width, h = height;
    // Cross products in 128 bits: the sizes are at most 32-bit each.
    if (__int128(sourceWidth) * height > __int128(sourceHeight) * width) {
        // A relatively wider source fills the width: 2560x1080 into 1920x1080 gives 810 rows.
        h = std::max<int64_t>(2, even(int64_t((__int128(width) * sourceHeight + sourceWidth / 2) / sourceWidth)));
    } else {
        w = std::max<int64_t>(2, even(int64_t((__int128(height) * sourceWidth + sourceHeight / 2) / sourceHeight)));
    }
    w = std::min(w, even(width));
    h = std::min(h, even(height));
    // Offsets are rounded down to even as well: those 810 rows leave 270, so y is 134, not 135.
    return CaptureRect{even((width - w) / 2), even((height - h) / 2), w, h};
}

} // namespace kestrune
