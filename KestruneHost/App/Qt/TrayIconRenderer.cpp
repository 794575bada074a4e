/*
 * Draws the tray icon and keeps it in step with the palette. render() reads the state field and
 * the current window-text colour, has icon() draw each size, then sets icon and tooltip on the
 * tray. icon() uses the artwork as a mask for that colour and cuts the badge into it. The state
 * field is plain, so a new state shows once render() is called; a palette change calls it through
 * the event filter.
 */
#include "KestruneHost/App/Qt/TrayIconRenderer.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QTimer>

// A resource compiled into a static library is registered by hand.
static void registerHostResources() {
    // Called from outside the namespace because the macro declares a global function, which inside
    // kestrune would be looked up under the wrong name.
    Q_INIT_RESOURCE(KestruneHostResources);
}

namespace kestrune {

QColor toQColor(const HostPalette::Color& color) {
    return QColor(color.red, color.green, color.blue);
}

QImage TrayIconRenderer::artwork(int pixels) {
    // The static's initialiser runs once, so the resource is registered before its first use,
    // however often artwork is asked for.
    static const bool registered = (registerHostResources(), true);
    (void)registered;
    QSvgRenderer svg(QStringLiteral(":/TrayIcon.svg"));
    if (!svg.isValid()) return {};
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    svg.render(&painter, QRectF(0, 0, pixels, pixels));
    return image;
}

QImage TrayIconRenderer::icon(HostState state, const QColor& labelColor, int pixels) {
    return icon(state, labelColor, pixels, artwork(pixels));
}

QImage TrayIconRenderer::icon(HostState state, const QColor& labelColor, int pixels, const QImage& base) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (base.isNull()) {
        // No artwork: the theme's display symbol, never badged.
        QIcon fallback = QIcon::fromTheme(QStringLiteral("video-display"));
        if (!fallback.isNull()) painter.drawPixmap(0, 0, fallback.pixmap(pixels, pixels));
        return image;
    }
    // The template: the artwork's opaque pixels painted in the label colour.
    painter.drawImage(QRect(0, 0, pixels, pixels), base);
    // SourceAtop keeps the alpha already in the image, so the colour lands only where the artwork
    // does and its soft edges stay soft.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(image.rect(), labelColor);
    auto badge = badgeColor(state);
    if (!badge) return image;

    // One unit is one point of the 18-point canvas: at 36 pixels it is 2, so the hole spans 20 to
    // 36 and the dot 22 to 34.
    const double unit = pixels / double(canvas);
    QRectF hole(pixels - 8 * unit, pixels - 8 * unit, 8 * unit, 8 * unit);
    painter.setPen(Qt::NoPen);
    // Clear erases to transparent whatever the brush colour, leaving a see-through ring around the
    // dot.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setBrush(Qt::black);
    painter.drawEllipse(hole);
    // Without going back to SourceOver the dot would be erased as well.
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setBrush(toQColor(*badge));
    painter.drawEllipse(hole.adjusted(unit, unit, -unit, -unit));
    return image;
}

QString TrayIconRenderer::accessibilityLabel(HostState state) {
    return QStringLiteral("Kestrune Host — ") + QString::fromUtf8(iconText(state));
}

// The tray is the parent and deletes this object with itself. The application object must already
// exist.
TrayIconRenderer::TrayIconRenderer(QSystemTrayIcon* tray) : QObject(tray), tray_(tray) {
    qApp->installEventFilter(this);
}

// Rendering waits for the next turn of the event loop, and is dropped if this object goes first.
// The event itself passes on.
bool TrayIconRenderer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        QTimer::singleShot(0, this, [this] { render(); });
    return QObject::eventFilter(watched, event);
}

void TrayIconRenderer::render() {
    ++renders_;
    const QColor label = QGuiApplication::palette().color(QPalette::WindowText);
    QIcon image;
    // Trays ask for different sizes; each is drawn, not scaled, so the hole and the dot stay crisp.
    for (int pixels : {18, 22, 24, 32, 36, 48, 64})
        image.addPixmap(QPixmap::fromImage(icon(state, label, pixels)));
    tray_->setIcon(image);
    tray_->setToolTip(accessibilityLabel(state));
}

} // namespace kestrune
