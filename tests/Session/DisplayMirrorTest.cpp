/*
 * Drives display mirroring against a fake server that records each configuration request, with a
 * manual queue standing in for time. Starting a mirror opens one transaction, moves the master
 * display to the origin, points the physical displays at it and completes; the tests compare that
 * request list and the log lines word for word. A running mirror also observes the server and
 * takes in displays added later. Restoring, or dropping the mirror, undoes all of it. The log file
 * is shared by the whole process, so tests discard earlier lines before they compare.
 */
#include "KestruneHost/Session/DisplayMirror.hpp"
#include "Fakes/Kit/ManualQueue.hpp"
#include "Fakes/Platform/FakeDisplayServer.hpp"
#include "KestruneHost/Session/HostLog.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

using namespace kestrune;
using Case = DisplayMirror::Outcome::Case;
using Failures = FakeDisplayServer::Failures;

namespace {

// The log path is read at first use: point it at a private folder before anything logs.
kestrune::testing::TemporaryFolder& stateFolder() {
    static kestrune::testing::TemporaryFolder folder("display-mirror-test");
    return folder;
}
// Initialised before main, so the variable is in place before a test body can log. The lambda
// exists only to run setenv at that point.
const bool stateFolderSet = [] {
    setenv("XDG_STATE_HOME", stateFolder().path().c_str(), 1);
    return true;
}();

// The log's lines since the last call, without their time stamps.
std::vector<std::string> newLogLines() {
    // Kept across calls and tests, as the log file is. Each call reads the whole file again and
    // returns what lies beyond this count, so calling it and ignoring the result discards the
    // lines so far.
    static size_t seen = 0;
    hostLogFlush();
    std::ifstream file(hostLogPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line.size() > 13 ? line.substr(13) : line);
    // The clamp keeps the start iterator within the vector if the file holds fewer lines than were
    // seen before.
    std::vector<std::string> fresh(lines.begin() + std::min(seen, lines.size()), lines.end());
    seen = lines.size();
    return fresh;
}

// 4096 in decimal, which is how it appears in the expected requests and log lines.
constexpr uint32_t master = 0x1000;

// Without a mode argument the display has none, and the log then says "no mode" for it.
FakeDisplayServer::Display display(uint32_t id, uint32_t vendor, bool builtin, std::string name, Rect bounds,
                                   std::optional<DisplayServer::Mode> mode = std::nullopt) {
    FakeDisplayServer::Display d;
    d.id = id;
    d.vendor = vendor;
    d.isBuiltin = builtin;
    d.name = std::move(name);
    d.bounds = bounds;
    d.mode = mode;
    return d;
}

// Each test starts with the built-in display at the origin and the master to its right, at x 1512.
// That position is what a restore has to bring back. The server and the queue are new for each
// test.
struct DisplayMirrorTest : ::testing::Test {
    void SetUp() override {
        newLogLines();
        server->plug(display(1, 0x0610, true, "Built-in Retina Display", {0, 0, 1512, 982},
                             DisplayServer::Mode{1512, 982, 3024, 1964, 119.88}));
        server->plug(display(master, 0xEEEE, false, "Kestrune iPad", {1512, 0, 1376, 1032},
                             DisplayServer::Mode{1376, 1032, 2752, 2064, 60}));
    }
    // Placed at 1512 + 1376 = 2888, right after the master, and without a mode.
    void plugExternal() { server->plug(display(2, 0x10AC, false, "DELL U2720Q", {2888, 0, 2560, 1440})); }
    DisplayMirror::Outcome start() {
        return DisplayMirror::start(server, queue, master, DisplayInventory::online(*server));
    }

    std::shared_ptr<FakeDisplayServer> server = FakeDisplayServer::make();
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
};

} // namespace

