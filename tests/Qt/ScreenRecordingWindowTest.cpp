// The screen-recording explainer's two stages, one window at a time, one callback per window.
#include "KestruneHost/App/Qt/ScreenRecordingWindow.hpp"
#include "App/HostLogCapture.hpp"
#include "Fakes/Kit/ManualQueue.hpp"
#include "KestruneHost/App/HostPermission.hpp"
#include "Qt/QtTestApplication.hpp"

#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace kestrune;
using namespace kestrune::testing;
using namespace std::chrono_literals;

namespace {

class ScreenRecordingWindowTest : public ::testing::Test {
protected:
    void SetUp() override { qtTestApplication(); }
    // The shared window outlives a test body, and its callbacks capture the fixture. Closing it
    // and draining the deferred deletion removes it before the fixture's members go and before the
    // next test asks for a window.
    void TearDown() override {
        if (auto* window = ScreenRecordingWindow::shared()) window->close();
        drainEvents();
    }
    // The lambdas read the fixture's members when they are called, not when the window is made. A
    // test can therefore set `granted` after present() and the window's recheck sees the new
    // value.
    ScreenRecordingWindow::Services services() {
        return {queue, [this] { return granted; }, [this] { ++requests; },
                [this](const QString& url) { opened.push_back(url.toStdString()); }, [this] { return obstacle; }};
    }
    std::vector<std::string> logSince(size_t mark) { return HostLogCapture::shared().since(mark); }

    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
    bool granted = false;
    CaptureObstacle obstacle;
    int requests = 0;
    std::vector<std::string> opened;
};

} // namespace

TEST_F(ScreenRecordingWindowTest, NothingWhenCaptureIsGranted) {
    granted = true;
    int resolved = 0;
    ScreenRecordingWindow::present(services(), [&] { ++resolved; });
    EXPECT_EQ(ScreenRecordingWindow::shared(), nullptr);
    // Nothing was shown, so nothing is resolved: the callback belongs to a window, and present()
    // does not run it when capture is already granted.
    EXPECT_EQ(resolved, 0);
}

TEST_F(ScreenRecordingWindowTest, ThreeCallersGetOneWindowAndOnlyTheFirstCallbackRunsOnce) {
    // Holds the caller numbers rather than a count, so the test can tell whose callback ran.
    // `caller` is captured by value because the callbacks run after the loop variable is gone.
    std::vector<int> resolved;
    for (int caller = 1; caller <= 3; ++caller)
        ScreenRecordingWindow::present(services(), [&, caller] { resolved.push_back(caller); });
    auto* window = ScreenRecordingWindow::shared();
    ASSERT_NE(window, nullptr);
    int windows = 0;
    // topLevelWidgets() also lists hidden widgets, so only visible ones of this type are counted;
    // two extra calls to present() must not add a second.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (dynamic_cast<ScreenRecordingWindow*>(widget) && widget->isVisible()) ++windows;
    EXPECT_EQ(windows, 1);
    EXPECT_EQ(window->windowTitle(), "Kestrune Host");
    EXPECT_EQ(window->size(), QSize(420, 380));
    window->close();
    drainEvents();
    EXPECT_EQ(resolved, std::vector<int>{1});
    EXPECT_EQ(ScreenRecordingWindow::shared(), nullptr);
}

TEST_F(ScreenRecordingWindowTest, ContinueThenGrantedWithinTheSecondCloses) {
    int resolved = 0;
    ScreenRecordingWindow::present(services(), [&] { ++resolved; });
    // A QPointer turns null when its object is deleted, which lets the last check tell a deleted
    // window from one that is merely hidden.
    QPointer<ScreenRecordingWindow> window = ScreenRecordingWindow::shared();
    EXPECT_EQ(window->state(), ScreenRecordingWindow::State::explain);
    EXPECT_EQ(window->actionButton()->text(), "Continue");
    EXPECT_TRUE(window->noteLabel()->text().isEmpty());
    EXPECT_TRUE(window->bodyLabel()->text().startsWith("Your iPad shows what is on this computer"));
    size_t mark = HostLogCapture::shared().mark();
    window->actionButton()->click();
    EXPECT_EQ(requests, 1);
    granted = true;
    // The permission is already there, yet nothing resolves at 999 ms: the window looks again only
    // once the full second is reached. The next 1 ms brings the total to 1000 ms and runs the
    // recheck, which resolves and closes.
    queue->advance(999ms);
    EXPECT_EQ(resolved, 0);
    queue->advance(1ms);
    EXPECT_EQ(resolved, 1);
    EXPECT_EQ(logSince(mark), (std::vector<std::string>{"host: asking for Screen Recording from the explainer",
                                                        "host: Screen Recording granted"}));
    drainEvents();
    EXPECT_TRUE(window.isNull());
}

