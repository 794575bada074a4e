#include "KestruneHost/App/HostPalette.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune {

namespace {

double linear(uint8_t component) {
    const double c = component / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

uint8_t toComponent(double value) {
    return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
}

// Scaling every component towards 0 (or its distance to 255 towards 0) keeps the ratios of their differences,
// which is the hue.
HostPalette::Color shaded(HostPalette::Color c, double towards, bool darker) {
    auto one = [&](uint8_t v) { return toComponent(darker ? v * (1 - towards) : v + (255.0 - v) * towards); };
    return {one(c.red), one(c.green), one(c.blue)};
}

} // namespace

double HostPalette::luminance(Color color) {
    return 0.2126 * linear(color.red) + 0.7152 * linear(color.green) + 0.0722 * linear(color.blue);
}

double HostPalette::contrast(Color a, Color b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

HostPalette::Color HostPalette::readableText(Color color, Color background, double minimum) {
    if (contrast(color, background) >= minimum) return color;
    // Black and white meet at this luminance: above it black text reads better, below it white.
    const bool darker = luminance(background) >= 0.179;
    double low = 0, high = 1; // high always reaches the minimum (black or white), low never does
    for (int step = 0; step < 24; ++step) {
        const double middle = (low + high) / 2;
        (contrast(shaded(color, middle, darker), background) >= minimum ? high : low) = middle;
    }
    return shaded(color, high, darker);
}

} // namespace kestrune
