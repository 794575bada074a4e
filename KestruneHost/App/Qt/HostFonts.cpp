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

QString colorStyle(const QColor& color) {
    return QStringLiteral("color: %1;").arg(color.name());
}

}  // namespace kestrune
