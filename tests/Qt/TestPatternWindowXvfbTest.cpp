#include "Capture/CaptureTestSupport.hpp"
#include "KestruneHost/App/Qt/QtWindowSystem.hpp"
#include "KestruneHost/App/Qt/TestPatternWindow.hpp"
#include "KestruneKit/Support/SerialQueue.hpp"
#include "KestrunePlatform/Capture/X11CaptureSystem.hpp"

#include <QApplication>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

// Qt's session-bus probe keeps a libdbus buffer until exit; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}
// Reports from inside the X keyboard library that Qt's xcb platform loads (see the file).
extern "C" const char* __asan_default_options() {
    return "suppressions=" KESTRUNE_SOURCE_DIR "/tests/Qt/TestPatternAsan.supp";
}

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

// Openbox managing the test's X server, stopped by its pid.
class WindowManager {
public:
    WindowManager() {
        char program[] = "openbox";
        char option[] = "--sm-disable";
        char* argv[] = {program, option, nullptr};
        if (posix_spawnp(&pid_, program, nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    }
    ~WindowManager() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

// One window property as 32-bit items (atoms or cardinals).
std::vector<uint32_t> property(xcb_connection_t* c, xcb_window_t window, const char* name) {
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    std::vector<uint32_t> items;
    if (!atom) return items;
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
    std::free(atom);
    if (reply && reply->format == 32) {
        auto* data = static_cast<uint32_t*>(xcb_get_property_value(reply));
        items.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return items;
}

std::string atomName(xcb_connection_t* c, uint32_t atom) {
    auto* reply = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr);
    std::string name = reply ? std::string(xcb_get_atom_name_name(reply), size_t(xcb_get_atom_name_name_length(reply)))
                             : std::string();
    std::free(reply);
    return name;
}

} // namespace

TEST_F(TestPatternWindowTest, UnderAWindowManagerItHasNoCloseMinimiseOrResizeControl) {
    WindowManager manager;
    ASSERT_TRUE(manager.started()) << "openbox is missing (scripts/install-deps installs it)";
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // A window mapped while openbox is still starting is never managed: wait until it takes on a probe window.
    xcb_window_t probe = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    bool managing = false;
    for (int i = 0; i < 50 && !managing; ++i) {
        xcb_unmap_window(c, probe);
        xcb_map_window(c, probe);
        xcb_flush(c);
        pump(100ms);
        auto clients = property(c, root, "_NET_CLIENT_LIST");
        managing = std::find(clients.begin(), clients.end(), probe) != clients.end();
    }
    xcb_destroy_window(c, probe);
    xcb_flush(c);
    ASSERT_TRUE(managing) << "openbox did not start";

    auto window = TestPatternWindow::create(drawing.atom("kestrune-pattern"));
    ASSERT_TRUE(window);
    auto id = xcb_window_t(window->window().winId());
    // The manager sets the actions it allows once it has taken the window on.
    for (int i = 0; i < 500 && property(c, id, "_NET_WM_ALLOWED_ACTIONS").empty(); ++i)
        pump(10ms);
    auto g = serverGeometry(id); // the manager keeps it where it was put
    EXPECT_EQ(g.x, monitorX + monitorWidth / 2 - 260);
    EXPECT_EQ(g.y, monitorY + monitorHeight / 2 - 130);
    std::set<std::string> allowed;
    for (uint32_t atom : property(c, id, "_NET_WM_ALLOWED_ACTIONS"))
        allowed.insert(atomName(c, atom));
    ASSERT_FALSE(allowed.empty());
    for (const char* action :
         {"_NET_WM_ACTION_CLOSE", "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
          "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_FULLSCREEN"})
        EXPECT_EQ(allowed.count(action), 0u) << action;
    EXPECT_EQ(allowed.count("_NET_WM_ACTION_MOVE"), 1u); // titled: it can still be moved out of the way

    // A close asked of the manager (as its keyboard shortcut or a pager does) leaves the pattern on screen.
    auto* closeAtom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 17, "_NET_CLOSE_WINDOW"), nullptr);
    xcb_client_message_event_t request{};
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = id;
    request.type = closeAtom->atom;
    request.data.data32[0] = XCB_CURRENT_TIME;
    request.data.data32[1] = 2; // from a pager: the user's own request
    std::free(closeAtom);
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&request));
    xcb_flush(c);
    pump(300ms);
    EXPECT_TRUE(window->window().isVisible());
    xcb_disconnect(c);
    window->close();
    pump(100ms);
    EXPECT_FALSE(window->window().isVisible());
}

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
    EXPECT_FALSE(QApplication::activeWindow()); // shown without taking the focus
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
    auto stream =
        system->startStream(display, configuration, std::make_shared<SerialQueue>("capture"), frames.output());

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
        if (lag > 0.995) lag -= 1.0; // rounding just ahead of the read
        EXPECT_GE(lag, -0.005);
        EXPECT_LE(lag, 0.1);
        ++checked;
    }
    stream->stop();
    EXPECT_EQ(checked, 5);
}
