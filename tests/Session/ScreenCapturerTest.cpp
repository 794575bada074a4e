/*
 * Checks how ScreenCapturer finds a display, starts and stops a stream and hands on frames, with a
 * FakeCaptureSystem in place of the X server. Lookups use a ManualClock and a ManualQueue that
 * advance() moves in step, so timeouts pass without real waiting. Samples go in through the fake's
 * deliver(), and after drain() the tests look at what came out, either through the frame callback
 * or as "capture: " lines in the log. A global test environment chooses the log's folder before
 * the first test.
 */
#include "KestruneHost/Session/ScreenCapturer.hpp"
#include "Fakes/Kit/ManualQueue.hpp"
#include "Fakes/Platform/FakeCaptureSystem.hpp"
#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Support/SerialQueue.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

using namespace kestrune;

namespace {

// The log file is chosen at its first use: point it at a folder of this run before anything logs.
kestrune::testing::TemporaryFolder* logFolder = nullptr;
struct LogEnvironment : ::testing::Environment {
    void SetUp() override {
        logFolder = new kestrune::testing::TemporaryFolder();
        setenv("XDG_STATE_HOME", logFolder->path().c_str(), 1);
    }
};
// Initialised before main() runs, which is early enough for googletest to call SetUp() ahead of
// the first test. googletest takes ownership of the environment.
[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Flushes first so that lines still waiting are in the file. Each line is cut to start at
// "capture: ", so whatever precedes it plays no part in comparisons. A file that can't be opened
// gives an empty list.
std::vector<std::string> captureLogLines() {
    hostLogFlush();
    std::ifstream file(hostLogPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        if (auto at = line.find("capture: "); at != std::string::npos) lines.push_back(line.substr(at));
    return lines;
}

const CaptureDisplay display7{7, CaptureRect{0, 0, 2752, 2064}};

// Advances the monotonic clock and the main queue together, 0.1 s at a time.
void advance(ManualClock& clock, ManualQueue& main, double seconds) {
    // Adding 0.5 rounds to the nearest step, so a product just below a whole number doesn't lose
    // one: 0.9 s gives int(9.5) = 9 steps.
    for (int i = 0; i < int(seconds * 10 + 0.5); ++i) {
        // The clock moves before the queue, so a task that falls due in this step already reads
        // the new time.
        clock.advanceSeconds(0.1);
        main.advance(std::chrono::milliseconds(100));
    }
}

} // namespace

TEST(ScreenCapturerTest, ADisplayListedAfterOneSecondIsFoundOnALaterTry) {
    ManualClock clock;
    ManualQueue main;
    auto system = std::make_shared<FakeCaptureSystem>();
    auto lookup = ScreenCapturer::display(system, 7, 3.0, main);
    advance(clock, main, 0.9);
    EXPECT_FALSE(lookup.isResumed());
    // The second display in the list is the one wanted, so taking simply the first would fail the
    // test.
    system->setDisplays({CaptureDisplay{3, {}}, display7});
    // Two steps: the try at 1.0 s finds the display and the step to 1.1 s adds none. Ten tries
    // from 0 to 0.9 s and this one make 11.
    advance(clock, main, 0.2);
    ASSERT_TRUE(lookup.isResumed());
    EXPECT_EQ(lookup.wait(), display7);
    EXPECT_EQ(system->lookupCount(), 11); // at 0, 0.1, ..., 1.0 s
}

TEST(ScreenCapturerTest, ADisplayNeverListedFailsJustAfterTheTimeout) {
    ManualClock clock;
    ManualQueue main;
    auto system = std::make_shared<FakeCaptureSystem>();
    system->setDisplays({CaptureDisplay{3, {}}});
    // This id is beyond 2147483647, so a message that treated it as a signed 32-bit number would
    // print it wrongly.
    auto lookup = ScreenCapturer::display(system, 4000000001u, 3.0, main);
    advance(clock, main, 3.0);
    EXPECT_FALSE(lookup.isResumed()); // the try at 3.0 s is not yet past the deadline
    advance(clock, main, 0.1);
    ASSERT_TRUE(lookup.isResumed());
    try {
        lookup.wait();
        FAIL() << "found a display that is not there";
    } catch (const ScreenCapturer::Error& error) {
        EXPECT_STREQ(error.what(), "display 4000000001 not available for capture");
        EXPECT_STREQ(ScreenCapturer::Error::domain, "ScreenCapturer");
        EXPECT_EQ(ScreenCapturer::Error::code, 1);
    }
    // No further try is left on the queue once the lookup has failed.
    EXPECT_EQ(main.pendingCount(), 0u);
}

TEST(ScreenCapturerTest, ARefusedListingIsThrownAtOnceWithoutRetry) {
    ManualClock clock;
    ManualQueue main;
    auto system = std::make_shared<FakeCaptureSystem>();
    system->failLookups(CaptureSystemError("cannot open the X display"));
    auto lookup = ScreenCapturer::display(system, 7, 3.0, main);
    // Neither the clock nor the queue has moved, so the first try is made inside display() itself.
    ASSERT_TRUE(lookup.isResumed());
    EXPECT_THROW(lookup.wait(), CaptureSystemError);
    EXPECT_EQ(main.pendingCount(), 0u);
}

TEST(ScreenCapturerTest, StartConfiguresTheStreamAndOnlyCompleteFramesReachOnFrame) {
    auto system = std::make_shared<FakeCaptureSystem>();
    CaptureFramePool pool(2732, 2048, 16);
    struct Seen {
        uint64_t nanoseconds;
        bool onCaptureQueue;
    };
    std::vector<Seen> seen;
    // Declared ahead of create() because the callback asks it for its queue. The callback runs
    // only when samples are delivered, by which time the variable is set.
    std::shared_ptr<ScreenCapturer> capturer;
    capturer = ScreenCapturer::create(system, [&](std::shared_ptr<CaptureFrame>, uint64_t ns) {
        seen.push_back({ns, capturer->queue()->isCurrent()});
    });
    capturer->start(display7, 2732, 2048, 60);
    ASSERT_EQ(system->started().size(), 1u);
    auto configuration = system->started()[0].configuration;
    EXPECT_EQ(configuration.width, 2732);
    EXPECT_EQ(configuration.height, 2048);
    EXPECT_EQ(configuration.framesPerSecond, 60);
    // start() was given only the display, the size and the rate; the depth, the cursor and the
    // aspect ratio are the capturer's own choice.
    EXPECT_EQ(configuration.queueDepth, 4);
    EXPECT_TRUE(configuration.showsCursor);
    EXPECT_TRUE(configuration.preservesAspectRatio);
    EXPECT_EQ(capturer->queue()->label(), "capture");

    using Status = CaptureSample::Status;
    struct Case {
        Status status;
        bool withFrame;
        uint64_t time;
    };
    // The first two must be dropped, one for its status and one for its missing image; their times
    // 1 and 2 would show up in `seen` if they got through. The largest 64-bit time must arrive
    // unchanged.
    const Case cases[] = {
        {Status::idle, true, 1},
        {Status::complete, false, 2}, // no image
        {Status::complete, true, 1'500'000'000},
        {Status::complete, true, std::numeric_limits<uint64_t>::max()},
    };
    for (const auto& c : cases) {
        auto frame = c.withFrame ? pool.acquire() : nullptr;
        system->deliver(CaptureSample{c.status, frame, c.time, std::nullopt});
    }
    // Waits for the deliveries to finish, so `seen` can be read here without a lock.
    system->drain();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].nanoseconds, 1'500'000'000u);
    EXPECT_EQ(seen[1].nanoseconds, std::numeric_limits<uint64_t>::max());
    for (const auto& s : seen)
        EXPECT_TRUE(s.onCaptureQueue);
    EXPECT_EQ(pool.freeCount(), 16); // every frame went back
    capturer->stop();
}

TEST(ScreenCapturerTest, OnlyTheFirstCompleteFrameIsLoggedEachCapturerOnce) {
    auto system = std::make_shared<FakeCaptureSystem>();
    CaptureFramePool pool(2048, 1536, 4);
    // The log is shared by the whole run, so lines are counted from here instead of from zero.
    auto before = captureLogLines().size();
    for (std::optional<CaptureRect> rect :
         {std::optional<CaptureRect>(CaptureRect{0, 48, 2048, 1440}), std::optional<CaptureRect>()}) {
        auto capturer = ScreenCapturer::create(system, nullptr);
        capturer->start(display7, 2048, 1536, 60);
        // An idle sample comes first and must not use up the one log line. Of the three complete
        // samples that follow, only the first is logged, so two capturers add two lines.
        system->deliver(CaptureSample{CaptureSample::Status::idle, pool.acquire(), {}, rect});
        for (int i = 0; i < 3; ++i)
            system->deliver(CaptureSample{CaptureSample::Status::complete, pool.acquire(), {}, rect});
        system->drain();
        capturer->stop();
    }
    auto lines = captureLogLines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], "capture: first frame 2048x1536, content rect (0.0, 48.0, 2048.0, 1440.0)");
    EXPECT_EQ(lines[before + 1], "capture: first frame 2048x1536, content rect unknown");
}