TEST_F(ScreenRecordingWindowTest, StillDeniedMovesToTheSettingsStage) {
    int resolved = 0;
    ScreenRecordingWindow::present(services(), [&] { ++resolved; });
    auto* window = ScreenRecordingWindow::shared();
    size_t mark = HostLogCapture::shared().mark();
    // `granted` stays false through the recheck, so the same window moves on from explain to
    // settings instead of closing.
    window->actionButton()->click();
    queue->advance(1s);
    EXPECT_EQ(logSince(mark),
              (std::vector<std::string>{"host: asking for Screen Recording from the explainer",
                                        "host: Screen Recording still denied after the prompt — offering Settings"}));
    EXPECT_EQ(window->state(), ScreenRecordingWindow::State::settings);
    EXPECT_EQ(window->actionButton()->text(), "Open Help");
    // The same button now opens the help address. That is not an outcome: the window stays up and
    // the callback waits until the window is closed.
    window->actionButton()->click();
    EXPECT_EQ(opened, std::vector<std::string>{std::string(settingsURL(HostPermission::screenRecording))});
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(resolved, 0);
    window->close();
    EXPECT_EQ(resolved, 1);
}

TEST_F(ScreenRecordingWindowTest, ClosingBeforeTheRecheckRunsTheCallbackOnceAndTheRecheckNothing) {
    int resolved = 0;
    ScreenRecordingWindow::present(services(), [&] { ++resolved; });
    auto* window = ScreenRecordingWindow::shared();
    window->actionButton()->click();
    // Closes the window while the recheck is still due in the queue. The callback runs for the
    // close, and the recheck must later find nothing to do.
    window->close();
    drainEvents();
    // Marked after the close, so the log lines of the click are left out and any line found below
    // could only come from the late recheck, which falls due within the 2 s.
    size_t mark = HostLogCapture::shared().mark();
    queue->advance(2s);
    EXPECT_EQ(resolved, 1);
    EXPECT_TRUE(logSince(mark).empty());
}

TEST_F(ScreenRecordingWindowTest, TheSecondStageSaysWhatStandsInTheWayAndWhatToDo) {
    using Case = CaptureObstacle::Case;
    // One obstacle and the texts it must lead to. The body is matched by pieces, so its other
    // wording may change, while the note must match exactly.
    struct Row {
        const char* name;
        CaptureObstacle obstacle;
        std::vector<std::string> body; // all of these appear in it
        std::string note;
    };
    const Row rows[] = {
        {"Wayland session",
         {Case::waylandSession, "", {}},
         {"runs on Wayland", "needs an X11 session", "Log out, choose an X11 session"},
         "Logging out ends Kestrune Host; start it again once you are logged in to the X11 session."},
        {"one extension missing",
         {Case::missingExtensions, "", {"MIT-SHM"}},
         {"does not offer the MIT-SHM extension,", "Enable it in the X server's configuration"},
         "Restarting the X server ends Kestrune Host; start it again afterwards."},
        {"two extensions missing",
         {Case::missingExtensions, "", {"MIT-SHM", "XFIXES"}},
         {"the MIT-SHM and XFIXES extensions,", "Enable them"},
         "Restarting the X server ends Kestrune Host; start it again afterwards."},
        {"no display",
         {Case::noDisplay, ":7", {}},
         {"could not open the X display “:7”", "Start it inside an X11 session"},
         "Kestrune Host checks again every second and notices the display once it opens."},
        {"nothing known",
         {},
         {"still cannot capture this computer's screen"},
         "Kestrune Host checks again every second and notices the change by itself."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Set before present(), since the window asks for the obstacle through services();
        // `granted` stays false, so one click and one second lead each row to the settings stage.
        obstacle = row.obstacle;
        ScreenRecordingWindow::present(services(), [] {});
        QPointer<ScreenRecordingWindow> window = ScreenRecordingWindow::shared();
        window->actionButton()->click();
        queue->advance(1s);
        ASSERT_EQ(window->state(), ScreenRecordingWindow::State::settings);
        const std::string body = window->bodyLabel()->text().toStdString();
        for (const auto& piece : row.body)
            EXPECT_NE(body.find(piece), std::string::npos) << body;
        // Nothing about a switch or a second prompt that this desktop does not have.
        for (const char* untrue : {"will not ask again", "next to Kestrune Host in the list", "switched off"})
            EXPECT_EQ(body.find(untrue), std::string::npos) << body;
        EXPECT_EQ(window->noteLabel()->text().toStdString(), row.note);
        drainEvents(); // laid out again for the new texts, which show whole
        // heightForWidth() is the height the wrapped text needs at the label's present width; a
        // smaller height would cut off the last lines of a long text.
        for (QLabel* label : {window->bodyLabel(), window->noteLabel()})
            EXPECT_GE(label->height(), label->heightForWidth(label->width()));
        // Each row needs a window of its own. If this one stayed, the next present() would keep
        // it, already in the settings stage and with the previous row's texts.
        window->close();
        drainEvents();
    }
}
