/*
 * Runs the X11 display code against a real X server and compares what it reports with what xrandr
 * and a separate xcb connection see. The fixture shrinks the one output to 1920x1080, opens a
 * server and a directory on that layout, and puts the 6000x2400 mode back at the end. Tests create
 * virtual displays through the server, read the result back through the directory, and then check
 * that dropping, cancelling, restoring or the exit path brings the earlier layout back. The last
 * test starts an Xvfb of its own, because it has to kill the server it is connected to.
 */
#include "Fakes/Kit/ManualQueue.hpp"
#include "KestruneHost/Session/DisplayInventory.hpp"
#include "KestruneHost/Session/DisplayMirror.hpp"
#include "KestruneHost/Session/VirtualDisplay.hpp"
#include "KestruneKit/Input/DesktopEventSink.hpp"
#include "KestruneKit/Input/InputInjector.hpp"
#include "KestruneKit/Input/PointerMapping.hpp"
#include "KestrunePlatform/Display/RandRDisplayDirectory.hpp"
#include "KestrunePlatform/Display/X11DisplayServer.hpp"
#include "KestrunePlatform/Events/XTestEventPoster.hpp"

#include "TestSupport/RunCommand.hpp"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrune;

namespace {

// Setup steps that must work compare the result with an empty string, so anything xrandr prints
// there stops the test. The listing commands search the text instead.
std::string run(const std::string& command) {
    return kestrune::testing::runCommand(command);
}

// Xvfb's one output starts covering the whole framebuffer, which leaves no room to grow into: the fixture gives
// it a 1920x1080 mode (as another client would) and puts the framebuffer's own mode back afterwards, so the
// other X tests find the screen they expect.
struct X11DisplayServerTest : ::testing::Test {
    // Modes belong to the X server and outlive the client that made them, so TearDown has to
    // remove them under these same names.
    static constexpr const char* modeName = "kestrune-test-1920x1080";
    // Just a handle: the transaction test creates this mode as 1280x800, and xrandr takes the size
    // from its arguments, not from the name.
    static constexpr const char* tabletMode = "kestrune-test-2752x2064";

    // A mode must exist before it can be added to an output, and be added before the output can
    // switch to it. The server and directory open last, so that they start from the 1920x1080
    // layout.
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (run under scripts/with-xvfb)";
        // The numbers are the clock, four horizontal timings and four vertical ones. Only the
        // visible width and height are set; with a clock of 0 there is no refresh rate, hence the
        // "0 Hz" expected further down.
        run(std::string("xrandr --newmode ") + modeName + " 0 1920 0 0 0 1080 0 0 0");
        run(std::string("xrandr --addmode screen ") + modeName);
        // The two commands above are not checked. If they failed to provide the mode, this one
        // prints an error and the test stops here.
        ASSERT_EQ(run(std::string("xrandr --output screen --mode ") + modeName), "");
        server = X11DisplayServer::open();
        directory = RandRDisplayDirectory::open();
        ASSERT_EQ(server->screenSize(), (std::pair<uint32_t, uint32_t>{1920, 1080}));
    }
    // Runs after every test, so some commands name a monitor or mode that this test never made;
    // their complaints are ignored.
    void TearDown() override {
        directory.reset();
        server.reset();
        run("xrandr --delmonitor 'Other client'");
        // X refuses to remove a mode that is in use, so the output leaves it first, then the mode
        // is taken off the output, and then it is destroyed.
        run("xrandr --output screen --mode 6000x2400");
        run(std::string("xrandr --delmode screen ") + modeName);
        run(std::string("xrandr --rmmode ") + modeName);
        run(std::string("xrandr --delmode screen ") + tabletMode);
        run(std::string("xrandr --rmmode ") + tabletMode);
    }

