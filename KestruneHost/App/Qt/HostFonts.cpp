/*
 * Derives fonts and text colours from the application font, the system's fixed font and a given
 * palette, so that they follow the desktop's theme, and writes colours out as style sheet text.
 */
#include "KestruneHost/App/Qt/HostFonts.hpp"

#include <QApplication>
#include <QFontDatabase>

namespace kestrune {

QFont systemFont(int size, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(size);
    font.setWeight(weight);
    return font;
}

QFont monospacedFont(int size, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(size);
    font.setWeight(weight);
    return font;
}

QColor labelColor(const QPalette& palette) {
    return palette.color(QPalette::WindowText);
}

QColor secondaryLabelColor(const QPalette& palette) {
    return palette.color(QPalette::PlaceholderText);
}

QColor readableColor(const HostPalette::Color& color, const QColor& background) {
    const QColor rgb = background.toRgb();
    // Only the three 8-bit channels are passed on, so a translucent background is judged as if it
    // were opaque.
    const HostPalette::Color shown = HostPalette::readableText(
        color, {static_cast<uint8_t>(rgb.red()), static_cast<uint8_t>(rgb.green()), static_cast<uint8_t>(rgb.blue())});
    return QColor(shown.red, shown.green, shown.blue);
}

QString cssColor(const QColor& color) {
    QColor rgb = color.toRgb();
    // Alpha goes out on QColor's scale of 0 to 255, not as a fraction: opaque red becomes
    // rgba(255, 0, 0, 255).
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(rgb.red()).arg(rgb.green()).arg(rgb.blue()).arg(rgb.alpha());
}

QString colorStyle(const QColor& color) {
    // With its alpha: the palette's secondary text is the label colour made translucent.
    return QStringLiteral("color: %1;").arg(cssColor(color));
}

} // namespace kestrune
