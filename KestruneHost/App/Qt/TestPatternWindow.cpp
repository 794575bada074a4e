#include "KestruneHost/App/Qt/TestPatternWindow.hpp"

#include <QCloseEvent>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kestrune {

namespace {

// 2001-01-01 00:00:00 UTC in seconds of the Unix epoch.
constexpr int64_t referenceDateUnixSeconds = 978'307'200;

// The monitor's area in root-window pixels, asked of the X server Qt itself talks to.
std::optional<QRect> monitorArea(uint32_t displayID) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection || xcb_connection_has_error(connection)) return std::nullopt;
    std::optional<QRect> area;
    for (auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection)); roots.rem && !area;
         xcb_screen_next(&roots)) {
        xcb_generic_error_t* error = nullptr;
        auto* reply =
            xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, roots.data->root, 1), &error);
        std::free(error);
        if (!reply) continue;
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it))
            if (it.data->name == displayID) area = QRect(it.data->x, it.data->y, it.data->width, it.data->height);
        std::free(reply);
    }
    return area;
}

} // namespace

TestPatternView::TestPatternView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    refresh_.setTimerType(Qt::PreciseTimer);
    connect(&refresh_, &QTimer::timeout, this, [this] { update(); });
    QScreen* screen = QGuiApplication::primaryScreen();
    double hz = screen && screen->refreshRate() > 1 ? screen->refreshRate() : 60.0;
    refresh_.start(std::max(1, int(1000.0 / hz)));
}

double TestPatternView::referenceSeconds(std::chrono::system_clock::time_point time) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    return double(micros - referenceDateUnixSeconds * 1'000'000) / 1e6;
}

double TestPatternView::barOffset(double t, double width) {
    return std::fmod(t, 1.0) * (width - barWidth);
}

QString TestPatternView::clockText(double t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::fmod(t, 1000.0));
    return QString::fromLatin1(text);
}

void TestPatternView::paintEvent(QPaintEvent*) {
    double t = referenceSeconds(std::chrono::system_clock::now());
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    painter.fillRect(QRectF(barOffset(t, width()), 0, barWidth, height()), Qt::white);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(64);
    font.setBold(true);
    font.setStyleHint(QFont::Monospace);
    painter.setFont(font);
    painter.setPen(QColor(52, 199, 89)); // the system green
    painter.drawText(rect(), Qt::AlignCenter, clockText(t));
}

std::optional<QRect> TestPatternWindow::visibleArea(uint32_t displayID) {
    auto area = monitorArea(displayID);
    if (!area || area->isEmpty()) return std::nullopt;
    // The screen that is this monitor gives its own visible area (panels taken off); a screen that only holds
    // the monitor (Qt seeing outputs, not monitors) gives what of its visible area lies on the monitor.
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->geometry() == *area) return screen->availableGeometry();
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->geometry().contains(area->center())) {
            QRect visible = area->intersected(screen->availableGeometry());
            return visible.isEmpty() ? *area : visible;
        }
    return area;
}

std::unique_ptr<TestPatternWindow> TestPatternWindow::create(uint32_t displayID) {
    auto visible = visibleArea(displayID);
    if (!visible) return nullptr;
    return std::unique_ptr<TestPatternWindow>(new TestPatternWindow(*visible));
}

TestPatternWindow::TestPatternWindow(const QRect& visible) : window_(std::make_unique<TestPatternView>()) {
    // No close, minimise or resize control: some window managers (openbox) keep a close button and the minimise
    // and full-screen actions on any normal window whatever its hints say, and take them away only from a
    // splash-type window, which they still let the user move. Above normal windows; never takes the focus.
    window_->setWindowFlags(Qt::SplashScreen | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowStaysOnTopHint);
    window_->setAttribute(Qt::WA_ShowWithoutActivating);
    window_->setFocusPolicy(Qt::NoFocus);
    window_->setWindowTitle(QString::fromLatin1(title));
    QPoint centre = visible.topLeft() + QPoint(visible.width() / 2, visible.height() / 2);
    window_->setFixedSize(width, height);
    window_->setGeometry(centre.x() - width / 2, centre.y() - height / 2, width, height);
    window_->show();
}

TestPatternWindow::~TestPatternWindow() {
    close();
}

void TestPatternWindow::close() {
    if (!window_) return;
    window_->closedByOwner_ = true;
    window_->close();
}

void TestPatternView::closeEvent(QCloseEvent* event) {
    // Only the session closes the pattern; a close a window manager sends on the user's behalf is refused.
    if (closedByOwner_)
        event->accept();
    else
        event->ignore();
}

} // namespace kestrune