    // The pointer, moved by the injector to (x, y) of the display's picture, as the X server reports it.
    std::pair<int, int> injectPointer(uint32_t id, float x, float y) {
        // (-1, -1) stands for a display that could not be mapped or a query that failed. It is far
        // from every expected position, so the caller's comparison fails.
        auto mapping = PointerMapping::forDisplay(id, *directory);
        if (!mapping) return {-1, -1};
        auto poster = XTestEventPoster::open();
        {
            InputInjector injector(*mapping, std::make_shared<DesktopEventSink>(poster), InputPermissions(true, true));
            injector.handle(InputEvent{1, 0, InputMessage::PointerMove{x, y}});
            // X orders requests only within one connection, and the position is read over another
            // one below. The motion must therefore have reached the server before the query is
            // sent.
            poster->sync();
        }
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        std::pair<int, int> at{-1, -1};
        if (auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr)) {
            at = {pointer->root_x, pointer->root_y};
            // xcb hands out replies allocated with malloc and owned by the caller, so this is free
            // and not delete.
            std::free(pointer);
        }
        xcb_disconnect(c);
        return at;
    }

    // Displays made from this are locals of the test body, so they are gone before TearDown resets
    // it.
    std::shared_ptr<X11DisplayServer> server;
    std::shared_ptr<RandRDisplayDirectory> directory;
};

