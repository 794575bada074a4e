#pragma once

#include "KestruneHost/App/HostPalette.hpp"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

namespace kestrune {

// The windows' sizes are given in points of a 1:1 screen; Qt's points grow with the logical DPI, so the sizes
// are set in pixels and the layouts keep their proportions.
QFont systemFont(int size, QFont::Weight weight = QFont::Normal);
QFont monospacedFont(int size, QFont::Weight weight = QFont::Normal);
// The palette's counterparts of the label colours.
QColor labelColor(const QPalette& palette);
QColor secondaryLabelColor(const QPalette& palette);
// A status colour as text on `background`: its own hue, at least HostPalette::textContrast to 1 against it.
QColor readableColor(const HostPalette::Color& color, const QColor& background);
// rgba(r, g, b, a) for style sheets and rich text.
QString cssColor(const QColor& color);
// A style sheet giving a widget's text this colour.
QString colorStyle(const QColor& color);

} // namespace kestrune
