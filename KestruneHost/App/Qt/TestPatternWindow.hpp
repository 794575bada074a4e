#pragma once

#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace kestrune {

// A black view with a white bar crossing it once a second and a running clock with millisecond resolution:
// filmed beside the tablet, the two clocks show the stream's delay and the bar shows dropped frames.
class TestPatternView : public QWidget {
    Q_OBJECT
public:
    explicit TestPatternView(QWidget* parent = nullptr);

    // Seconds since 2001-01-01 00:00:00 UTC.
    static double referenceSeconds(std::chrono::system_clock::time_point time);
    // The bar's left edge in a view `width` wide: frac(t) x (width - 24), the fraction keeping t's sign.
    static double barOffset(double t, double width);
    // t modulo 1000 with three decimals.
    static QString clockText(double t);

    static constexpr int barWidth = 24;

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    friend class TestPatternWindow;
    QTimer refresh_;
    bool closedByOwner_ = false;
};

// The floating test-pattern window on one display, owned by this object.
class TestPatternWindow {
public:
    static constexpr int width = 520;
    static constexpr int height = 260;
    static constexpr const char* title = "Kestrune latency test pattern";

    // Creates and shows the window centred on the visible area of the screen that shows the RandR monitor
    // `displayID`; nullptr when no screen shows it. Main thread.
    static std::unique_ptr<TestPatternWindow> create(uint32_t displayID);
    ~TestPatternWindow();

    QWidget& window() { return *window_; }
    void close();

    // The visible area (global, device-independent pixels) of the screen showing the monitor; absent when none.
    static std::optional<QRect> visibleArea(uint32_t displayID);

private:
    explicit TestPatternWindow(const QRect& visible);
    std::unique_ptr<TestPatternView> window_;
};

} // namespace kestrune