bool contains(const std::vector<uint32_t>& ids, uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

// Follows one display from creation to drop and checks both ends through the server, the directory
// and xrandr.
TEST_F(X11DisplayServerTest, AVirtualDisplayIsAMonitorRightOfTheOthersUntilDropped) {
    auto display = VirtualDisplay::create(server, DisplayGeometry::iPadPro13M4, "Kestrune iPad");
    ASSERT_TRUE(display);
    // Kept apart from the display, because the checks after the reset still need the id.
    const uint32_t id = display->displayID();

    // The framebuffer grows to hold both side by side: 1920 + 2752 = 4672 wide, and as high as the
    // taller one, 2064.
    EXPECT_EQ(server->screenSize(), (std::pair<uint32_t, uint32_t>{4672, 2064}));
    EXPECT_TRUE(contains(directory->displayIDs(), id));
    EXPECT_EQ(directory->bounds(id), (Rect{1920, 0, 2752, 2064}));
    // xrandr prints pixels/millimetres for each side, then the offset. 2752 px on 265 mm is about
    // 264 pixels per inch.
    EXPECT_NE(run("xrandr --listmonitors").find("Kestrune iPad 2752/265x2064/199+1920+0"), std::string::npos)
        << run("xrandr --listmonitors");
    EXPECT_EQ(server->vendorNumber(id), VirtualDisplay::vendorID);
    EXPECT_EQ(server->screenName(id), "Kestrune iPad");
    EXPECT_EQ(DisplayMirror::modeText(*server, id), "2752x2064 pt (2752x2064 px, 60 Hz)");

    display.reset();
    EXPECT_FALSE(contains(directory->displayIDs(), id));
    EXPECT_EQ(run("xrandr --listmonitors").find("Kestrune iPad"), std::string::npos);
    EXPECT_EQ(server->screenSize(), (std::pair<uint32_t, uint32_t>{1920, 1080}));
}

TEST_F(X11DisplayServerTest, TheXvfbOutputIsAPlaceholderSoTheVirtualDisplayIsTheDesktop) {
    auto displays = DisplayInventory::online(*server);
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].name, "screen");
    EXPECT_EQ(displays[0].vendor, 0u);
    EXPECT_FALSE(displays[0].isBuiltin);
    EXPECT_FALSE(DisplayInventory::isPhysical(displays[0]));
    EXPECT_EQ(server->outputNames(displays[0].id), (std::vector<std::string>{"screen"}));
    EXPECT_EQ(DisplayMirror::modeText(*server, displays[0].id), "1920x1080 pt (1920x1080 px, 0 Hz)");
    const uint32_t screen = displays[0].id;
    // The inventory and the directory must use the same ids, since the tests pass ids from one to
    // the other.
    EXPECT_EQ(screen, directory->displayIDs().at(0));

    auto display = VirtualDisplay::create(server, DisplayGeometry::iPadPro13M4, "Kestrune iPad");
    ASSERT_TRUE(display);
    const uint32_t id = display->displayID();
    auto queue = std::make_shared<ManualQueue>();
    // The manual queue is never run here, so the outcome comes from start itself and not from a
    // later task. The output is no physical screen, which leaves nothing to mirror.
    auto outcome = DisplayMirror::start(server, queue, id, DisplayInventory::online(*server));
    EXPECT_EQ(outcome.kind, DisplayMirror::Outcome::Case::nothingToMirror);

    // Nobody sees the placeholder, and RandR keeps the pointer inside what a CRTC shows: the placeholder's CRTC
    // shows the virtual display, so the tablet's pointer reaches it.
    EXPECT_EQ(directory->bounds(screen), (Rect{1920, 0, 2752, 2064}));
    // The position is given as fractions of the display: 0.25 * 2752 = 688, added to the left edge
    // at 1920, and 0.75 * 2064 = 1548. One pixel of tolerance allows for rounding.
    auto [x, y] = injectPointer(id, 0.25f, 0.75f);
    EXPECT_NEAR(x, 1920 + 688, 1);
    EXPECT_NEAR(y, 1548, 1);

    display.reset();
    EXPECT_EQ(directory->bounds(screen), (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(server->screenSize(), (std::pair<uint32_t, uint32_t>{1920, 1080}));
    // Dropping the display must also take its mode off the server, or the mode would stay in the
    // listing for other clients.
    EXPECT_EQ(run("xrandr").find("kestrune-2752x2064"), std::string::npos) << run("xrandr");
}

// Three transactions in a row: one cancelled after a failed step, one mirror completed and
// restored, one move completed and restored. Each expects the layout that the one before it left
// behind, so their order matters.
TEST_F(X11DisplayServerTest, ATransactionIsUndoneByCancelAndByRestore) {
    auto display = VirtualDisplay::create(server, DisplayGeometry::iPadPro13M4, "Kestrune iPad");
    ASSERT_TRUE(display);
    const uint32_t master = display->displayID();
    // The order of the ids is not assumed. Just two displays exist at this point, so the one that
    // is not the master is the output.
    const uint32_t screen =
        directory->displayIDs().at(0) == master ? directory->displayIDs().at(1) : directory->displayIDs().at(0);
    // A second virtual display of another size, right of the first: showing it on the output needs scaling.
    auto small = VirtualDisplay::create(server, DisplayGeometry{1280, 800, 1, 60}, "Kestrune small");
    ASSERT_TRUE(small);
    const uint32_t other = small->displayID();
    // The left edge is the sum of the widths before it: 1920 + 2752 = 4672.
    EXPECT_EQ(directory->bounds(other), (Rect{4672, 0, 1280, 800}));
    EXPECT_EQ(directory->bounds(screen), (Rect{1920, 0, 2752, 2064})); // still showing the first one

    // Xvfb's CRTC cannot scale: mirroring fails with the server's own error, and cancelling undoes the move.
    auto config = server->beginConfiguration().configuration;
    ASSERT_TRUE(config);
    // This step succeeds before the next one fails, so the cancel has a real move to undo.
    EXPECT_EQ(config->configureOrigin(other, 0, 0), DisplayServer::success);
    EXPECT_EQ(config->configureMirror(screen, other), 2); // BadValue from RRSetCrtcTransform
    config->cancel();
    EXPECT_EQ(directory->bounds(other), (Rect{4672, 0, 1280, 800}));
    EXPECT_EQ(directory->bounds(screen), (Rect{1920, 0, 2752, 2064}));
    // 1920 + 2752 + 1280 = 5952 wide: the cancelled move to the origin has not shrunk the
    // framebuffer either.
    EXPECT_EQ(server->screenSize(), (std::pair<uint32_t, uint32_t>{5952, 2064}));

    // Given a mode of the small display's size, the output's CRTC shows it unscaled, and input mapped onto it
    // lands inside it. Restore puts the output back.
    run(std::string("xrandr --newmode ") + tabletMode + " 0 1280 0 0 0 800 0 0 0");
    ASSERT_EQ(run(std::string("xrandr --addmode screen ") + tabletMode), "");
    config = server->beginConfiguration().configuration;
    ASSERT_TRUE(config);
    EXPECT_EQ(config->configureMirror(screen, other), DisplayServer::success);
    EXPECT_EQ(config->complete(), DisplayServer::success);
    config.reset();
    // A display that mirrors answers with the id of its source, and one that shows its own picture
    // answers 0.
    EXPECT_EQ(server->mirrorsDisplay(screen), other);
    EXPECT_EQ(server->mirrorsDisplay(other), 0u);
    EXPECT_EQ(directory->bounds(screen), (Rect{4672, 0, 1280, 800}));
    // 0.25 * 1280 = 320 right of the edge at 4672, and 0.75 * 800 = 600 down.
    auto [x, y] = injectPointer(other, 0.25f, 0.75f);
    EXPECT_NEAR(x, 4672 + 320, 1);
    EXPECT_NEAR(y, 600, 1);
    server->restorePermanentConfiguration();
    // Restoring goes back to what the output showed before the transaction, the first virtual
    // display, and not to its own 1920x1080 picture.
    EXPECT_EQ(server->mirrorsDisplay(screen), master);
    EXPECT_EQ(directory->bounds(screen), (Rect{1920, 0, 2752, 2064}));

    // A completed move of a virtual display lasts until restore.
    config = server->beginConfiguration().configuration;
    ASSERT_TRUE(config);
    EXPECT_EQ(config->configureOrigin(other, 0, 0), DisplayServer::success);
    EXPECT_EQ(config->complete(), DisplayServer::success);
    config.reset();
    EXPECT_EQ(directory->bounds(other), (Rect{0, 0, 1280, 800}));
    // In this layout the small display becomes the main one through its move to (0, 0).
    EXPECT_TRUE(server->isMain(other));
    server->restorePermanentConfiguration();
    EXPECT_EQ(directory->bounds(other), (Rect{4672, 0, 1280, 800}));
    EXPECT_EQ(server->screenSize(), (std::pair<uint32_t, uint32_t>{5952, 2064}));

    small.reset();
    display.reset();
    EXPECT_EQ(directory->bounds(screen), (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(server->screenSize(), (std::pair<uint32_t, uint32_t>{1920, 1080}));
}

// Leaves a completed move in place, so the exit path has to undo a changed layout as well as
// remove the display.
TEST_F(X11DisplayServerTest, TheExitPathRemovesVirtualDisplaysAndRestoresTheScreen) {
    auto display = VirtualDisplay::create(server, DisplayGeometry{1280, 800, 1, 60}, "Kestrune iPad");
    ASSERT_TRUE(display);
    const uint32_t id = display->displayID();
    auto config = server->beginConfiguration().configuration;
    ASSERT_TRUE(config);
    ASSERT_EQ(config->configureOrigin(id, 0, 0), DisplayServer::success);
    ASSERT_EQ(config->complete(), DisplayServer::success);
    config.reset();

    // A static call that gets no server, so it has to find the open ones by itself.
    X11DisplayServer::restoreAllForExit();
    EXPECT_FALSE(contains(directory->displayIDs(), id));
    EXPECT_EQ(directory->bounds(directory->displayIDs().at(0)), (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(server->screenSize(), (std::pair<uint32_t, uint32_t>{1920, 1080}));
    display.reset(); // already gone: nothing more happens
    EXPECT_EQ(server->screenSize(), (std::pair<uint32_t, uint32_t>{1920, 1080}));
}

TEST_F(X11DisplayServerTest, TheCallbackReportsAMonitorAddedByAnotherClient) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    // Reports arrive on another thread while the test waits, so the list is guarded by the lock
    // and each report wakes the waiter.
    auto observer = server->addReconfigurationObserver([&](uint32_t id, uint32_t flags) {
        std::lock_guard guard(lock);
        calls.emplace_back(id, flags);
        changed.notify_all();
    });
    // 800 px on 200 mm by 600 px on 150 mm at the origin; "none" ties the monitor to no output.
    ASSERT_EQ(run("xrandr --setmonitor 'Other client' 800/200x600/150+0+0 none"), "");
    uint32_t added = 0;
    {
        std::unique_lock guard(lock);
        // The predicate is checked before the first sleep, so a report that arrived while xrandr
        // was still running is not missed. The ten seconds matter only when the report never
        // comes.
        changed.wait_for(guard, std::chrono::seconds(10), [&] {
            for (auto [id, flags] : calls)
                if (flags == DisplayServer::addFlag) added = id;
            return added != 0;
        });
    }
    // The observer holds references to the lock, the condition and the list, so it must be gone
    // before they are.
    server->removeReconfigurationObserver(observer);
    ASSERT_NE(added, 0u);
    EXPECT_EQ(server->screenName(added), "Other client");
    EXPECT_EQ(server->vendorNumber(added), 0u); // a monitor of no output has no EDID: a placeholder
}

namespace {

// An X server of the test's own, which the test can take away.
struct PrivateXvfb {
    // -1 while no child runs. stop() sets it back, so the destructor does not signal or wait for
    // the same child twice.
    pid_t pid = -1;
    // Stays empty when the server did not start; the test asserts on this first.
    std::string display;
    // With -displayfd, Xvfb picks a free display number and writes it to that descriptor once it
    // is ready. Reading the pipe therefore both learns the number and waits for the start.
    PrivateXvfb() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            // Puts the pipe's writing end on descriptor 3, the number given on the command line.
            dup2(fds[1], 3);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", nullptr);
            // Reached only when exec fails. _exit skips the exit handlers and buffers copied from
            // the test process, and the pipe then closes without a number.
            _exit(127);
        }
        // If the parent kept its writing end open, the read would never see the end of the pipe
        // after a failed start and would block.
        close(fds[1]);
        char number[16] = {};
        ssize_t n = read(fds[0], number, sizeof number - 1);
        close(fds[0]);
        // Cuts the newline: "5\n" is read as n = 2, keeps one character and gives ":5".
        if (n > 0) display = ":" + std::string(number, size_t(n - (number[n - 1] == '\n' ? 1 : 0)));
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Waiting for the child means the server is really gone when stop() returns, which the
            // lost-connection test relies on.
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~PrivateXvfb() { stop(); }
};

} // namespace

// After the server dies, each call must return its own empty or error value instead of throwing or
// blocking.
TEST(X11DisplayServerLostTest, ALostConnectionIsReportedOnceAndNothingFails) {
    PrivateXvfb x;
    ASSERT_FALSE(x.display.empty());
    auto server = X11DisplayServer::open(x.display);
    std::atomic<int> reports{0};
    server->setConnectionLostHandler([&] { ++reports; });
    // Shows that the connection worked before it is taken away, so the empty list afterwards comes
    // from the loss.
    ASSERT_EQ(server->onlineDisplays().size(), 1u);

    x.stop();
    EXPECT_TRUE(server->onlineDisplays().empty());
    auto begun = server->beginConfiguration();
    EXPECT_FALSE(begun.configuration);
    EXPECT_EQ(begun.error, DisplayServer::connectionLost);
    EXPECT_FALSE(server->createVirtual(VirtualDisplay::descriptor(DisplayGeometry::iPadPro13M4, "Kestrune iPad")));
    EXPECT_EQ(server->displayMode(1), std::nullopt);
    EXPECT_TRUE(server->isConnectionLost());
    server->restorePermanentConfiguration();
    server.reset(); // the event thread ends too
    // Read after the server object is gone, so a second report during its destruction would be
    // counted too.
    EXPECT_EQ(reports.load(), 1);
}
