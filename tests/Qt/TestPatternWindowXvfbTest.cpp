#include "Capture/CaptureTestSupport.hpp"
#include "KestruneHost/App/Qt/QtWindowSystem.hpp"
#include "KestruneHost/App/Qt/TestPatternWindow.hpp"
#include "KestruneKit/Support/SerialQueue.hpp"
#include "KestrunePlatform/Capture/X11CaptureSystem.hpp"

#include <QApplication>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <time.h>

// Qt's session-bus probe keeps a libdbus buffer until exit; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
// Reports from inside the X keyboard library that Qt's xcb platform loads (see the file).
extern "C" const char* __asan_default_options() { return "suppressions=" KESTRUNE_SOURCE_DIR "/tests/Qt/TestPatternAsan.supp"; }

using namespace kestrune;
using namespace kestrune::testing;
using namespace std::chrono_literals;

namespace {

// A 3:2 monitor away from the screen's corner, inside 1920x1080 whatever mode the screen output starts in.
constexpr int monitorX = 200, monitorY = 100, monitorWidth = 1200, monitorHeight = 800;

class TestPatternWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        monitor = new TestMonitor("kestrune-pattern", monitorX, monitorY, monitorWidth, monitorHeight);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "TestPatternWindowXvfbTest";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete app;
        delete monitor;
    }

    void pump(std::chrono::milliseconds duration) {
        auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(1ms);
        }
    }

    static inline QApplication* app = nullptr;
    static inline TestMonitor* monitor = nullptr;
    XDrawing drawing;
};

struct XGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// Where the X server has the window, in root coordinates.
XGeometry serverGeometry(xcb_window_t window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    XGeometry g;
    if (auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr)) {
        g.width = geometry->width;
        g.height = geometry->height;
        std::free(geometry);
    }
    if (auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr)) {
        g.x = at->dst_x;
        g.y = at->dst_y;
        std::free(at);
    }
    xcb_disconnect(c);
    return g;
}

// The wall clock's reference seconds at a CLOCK_MONOTONIC instant in the recent past.
double referenceSecondsAt(uint64_t monotonic) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t nowMono = uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
    double now = TestPatternView::referenceSeconds(std::chrono::system_clock::now());
    return now - double(nowMono - monotonic) / 1e9;
}

}  // namespace

TEST_F(TestPatternWindowTest, TheWindowIsCentredOnTheDisplayAboveOthersWithItsTitle) {
    uint32_t id = drawing.atom("kestrune-pattern");
    QtWindowSystem windows;
    auto opened = windows.openTestPattern(id);
    ASSERT_TRUE(opened);
    pump(300ms);
    auto window = TestPatternWindow::create(id);
    ASSERT_TRUE(window);
    pump(300ms);
    auto g = serverGeometry(xcb_window_t(window->window().winId()));
    EXPECT_EQ(g.x, monitorX + monitorWidth / 2 - 260);
    EXPECT_EQ(g.y, monitorY + monitorHeight / 2 - 130);
    EXPECT_EQ(g.width, 520);
    EXPECT_EQ(g.height, 260);
    EXPECT_EQ(window->window().windowTitle().toStdString(), "Kestrune latency test pattern");
    EXPECT_TRUE(window->window().windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(window->window().windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(window->window().windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(QApplication::activeWindow());  // shown without taking the focus
    window->close();
    opened->close();
    pump(100ms);
    EXPECT_FALSE(window->window().isVisible());
}

TEST_F(TestPatternWindowTest, AnUnknownDisplayGetsNoWindow) {
    QtWindowSystem windows;
    EXPECT_FALSE(windows.openTestPattern(1));
    EXPECT_FALSE(TestPatternWindow::create(drawing.atom("kestrune-no-such-monitor")));
}

TEST_F(TestPatternWindowTest, ACaptureShowsTheBarWhereTheClockPutsIt) {
    uint32_t id = drawing.atom("kestrune-pattern");
    auto window = TestPatternWindow::create(id);
    ASSERT_TRUE(window);
    pump(300ms);

    auto system = X11CaptureSystem::open();
    CaptureDisplay display{id, CaptureRect{monitorX, monitorY, monitorWidth, monitorHeight}};
    CaptureSystem::Configuration configuration;
    configuration.width = monitorWidth;
    configuration.height = monitorHeight;
    configuration.showsCursor = false;
    FrameCollector frames;
    auto stream = system->startStream(display, configuration, std::make_shared<SerialQueue>("capture"), frames.output());

    // The window's top-left corner inside the captured picture; a row above the clock's text.
    const int left = monitorWidth / 2 - 260, row = monitorHeight / 2 - 130 + 20;
    int checked = 0;
    for (size_t seen = 0; checked < 5 && seen < 200;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        auto captured = frames.waitForFrameAfter(seen, 5ms);
        if (!captured) continue;
        seen = frames.frameCount();
        double t = referenceSecondsAt(captured->captureNanoseconds);
        int edge = -1;
        for (int x = left; x < left + 520; ++x)
            if (sampleAt(*captured, x, row).y > 200) {
                edge = x - left;
                break;
            }
        frames.release();
        SCOPED_TRACE(t);
        ASSERT_GE(edge, 0);
        // How long before the read the bar's place was right: the paint of the last refresh, reaching the screen.
        // One frame when the machine is idle; a debug build on a busy machine paints late, so the bound is looser
        // (a bar placed by another formula or clock is off by far more, or ahead of the read).
        double lag = std::fmod(std::fmod(t, 1.0) - edge / 496.0 + 2.0, 1.0);
        if (lag > 0.995) lag -= 1.0;  // rounding just ahead of the read
        EXPECT_GE(lag, -0.005);
        EXPECT_LE(lag, 0.1);
        ++checked;
    }
    stream->stop();
    EXPECT_EQ(checked, 5);
}
