/*
 * Checks the RandR display directory against a live X server, with a second, independent
 * connection as the measure of what is true. The tests compare bounds, modes and pointer mappings
 * with the monitors that connection reads, and one adds a monitor of its own and removes it again.
 * The others cover unknown identifiers, an X error on the directory's connection, a display that
 * can't be opened and the effect of rotation on the mode's width. They share one server, so a
 * monitor left behind would upset the tests that count on a single display.
 */
#include "KestruneKit/Input/PointerMapping.hpp"
#include "KestrunePlatform/Display/RandRDisplayDirectory.hpp"
#include "KestrunePlatform/Events/X11Connection.hpp"

// gtest before Xlib: Xlib's None and Bool macros break gtest's headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

using namespace kestrune;

namespace {

// The test's own view of the display, as any RandR client reads it.
struct Client {
    // Opens the display named by the environment. It is null when that fails, and the other
    // members need a real connection, so tests assert on it first.
    Display* display = XOpenDisplay(nullptr);
    ~Client() {
        if (display) XCloseDisplay(display);
    }
    Window root() const { return DefaultRootWindow(display); }
    std::vector<XRRMonitorInfo> monitors() {
        int count = 0;
        XRRMonitorInfo* all = XRRGetMonitors(display, root(), True, &count);
        // The structures are copied before their block is freed. Names, positions and sizes stay
        // usable in the copies, but their `outputs` pointers lead into the freed block and must
        // not be followed.
        std::vector<XRRMonitorInfo> out(all, all + count);
        XRRFreeMonitors(all);
        return out;
    }
};

} // namespace

TEST(RandRDisplayDirectoryTest, TheXvfbScreenIsOneDisplayAtTheOrigin) {
    Client client;
    ASSERT_NE(client.display, nullptr);
    auto monitors = client.monitors();
    ASSERT_EQ(monitors.size(), 1u);
    const auto& m = monitors[0];
    auto directory = RandRDisplayDirectory::open();
    auto ids = directory->displayIDs();
    // A display's identifier is the atom that names its RandR monitor, which lets a test work out
    // the expected one from its own connection.
    ASSERT_EQ(ids, std::vector<uint32_t>{uint32_t(m.name)});
    EXPECT_EQ(directory->bounds(ids[0]), (Rect{0, 0, double(m.width), double(m.height)}));
    // Both numbers are the width: the mode is as wide in pixels as the display is in its own
    // coordinates, which is why the scale below is 1.
    EXPECT_EQ(directory->currentMode(ids[0]), (DisplayMode{m.width, m.width}));

    auto mapping = PointerMapping::forDisplay(ids[0], *directory);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->scale, 1.0);
    // The far corner maps to the last pixel, not one past it: on a screen 1280 wide, x = 1 gives
    // 1279.
    EXPECT_EQ(mapping->point(1, 1), (Point{double(m.width - 1), double(m.height - 1)}));
}

TEST(RandRDisplayDirectoryTest, AMonitorOverPartOfAnOutputShowsItsOwnShareOfTheMode) {
    Client client;
    ASSERT_NE(client.display, nullptr);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(client.display, client.root());
    ASSERT_TRUE(resources && resources->noutput > 0);
    RROutput output = resources->outputs[0];
    XRRFreeScreenResources(resources);
    // One more than half keeps the share apart from both the full width and its half: 1280 gives
    // 641. A directory that reported the whole output's mode would return 1280 and a scale other
    // than 1.
    const int width = client.monitors()[0].width / 2 + 1;

    XRRMonitorInfo* monitor = XRRAllocateMonitor(client.display, 1);
    monitor->name = XInternAtom(client.display, "KESTRUNE-PART", False);
    monitor->x = 0, monitor->y = 0, monitor->width = width, monitor->height = 400;
    monitor->mwidth = 100, monitor->mheight = 100;
    monitor->outputs[0] = output;
    XRRSetMonitor(client.display, client.root(), monitor);
    // The directory asks over a connection of its own, so the server must have handled the new
    // monitor before it is opened.
    XSync(client.display, False);

    auto directory = RandRDisplayDirectory::open();
    EXPECT_EQ(directory->currentMode(uint32_t(monitor->name)), (DisplayMode{width, width}));
    EXPECT_EQ(PointerMapping::forDisplay(uint32_t(monitor->name), *directory)->scale, 1.0);

    // The identifier is read from the structure, so the monitor is deleted on the server before
    // the structure is freed.
    XRRDeleteMonitor(client.display, client.root(), monitor->name);
    XRRFreeMonitors(monitor);
    XSync(client.display, False);
}

TEST(RandRDisplayDirectoryTest, AnUnknownIdentifierHasNoBoundsAndNoMapping) {
    auto directory = RandRDisplayDirectory::open();
    EXPECT_EQ(directory->bounds(1), Rect{});
    EXPECT_EQ(directory->currentMode(1), std::nullopt);
    EXPECT_FALSE(PointerMapping::forDisplay(1, *directory));
}

// A directory whose connection meets the error a vanished output or CRTC gives, with Xlib's default handler, which
// exits the process, still in place for every other connection.
struct DirectoryMeetingAnError : RandRDisplayDirectory {
    // Deriving from the directory gives access to `connection_`, so the failing request goes out
    // on the very connection whose error handling is tested.
    DirectoryMeetingAnError() : RandRDisplayDirectory(X11Connection::open({})) {}
    uint64_t queryAVanishedCrtc() {
        Display* display = connection_->display();
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
        // The identifier belongs to no CRTC, so the server answers with an error. The request
        // waits for its reply, so the error has been counted by the time errorCount() is read.
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, RRCrtc(0x1FFFFFFF));
        if (crtc) XRRFreeCrtcInfo(crtc);
        XRRFreeScreenResources(resources);
        return connection_->errorCount();
    }
};

TEST(RandRDisplayDirectoryTest, AnXErrorOnItsConnectionDoesNotEndTheProcess) {
    DirectoryMeetingAnError directory;
    EXPECT_EQ(directory.queryAVanishedCrtc(), 1u);
    // The directory must still answer on the same connection after the error, not merely survive
    // it.
    EXPECT_EQ(directory.displayIDs().size(), 1u);
}

TEST(RandRDisplayDirectoryTest, OpeningAMissingDisplayFails) {
    EXPECT_THROW(RandRDisplayDirectory::open(":4999"), RandRDisplayDirectory::Error);
}

TEST(RandRDisplayDirectoryTest, AQuarterTurnMakesTheModeHeightTheWidth) {
    // Rotations as RandR numbers them: normal 1, left 2, inverted 4, right 8; reflections 16 and 32.
    EXPECT_EQ(RandRDisplayDirectory::modePixelWidth(1920, 1080, 1), 1920);
    EXPECT_EQ(RandRDisplayDirectory::modePixelWidth(1920, 1080, 2), 1080);
    // Reflection bits are added to the rotation and must not affect the choice: 4 | 16 is 20 and
    // keeps 1920, while 8 | 32 is 40 and still swaps to 1080.
    EXPECT_EQ(RandRDisplayDirectory::modePixelWidth(1920, 1080, 4 | 16), 1920);
    EXPECT_EQ(RandRDisplayDirectory::modePixelWidth(1920, 1080, 8 | 32), 1080);
}
