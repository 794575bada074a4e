/*
 * Runs the X11 capture against real X servers. The fixture opens the capture system, defines a
 * monitor over part of the screen and paints it black; a test then changes the screen over a
 * second connection and checks the frames, idle samples or stop message that the stream delivers.
 * Callbacks write to state shared with the test, so both sides take a lock. The last test starts
 * its own Xvfb, since it has to kill the server. Running them needs a display, xrandr and Xvfb.
 */
#include "Capture/CaptureTestSupport.hpp"
#include "KestruneKit/Support/SerialQueue.hpp"
#include "KestrunePlatform/Capture/X11CaptureSystem.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

using namespace kestrune;
using namespace kestrune::testing;
using namespace std::chrono_literals;

namespace {

// A 16:10 monitor over part of the screen, inside 1920x1080 whatever mode the screen output starts in.
class X11CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        system = X11CaptureSystem::open();
        // The monitor must exist before the displays are listed, and is found by its name atom. If
        // it is missing, the ASSERT ends SetUp before the end iterator is dereferenced, and the
        // test body doesn't run.
        monitor.emplace("kestrune-capture", 100, 40, 1600, 1000);
        auto displays = system->shareableDisplays();
        auto found = std::find_if(displays.begin(), displays.end(), [&](const CaptureDisplay& d) {
            return d.displayID == drawing.atom("kestrune-capture");
        });
        ASSERT_NE(found, displays.end());
        display = *found;
        // A black backdrop, so nothing else on the screen shows.
        drawing.window(display.area.x, display.area.y, int(display.area.width), int(display.area.height), 0x000000);
    }

    std::unique_ptr<CaptureStream> start(int64_t width, int64_t height, int32_t fps = 60, bool cursor = false) {
        return startWith(frames.output(), width, height, fps, cursor);
    }
    std::unique_ptr<CaptureStream> startWith(CaptureSystem::Output output, int64_t width, int64_t height,
                                             int32_t fps = 60, bool cursor = false) {
        CaptureSystem::Configuration configuration;
        configuration.width = width;
        configuration.height = height;
        configuration.framesPerSecond = fps;
        configuration.showsCursor = cursor;
        return system->startStream(display, configuration, queue, std::move(output));
    }

    XDrawing drawing;
    std::shared_ptr<X11CaptureSystem> system;
    std::optional<TestMonitor> monitor;
    CaptureDisplay display;
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("capture");
    FrameCollector frames;
};

} // namespace

TEST_F(X11CaptureTest, TheMonitorIsListedWithItsAreaAndTheMissingDisplayFailsToOpen) {
    EXPECT_EQ(display.area, (CaptureRect{100, 40, 1600, 1000}));
    EXPECT_THROW(X11CaptureSystem::open(":4999"), CaptureSystemError);
}

TEST_F(X11CaptureTest, PureColoursDecodeToTheirBt709VideoRangeValues) {
    struct Patch {
        const char* name;
        uint32_t rgb;
    };
    const Patch patches[] = {
        {"red", 0xff0000}, {"green", 0x00ff00}, {"blue", 0x0000ff}, {"white", 0xffffff}, {"black", 0x000000}};
    for (int i = 0; i < 5; ++i)
        drawing.window(int(display.area.x) + i * 320, int(display.area.y), 320, 1000, patches[i].rgb);
    // Started after the drawing, so the very first frame already shows the patches.
    auto stream = start(1600, 1000);
    auto frame = frames.waitForFrameAfter(0);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frames.contentRect(), (CaptureRect{0, 0, 1600, 1000}));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(patches[i].name);
        uint32_t rgb = patches[i].rgb;
        YCbCr expected = bt709VideoRange(int(rgb >> 16), int((rgb >> 8) & 0xff), int(rgb & 0xff));
        // The sample column is the middle of a 320-pixel patch, far from its neighbours, whose
        // colours could mix in at the edges; the rows are near the top, in the middle and near the
        // bottom.
        for (int64_t y : {10, 500, 990}) {
            YCbCr got = sampleAt(*frame, i * 320 + 160, y);
            EXPECT_NEAR(got.y, expected.y, 2);
            EXPECT_NEAR(got.cb, expected.cb, 2);
            EXPECT_NEAR(got.cr, expected.cr, 2);
        }
    }
    EXPECT_GE(frame->captureNanoseconds, 1u);
    stream->stop();
}