TEST_F(DisplayMirrorTest, MirrorsOnlyPhysicalDisplaysAndLogsEachChange) {
    // Its vendor is an ordinary one, so only the name keeps this display out of the mirroring.
    server->plug(display(3, 0x0610, false, "BetterDisplay Dummy", {5000, 0, 100, 100}));
    server->clearRequests();
    auto outcome = start();
    ASSERT_EQ(outcome.kind, Case::mirrored);
    // The move to the origin and the mirroring share one transaction, so the displays change
    // together. Display 3 gets no request.
    EXPECT_EQ(server->requests(),
              (std::vector<std::string>{"begin", "origin 4096 0 0", "mirror 1 of 4096", "complete"}));
    EXPECT_EQ(outcome.mirror->mirrored(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{
                                 "mirror: display 1 (Built-in Retina Display, builtin) 1512x982 pt (3024x1964 px, "
                                 "119 Hz) → 1512x982 pt (3024x1964 px, 119 Hz), mirrors 4096",
                                 "mirror: display 4096 is main, bounds (0.0, 0.0, 1376.0, 1032.0)"}));
    // The observer is what lets displays plugged in later join the mirror; it has to be gone again
    // after the restore.
    EXPECT_EQ(server->observerCount(), 1u);

    outcome.mirror->restore();
    EXPECT_EQ(server->observerCount(), 0u);
    EXPECT_EQ(server->mirrorsDisplay(1), 0u);
    EXPECT_EQ(server->bounds(master), (Rect{1512, 0, 1376, 1032}));
}

TEST_F(DisplayMirrorTest, NothingToMirrorWithoutAPhysicalDisplay) {
    auto only = FakeDisplayServer::make();
    only->plug(display(master, 0xEEEE, false, "Kestrune iPad", {0, 0, 1376, 1032}));
    only->plug(display(5, 0x0610, false, "betterDISPLAY virtual", {1376, 0, 800, 600}));
    // Nothing here is physical: the master is the mirroring target, display 5 fails on its name in
    // mixed case, and display 6 on vendor 0. The empty request list shows that no transaction is
    // even opened.
    only->plug(display(6, 0, false, "screen", {0, 0, 1920, 1080}));
    only->clearRequests();
    auto outcome = DisplayMirror::start(only, queue, master, DisplayInventory::online(*only));
    EXPECT_EQ(outcome.kind, Case::nothingToMirror);
    EXPECT_FALSE(outcome.mirror);
    EXPECT_TRUE(only->requests().empty());
}

TEST_F(DisplayMirrorTest, EachConfigureFailureCancelsOrRestores) {
    struct FailureCase {
        const char* why;
        Failures failures;
        std::string reason;
        std::vector<std::string> requests;
    };
    // One failure per step. The mirror error is keyed by display id, so display 1 succeeds before
    // display 2 fails with 2. refuseMirror lets the calls succeed while the display does not
    // follow.
    Failures begin, origin, mirror, complete, refused;
    begin.begin = true;
    origin.origin = 8;
    mirror.mirror[2] = 2;
    complete.complete = -3;
    refused.refuseMirror = {2};
    const std::vector<std::string> both = {"begin", "origin 4096 0 0", "mirror 1 of 4096", "mirror 2 of 4096"};
    auto with = [&](std::vector<std::string> tail) {
        auto all = both;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    // The tail of the requests depends on how far the transaction got. If begin fails there is
    // nothing to cancel; a failure between begin and complete cancels; once complete has been
    // tried only the restore is left. In the last row no call reports an error, so the refusal is
    // found by looking at the display afterwards.
    const FailureCase cases[] = {
        {"begin", begin, "CGBeginDisplayConfiguration failed", {"begin", "restore"}},
        {"origin",
         origin,
         "moving display 4096 to the origin failed (8)",
         {"begin", "origin 4096 0 0", "cancel", "restore"}},
        {"one display", mirror, "mirroring display 2 (DELL U2720Q) failed (2)", with({"cancel", "restore"})},
        {"complete", complete, "CGCompleteDisplayConfiguration failed (-3)", with({"complete", "restore"})},
        {"a display did not follow", refused, "DELL U2720Q did not take the mirror", with({"complete", "restore"})},
    };
    plugExternal();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        server->setFailures(c.failures);
        server->clearRequests();
        auto outcome = start();
        EXPECT_EQ(outcome.kind, Case::failed);
        EXPECT_EQ(outcome.reason, c.reason);
        EXPECT_FALSE(outcome.mirror);
        EXPECT_EQ(server->requests(), c.requests);
        // Whatever took effect is undone, and the dropped mirror neither restores again nor keeps observing.
        EXPECT_EQ(server->mirrorsDisplay(1), 0u);
        EXPECT_EQ(server->bounds(master), (Rect{1512, 0, 1376, 1032}));
        EXPECT_EQ(server->observerCount(), 0u);
    }
}

