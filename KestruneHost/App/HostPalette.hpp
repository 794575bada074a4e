#pragma once

#include <cstdint>

namespace kestrune {

// The five status colours the icon, the menu and the host's windows share: sRGB, alpha 1.
struct HostPalette {
    struct Color {
        uint8_t red = 0;
        uint8_t green = 0;
        uint8_t blue = 0;

        // Components as the drawing code takes them: 0 to 1.
        double redComponent() const { return red / 255.0; }
        double greenComponent() const { return green / 255.0; }
        double blueComponent() const { return blue / 255.0; }
        static constexpr double alpha = 1.0;
        friend constexpr bool operator==(const Color&, const Color&) = default;
    };

    static constexpr Color pairing{76, 141, 255};        // #4C8DFF
    static constexpr Color streaming{53, 192, 138};      // #35C08A
    static constexpr Color degraded{245, 194, 66};       // #F5C242
    static constexpr Color failed{229, 72, 77};          // #E5484D
    static constexpr Color microphoneOpen{255, 122, 69}; // #FF7A45

    // What text needs against its background to be read easily (WCAG 2, normal-size text).
    static constexpr double textContrast = 4.5;

    // The WCAG 2 relative luminance (0 black to 1 white) and the contrast ratio of two colours (1 to 21).
    static double luminance(Color color);
    static double contrast(Color a, Color b);
    // `color` as text on `background`: itself where it already has `minimum`:1, else the same hue darkened (on
    // a light background) or lightened (on a dark one) just enough to reach it.
    static Color readableText(Color color, Color background, double minimum = textContrast);
};

} // namespace kestrune