TEST_F(X11CaptureTest, AStillScreenGivesIdleSamplesAndNoFurtherFrames) {
    auto stream = start(1600, 1000);
    ASSERT_TRUE(frames.waitForFrameAfter(0)); // the picture at the start
    std::this_thread::sleep_for(500ms);       // real time passing on a real server, not ordering
    EXPECT_EQ(frames.frameCount(), 1u);
    // Half a second at 60 fps has about 30 periods, so 10 leaves room for a slow machine.
    EXPECT_GE(frames.idleCount(), 10u);
    // A change elsewhere on the screen is not this display's.
    drawing.window(1750, 900, 100, 100, 0xffffff);
    // The new window starts at x = 1750, past the monitor's right edge at 100 + 1600 = 1700.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(frames.frameCount(), 1u);
    stream->stop();
}

TEST_F(X11CaptureTest, MovingAWindowGivesFramesNoFasterThanTheRequestedRate) {
    auto stream = start(800, 500, 20);
    ASSERT_TRUE(frames.waitForFrameAfter(0));
    auto window = drawing.window(int(display.area.x), int(display.area.y), 100, 100, 0xffffff);
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - begin < 1s; ++i) {
        // The remainders keep the window inside the monitor: at most 1399 + 100 columns and 799 +
        // 100 rows. Pauses of 2 ms give far more changes than 20 fps may deliver.
        drawing.move(window, int(display.area.x) + (i * 7) % 1400, int(display.area.y) + (i * 3) % 800);
        std::this_thread::sleep_for(2ms);
    }
    stream->stop();
    auto times = frames.times();
    EXPECT_GE(times.size(), 8u);  // the capture keeps up with 20 fps
    EXPECT_LE(times.size(), 23u); // the first frame and at most 20 a second (plus one for the edges)
    // 20 fps is a period of 50 ms; a frame may come up to an eighth of that early, so 43.75 ms is
    // the shortest gap allowed.
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 43'750'000u) << i; // 7/8 of 50 ms
}

TEST_F(X11CaptureTest, A16By10AreaIsLetterboxedIntoA4By3Buffer) {
    drawing.window(int(display.area.x), int(display.area.y), 1600, 1000, 0xffffff);
    auto stream = start(1024, 768);
    auto frame = frames.waitForFrameAfter(0);
    ASSERT_TRUE(frame);
    // The width limits the scale: 1024 / 1600 = 0.64, so the height is 640 and the remaining 128
    // rows make two bars of 64. Rows 63 and 704 are the bar rows that touch the picture.
    EXPECT_EQ(frames.contentRect(), (CaptureRect{0, 64, 1024, 640}));
    EXPECT_EQ(frame->contentRect, (CaptureRect{0, 64, 1024, 640}));
    for (int64_t x : {0, 511, 1023}) {
        for (int64_t y : {0, 63, 704, 767}) {
            YCbCr bar = sampleAt(*frame, x, y);
            EXPECT_EQ(bar.y, 16) << x << "," << y;
            EXPECT_EQ(bar.cb, 128);
            EXPECT_EQ(bar.cr, 128);
        }
        // The outer two stay two rows inside the picture's edge rows, 64 and 703, where scaling
        // can blend white with the bar.
        for (int64_t y : {66, 384, 701})
            EXPECT_NEAR(sampleAt(*frame, x, y).y, 235, 2) << x << "," << y;
    }
    stream->stop();
}