TEST_F(DisplayMirrorTest, ABurstOfAddedDisplaysLeadsToOneFollowUpHalfASecondLater) {
    auto outcome = start();
    ASSERT_EQ(outcome.kind, Case::mirrored);
    newLogLines();
    server->clearRequests();

    // Hot-plug from the platform's own thread: each display reports begin|added, then added.
    std::thread plugger([&] {
        plugExternal();
        server->plug(display(8, 0x4C2D, false, "LG HDR 4K", {5448, 0, 3840, 2160}));
    });
    plugger.join();
    // Joining first makes sure both displays have been reported. This then handles the reports at
    // the current manual time, so the half second counts from here: nothing at 499 ms, one
    // follow-up at 500 ms.
    queue->runUntilIdle();
    queue->advance(std::chrono::milliseconds(499));
    EXPECT_TRUE(server->requests().empty());
    queue->advance(std::chrono::milliseconds(1));
    // Display 1 already follows the master and is not asked again; only the two new ones are
    // added, in a single transaction.
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"begin", "origin 4096 0 0", "mirror 2 of 4096",
                                                            "mirror 8 of 4096", "complete"}));
    EXPECT_EQ(outcome.mirror->mirrored(), (std::vector<uint32_t>{1, 2, 8}));
    // Five more seconds bring no further request, so the burst left no second follow-up waiting.
    queue->advance(std::chrono::seconds(5));
    EXPECT_EQ(server->requests().size(), 5u);

    newLogLines();
    outcome.mirror->restore();
    // A second restore must have no effect: the log below holds one line per display, and just one
    // restore request is counted.
    outcome.mirror->restore();
    const auto lines = newLogLines();
    EXPECT_EQ(lines, (std::vector<std::string>{"mirror: display 1 restored, now 1512x982 pt (3024x1964 px, 119 Hz)",
                                               "mirror: display 2 restored, now no mode",
                                               "mirror: display 8 restored, now no mode"}));
    EXPECT_EQ(server->mirrorsDisplay(2), 0u);
    EXPECT_EQ(server->mirrorsDisplay(8), 0u);
    const auto requests = server->requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "restore"), 1);
}

TEST_F(DisplayMirrorTest, AFollowUpThatFailsKeepsTheEarlierMirroring) {
    auto outcome = start();
    ASSERT_EQ(outcome.kind, Case::mirrored);
    Failures refused;
    // Set after a successful start, so only the follow-up meets the refusal.
    refused.refuseMirror = {2};
    server->setFailures(refused);
    plugExternal();
    newLogLines();
    queue->advance(std::chrono::milliseconds(500));
    auto lines = newLogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "mirror: new display did not follow: DELL U2720Q did not take the mirror");
    // At the start the same refusal undoes everything. Here display 1 was already mirrored and has
    // to stay so, and display 2 must not enter the list, which would make a later restore report
    // it.
    EXPECT_EQ(server->mirrorsDisplay(1), master);
    EXPECT_EQ(outcome.mirror->mirrored(), (std::vector<uint32_t>{1}));
}