TEST(ScreenCapturerTest, AStreamThatStopsByItselfIsOnlyLogged) {
    auto system = std::make_shared<FakeCaptureSystem>();
    auto capturer = ScreenCapturer::create(system, nullptr);
    capturer->start(display7, 2048, 1536, 60);
    auto before = captureLogLines().size();
    system->stopByItself("display 7 is no longer available");
    auto lines = captureLogLines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), "capture: stopped with error display 7 is no longer available");
}

TEST(ScreenCapturerTest, StopBeforeStartDoesNothingAndAStopErrorComesAfterTheStreamIsGone) {
    auto system = std::make_shared<FakeCaptureSystem>();
    auto capturer = ScreenCapturer::create(system, nullptr);
    EXPECT_NO_THROW(capturer->stop());
    EXPECT_EQ(system->stopCount(), 0);

    system->failStop(CaptureSystemError("stop refused"));
    capturer->start(display7, 2048, 1536, 60);
    EXPECT_THROW(capturer->stop(), CaptureSystemError);
    EXPECT_NO_THROW(capturer->stop()); // the stream was cleared before the error
    // Only the middle call reached the system: the first had no stream yet, the last had none any
    // more.
    EXPECT_EQ(system->stopCount(), 1);
}

TEST(ScreenCapturerTest, AStartErrorOrAFrameRateBeyond32BitsIsThrown) {
    auto system = std::make_shared<FakeCaptureSystem>();
    auto capturer = ScreenCapturer::create(system, nullptr);
    // 1 << 31 is 2147483648, one more than a signed 32-bit number holds. The cast makes the shift
    // 64 bits wide.
    EXPECT_THROW(capturer->start(display7, 2048, 1536, int64_t(1) << 31), CaptureSystemError);
    EXPECT_THROW(capturer->start(display7, 2048, 1536, 0), CaptureSystemError);
    system->failStart(CaptureSystemError("no shared memory for the capture"));
    EXPECT_THROW(capturer->start(display7, 2048, 1536, 60), CaptureSystemError);
    EXPECT_TRUE(system->started().empty());
    // A failed start leaves no stream behind, so this stop has nothing to do and doesn't throw.
    EXPECT_NO_THROW(capturer->stop());
}

TEST(ScreenCapturerTest, RectanglesKeepOneFractionalDigit) {
    EXPECT_EQ(describeRect(0, 0, 1366, 1024), "(0.0, 0.0, 1366.0, 1024.0)");
    // Whole numbers gain ".0", while 10.25 keeps both digits: one fractional digit is the least
    // shown, not the most.
    EXPECT_EQ(describeRect(0.5, -2, 10.25, 3), "(0.5, -2.0, 10.25, 3.0)");
}