TEST_F(X11CaptureTest, TheCursorAppearsInThePictureWhereThePointerIs) {
    drawing.warpPointer(int(display.area.x) + 400, int(display.area.y) + 300);
    auto stream = start(1600, 1000, 60, true);
    auto frame = frames.waitForFrameAfter(0);
    ASSERT_TRUE(frame);
    // Counts pixels clearly above the backdrop's 16 in a 32x32 square. It holds frame by
    // reference, so after the reassignment below it looks at the new picture.
    auto bright = [&](int64_t cx, int64_t cy) {
        int count = 0;
        for (int64_t y = cy - 16; y < cy + 16; ++y)
            for (int64_t x = cx - 16; x < cx + 16; ++x)
                count += sampleAt(*frame, x, y).y > 40 ? 1 : 0;
        return count;
    };
    EXPECT_GT(bright(400, 300), 0);
    EXPECT_EQ(bright(1200, 700), 0);
    frames.release();

    // Moving the pointer alone is a change of the picture.
    size_t before = frames.frameCount();
    drawing.warpPointer(int(display.area.x) + 1200, int(display.area.y) + 700);
    frame = frames.waitForFrameAfter(before);
    ASSERT_TRUE(frame);
    EXPECT_GT(bright(1200, 700), 0);
    // The old place must be black again, so a partial update has to cover where the cursor was as
    // well as where it is.
    EXPECT_EQ(bright(400, 300), 0);
    stream->stop();
}

// Only the changed rows are read and converted again; a buffer coming back from the consumer still holds an
// older picture, so this checks every pixel of the last frame after many small moves with frames held back.
TEST_F(X11CaptureTest, FramesAfterSmallChangesHoldTheWholeCurrentPicture) {
    // At its own size (the own converter) and at half size (libswscale): both read only the changed rows.
    for (int64_t scale : {1, 2}) {
        SCOPED_TRACE("1/" + std::to_string(scale));
        // Declared before the stream and so destroyed after it, because the callback uses these
        // locals.
        std::mutex lock;
        std::vector<std::shared_ptr<CaptureFrame>> held;
        std::shared_ptr<CaptureFrame> latest;
        size_t count = 0;
        CaptureSystem::Output output;
        output.onSample = [&](CaptureSample sample) {
            if (!sample.frame) return;
            std::lock_guard<std::mutex> guard(lock);
            // Every third frame is kept a while, so the pool hands out buffers of several ages.
            if (++count % 3 == 0) held.push_back(sample.frame);
            // With latest, at most three buffers stay out of the pool between samples, one fewer
            // than the four that exhaust it in AFullPoolDropsFramesInsteadOfQueueingThem, so
            // frames can keep coming.
            if (held.size() > 2) held.erase(held.begin());
            latest = std::move(sample.frame);
        };
        auto stream = startWith(output, 1600 / scale, 1000 / scale);
        auto window = drawing.window(int(display.area.x), int(display.area.y), 200, 120, 0xffffff);
        for (int i = 0; i < 40; ++i) {
            drawing.move(window, int(display.area.x) + (i * 173) % 1400, int(display.area.y) + (i * 97) % 880);
            std::this_thread::sleep_for(7ms);
        }
        drawing.move(window, int(display.area.x) + 701, int(display.area.y) + 403); // odd rows and columns
        std::this_thread::sleep_for(300ms); // real time for the last change to be read, not ordering
        stream->stop();
        drawing.destroy(window);
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_GT(count, 10u);
        ASSERT_TRUE(latest);
        // Scaled edges blend; two pixels either side of them are left out.
        auto near = [&](int64_t v, int64_t edge) { return scale > 1 && std::abs(v * scale - edge) <= 2 * scale; };
        for (int64_t y = 0; y < 1000 / scale; ++y) {
            for (int64_t x = 0; x < 1600 / scale; ++x) {
                // The window ends up over columns 701 to 900 and rows 403 to 522. At half size, x
                // = 352 stands for 704, within 4 of the edge, and is skipped; 353 stands for 706
                // and is checked. Anything left from an earlier position shows up as a bright
                // pixel outside.
                if (near(x, 701) || near(x, 901) || near(y, 403) || near(y, 523)) continue;
                bool inside = x * scale >= 701 && x * scale < 901 && y * scale >= 403 && y * scale < 523;
                ASSERT_NEAR(latest->yPlane[y * latest->yStride + x], inside ? 235 : 16, 2) << x << "," << y;
            }
        }
        // Black, white and their blends are grey, so the chroma stays near 128 and no edges need
        // leaving out. x counts bytes here, which covers both Cb and Cr.
        for (int64_t y = 0; y < 500 / scale; ++y)
            for (int64_t x = 0; x < 1600 / scale; ++x)
                ASSERT_NEAR(latest->uvPlane[y * latest->uvStride + x], 128, 2) << x << "," << y;
    }
}