TEST_F(DisplayMirrorTest, AFollowUpScheduledBeforeRestoreDoesNothing) {
    auto outcome = start();
    plugExternal();
    // Runs the report and leaves the follow-up waiting for its delay. The restore then comes
    // before that delay is over.
    queue->runUntilIdle();
    outcome.mirror->restore();
    server->clearRequests();
    // Goes past the half second. A follow-up that still acted would mirror displays again after
    // the session had given them back.
    queue->advance(std::chrono::seconds(1));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(DisplayMirrorTest, DroppingTheMirrorRestoresAndStopsObserving) {
    auto outcome = start();
    ASSERT_EQ(outcome.kind, Case::mirrored);
    // No explicit restore: destroying the mirror has to do the same work, so no early exit can
    // leave the displays mirrored.
    outcome.mirror.reset();
    EXPECT_EQ(server->observerCount(), 0u);
    EXPECT_EQ(server->mirrorsDisplay(1), 0u);
    EXPECT_EQ(server->requests().back(), "restore");
}

TEST(DisplayMirrorGeometryTest, CoverRect) {
    struct Case {
        int64_t w, h;
        Rect in, expected;
    };
    // The result has the picture's aspect ratio, covers the given rectangle and shares its centre.
    // For 2752x2064 the width 1512 needs a height of 1512 * 2064 / 2752 = 1134, which is 152 more
    // than 982, so y moves up by half, to -76. An equal ratio keeps the rectangle and its offset.
    // A zero picture width, or a rectangle without positive width and height, returns the input
    // unchanged, which avoids dividing by zero.
    const Case cases[] = {
        {2752, 2064, {0, 0, 1512, 982}, {0, -76, 1512, 1134}}, // taller picture: the height grows
        {3840, 1080, {0, 0, 1512, 982}, {-989.7777777777778, 0, 3491.5555555555557, 982}}, // wider: the width grows
        {1512, 982, {10, 20, 1512, 982}, {10, 20, 1512, 982}},
        {0, 2064, {0, 0, 1512, 982}, {0, 0, 1512, 982}},
        {2752, 2064, {0, 0, 0, 982}, {0, 0, 0, 982}},
        {2752, 2064, {0, 0, 1512, -1}, {0, 0, 1512, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        Rect r = DisplayMirror::coverRect(c.w, c.h, c.in);
        // A tolerance is needed because sides such as 982 * 3840 / 1080 have no exact binary
        // value.
        EXPECT_NEAR(r.x, c.expected.x, 1e-9);
        EXPECT_NEAR(r.y, c.expected.y, 1e-9);
        EXPECT_NEAR(r.width, c.expected.width, 1e-9);
        EXPECT_NEAR(r.height, c.expected.height, 1e-9);
    }
    EXPECT_EQ(DisplayMirror::rectText(DisplayMirror::coverRect(2752, 2064, {0, 0, 1512, 982})),
              "(0.0, -76.0, 1512.0, 1134.0)");
    // Whole numbers keep one decimal, while very large ones switch to exponent form without it.
    EXPECT_EQ(DisplayMirror::rectText({0.5, -1, 1e20, 3}), "(0.5, -1.0, 1e+20, 3.0)");
}

TEST(DisplayMirrorGeometryTest, ModeTextDropsTheFraction) {
    auto server = FakeDisplayServer::make();
    FakeDisplayServer::Display d;
    d.id = 1;
    d.mode = DisplayServer::Mode{1512, 982, 3024, 1964, 119.88};
    server->plug(d);
    d.id = 2;
    // Converting NaN to an integer is undefined in C++, so this rate must be caught before the
    // fraction is dropped; it reads as 0 Hz.
    d.mode = DisplayServer::Mode{1920, 1080, 1920, 1080, std::numeric_limits<double>::quiet_NaN()};
    server->plug(d);
    // 119.88 is cut to 119, not rounded to 120.
    EXPECT_EQ(DisplayMirror::modeText(*server, 1), "1512x982 pt (3024x1964 px, 119 Hz)");
    EXPECT_EQ(DisplayMirror::modeText(*server, 2), "1920x1080 pt (1920x1080 px, 0 Hz)");
    // An id the server does not know reads the same as a display without a mode.
    EXPECT_EQ(DisplayMirror::modeText(*server, 3), "no mode");
}
