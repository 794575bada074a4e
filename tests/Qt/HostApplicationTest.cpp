// The host's launch, its test switch, a desktop without a tray, and quitting by menu or signal.
#include "KestruneHost/App/Qt/HostApplication.hpp"
#include "App/HostLogCapture.hpp"
#include "KestruneHost/App/Qt/TrayIconRenderer.hpp"
#include "Qt/HostWiringFakes.hpp"
#include "Qt/QtTestApplication.hpp"

#include <QSystemTrayIcon>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

using namespace kestrune;
using namespace kestrune::testing;

namespace {

// Runs the event loop in short turns until the condition holds. The limit is 500 turns, not a
// length of time, since a turn with nothing pending can return early. The condition is asked once
// more at the end, so one met in the last turn counts.
template <typename Done> bool pumpUntil(Done done) {
    for (int i = 0; i < 500 && !done(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

class HostApplicationTest : public ::testing::Test {
protected:
    void SetUp() override { qtTestApplication(); }
    void TearDown() override {
        // The environment belongs to the whole process: left set, the switch would keep the host
        // of the next test from launching.
        unsetenv(HostApplication::testSwitchVariable);
        drainEvents();
    }
};

} // namespace

TEST_F(HostApplicationTest, UnderTheTestSwitchNothingIsBuilt) {
    for (const char* value : {"", "1"}) {
        setenv(HostApplication::testSwitchVariable, value, 1);
        HostApplication host(fakeWiring());
        // A refused launch is an ordinary result, not an exception, and model() and tray() then
        // stay null.
        EXPECT_FALSE(host.launch());
        EXPECT_EQ(host.model(), nullptr);
        EXPECT_EQ(host.tray(), nullptr);
    }
}

TEST_F(HostApplicationTest, WithoutATrayItSaysSoAndKeepsServing) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()); // the offscreen platform has none
    // Taken before the host exists, so that only lines of this launch are searched in the shared
    // log.
    size_t mark = HostLogCapture::shared().mark();
    HostApplication host(fakeWiring());
    ASSERT_TRUE(host.launch());
    ASSERT_TRUE(pumpUntil([&] { return host.model()->listenerStatus() == "Listening on port 40000"; }));
    auto lines = HostLogCapture::shared().since(mark);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "host: no system tray on this desktop — serving without an icon"),
              lines.end());
    EXPECT_EQ(host.icon()->state, HostState::idle);
    // A notification that leaves the state as it was draws nothing.
    int renders = host.icon()->renderCount();
    host.model()->onChange();
    EXPECT_EQ(host.icon()->renderCount(), renders);
    host.model()->openPairingWindow();
    EXPECT_EQ(host.icon()->state, HostState::pairing); // the icon follows the model
    EXPECT_EQ(host.icon()->renderCount(), renders + 1);
    EXPECT_EQ(host.tray()->toolTip(), "Kestrune Host — waiting for an iPad to pair");
}

TEST_F(HostApplicationTest, ARefusedScreenRecordingShowsFailedRightAtLaunch) {
    // The first of the three flags is the refused one. No events are pumped before the checks, so
    // launch() itself must set the state.
    HostApplication host(fakeWiring({false, true, true}));
    ASSERT_TRUE(host.launch());
    EXPECT_EQ(host.icon()->state, HostState::failed);
    EXPECT_EQ(host.tray()->toolTip(), "Kestrune Host — not working");
}

TEST_F(HostApplicationTest, QuitAndTheTerminationSignalsRestoreTheDisplaysAndLeaveTheEventLoop) {
    for (int signal : {0, SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        auto wiring = fakeWiring();
        // Declared before the host, so it outlives the callback that the host holds.
        int restores = 0;
        wiring.restoreDisplays = [&] { ++restores; };
        HostApplication host(std::move(wiring));
        // Must come before a signal is raised, since by default SIGTERM and SIGINT end the
        // process.
        host.handleTerminationSignals();
        ASSERT_TRUE(host.launch());
        // 0: the menu's Quit.
        QTimer start;
        start.setSingleShot(true);
        // The timer fires only once exec() is running. Quitting before that would have no loop to
        // leave.
        QObject::connect(&start, &QTimer::timeout, [&] { signal == 0 ? host.quit() : void(::raise(signal)); });
        start.start(0);
        bool timedOut = false;
        QTimer watchdog; // stopped with this scope
        watchdog.setSingleShot(true);
        // Ends the loop if the host does not, so a failure is reported rather than hanging the
        // run.
        QObject::connect(&watchdog, &QTimer::timeout, [&] {
            timedOut = true;
            QCoreApplication::quit();
        });
        watchdog.start(10000);
        QCoreApplication::exec();
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(restores, 1);
    }
}