TEST_F(X11CaptureTest, AMonitorThatVanishesStopsTheStreamWithAnError) {
    auto stream = start(800, 500);
    ASSERT_TRUE(frames.waitForFrameAfter(0));
    monitor->remove();
    auto stopped = frames.waitForStop(3s);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, "display " + std::to_string(display.displayID) + " is no longer available");
    stream->stop();
}

TEST_F(X11CaptureTest, AFullPoolDropsFramesInsteadOfQueueingThem) {
    std::vector<std::shared_ptr<CaptureFrame>> held;
    std::mutex heldLock;
    CaptureSystem::Output output;
    output.onSample = [&](CaptureSample sample) {
        std::lock_guard<std::mutex> guard(heldLock);
        // Nothing is given back while the stream runs, so the pool runs dry; samples without a
        // frame are ignored.
        if (sample.frame) held.push_back(std::move(sample.frame));
    };
    auto stream = startWith(output, 800, 500);
    auto window = drawing.window(int(display.area.x), int(display.area.y), 100, 100, 0xffffff);
    for (int i = 0; i < 60; ++i) {
        drawing.move(window, int(display.area.x) + i * 10, int(display.area.y));
        std::this_thread::sleep_for(5ms);
    }
    stream->stop();
    std::lock_guard<std::mutex> guard(heldLock);
    // The moves take at least 300 ms, about 18 periods at 60 fps, so many more than four frames
    // were due; those beyond the pool's four are lost, not delivered later.
    EXPECT_EQ(held.size(), 4u);
}

// A server of its own that the test can take away mid-stream.
TEST(X11CaptureServerTest, TheServerGoingAwayStopsTheStreamWithAnError) {
    std::string name;
    pid_t server = -1;
    for (int n = 300; n < 400 && server < 0; ++n) {
        std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        if (access(lock.c_str(), F_OK) == 0) continue;
        name = ":" + std::to_string(n);
        server = fork();
        if (server == 0) {
            execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            // Reached only if exec fails: the child must end here, or it would carry on as a
            // second copy of the test program. _exit also skips the exit handlers and stdio
            // buffers inherited from the parent.
            _exit(127);
        }
    }
    ASSERT_GT(server, 0);
    std::shared_ptr<X11CaptureSystem> system;
    // Up to 200 tries 25 ms apart give the server about 5 seconds. If Xvfb couldn't be started,
    // this runs out and the ASSERT below fails.
    for (int i = 0; i < 200 && !system; ++i) {
        try {
            system = X11CaptureSystem::open(name);
        } catch (const CaptureSystemError&) {
            std::this_thread::sleep_for(25ms); // waiting for a process to come up, not ordering
        }
    }
    ASSERT_TRUE(system);
    auto displays = system->shareableDisplays();
    ASSERT_FALSE(displays.empty());
    FrameCollector frames;
    CaptureSystem::Configuration configuration;
    configuration.width = 640;
    configuration.height = 480;
    auto stream =
        system->startStream(displays[0], configuration, std::make_shared<SerialQueue>("capture"), frames.output());
    ASSERT_TRUE(frames.waitForFrameAfter(0));
    kill(server, SIGTERM);
    // Reaps the child, and so makes sure that the server is gone before the stop is awaited.
    waitpid(server, nullptr, 0);
    auto stopped = frames.waitForStop(3s);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, "the X server closed the connection");
    // stop() must also work on a stream that has already ended by itself.
    EXPECT_NO_THROW(stream->stop());
    EXPECT_THROW(system->shareableDisplays(), CaptureSystemError);
}
