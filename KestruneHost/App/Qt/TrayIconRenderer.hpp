#pragma once

#include "KestruneHost/App/HostState.hpp"

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QString>

class QSystemTrayIcon;

namespace kestrune {

QColor toQColor(const HostPalette::Color& color);

// Draws the tray icon for a state: the artwork "TrayIcon" in the palette's window-text colour, and for every
// state but idle an 8-point hole at the bottom right holding a 6-point badge dot. Re-renders when the
// application palette changes (light/dark). Main thread only.
class TrayIconRenderer : public QObject {
public:
    static constexpr int canvas = 18;

    // The artwork at `pixels` square; a null image when the resource is missing.
    static QImage artwork(int pixels);
    // The image for a state at `pixels` square (18 = 1:1). A null `base` gives the theme's display icon, no badge.
    static QImage icon(HostState state, const QColor& labelColor, int pixels, const QImage& base);
    static QImage icon(HostState state, const QColor& labelColor, int pixels = canvas);
    // "Kestrune Host — " + the state's icon text.
    static QString accessibilityLabel(HostState state);

    explicit TrayIconRenderer(QSystemTrayIcon* tray);

    HostState state = HostState::idle;
    void render();
    int renderCount() const { return renders_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QSystemTrayIcon* tray_;
    int renders_ = 0;
};

} // namespace kestrune
