/*
 * Drives VideoEncoder over a fake backend, so that each result of session creation, settings,
 * bitrate changes and delivery can be scripted. The fixture builds the encoder and submits black
 * frames; a call to deliver then completes a submitted frame with a chosen status and sample, and
 * the handler appends any output to a plain vector that tests read straight away. Failures set on
 * the backend must be in place before the call they are meant to affect. Log checks go through
 * newLogLines, which consumes what it returns.
 */
#include "KestruneHost/Session/VideoEncoder.hpp"
#include "Fakes/Platform/FakeEncoderBackend.hpp"
#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

using namespace kestrune;
using kestrune::testing::TemporaryFolder;

namespace {

// The log's path is read at its first write: point it at a temp folder before anything logs.
struct LogFolder {
    TemporaryFolder folder{"encoder-log"};
    // The final 1 replaces a value that is already set, so the tests do not write into the user's
    // own state folder.
    LogFolder() { setenv("XDG_STATE_HOME", folder.path().c_str(), 1); }
} logFolder;

// The messages of the log lines written since the last call.
std::vector<std::string> newLogLines() {
    // A byte offset into the file that persists across tests, so a line is returned once and
    // belongs to whichever call reads it first.
    static size_t seen = 0;
    hostLogFlush();
    std::ifstream in(hostLogPath(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> lines;
    std::string all = text.str();
    // A last line without its newline stays unread until a later call. For "12:00:00.000 hi" from
    // offset 0, the newline is at 15, so 15 - 0 - 13 = 2 characters are kept and the offset moves
    // to 16.
    for (size_t end; seen < all.size() && (end = all.find('\n', seen)) != std::string::npos; seen = end + 1)
        lines.push_back(all.substr(seen + 13, end - seen - 13)); // past "HH:mm:ss.SSS "
    return lines;
}

// Gives each test its own backend and output list. Encoders are locals of the test body, so they
// are gone before the members their handler writes to.
struct Fixture : ::testing::Test {
    std::shared_ptr<FakeEncoderBackend> backend = std::make_shared<FakeEncoderBackend>();
    std::vector<VideoEncoder::Output> outputs;
    // Not passed to the encoder by make, yet expected outputs take their time from it, so
    // advancing it changes the time an output must carry.
    ManualClock clock{5'000};

    // Discards lines left by earlier tests, so the first call inside a test sees only its own.
    Fixture() { newLogLines(); }

    std::unique_ptr<VideoEncoder> make(VideoCodec codec, int64_t bitsPerSecond = 40'000'000) {
        return std::make_unique<VideoEncoder>(backend, 640, 480, codec, bitsPerSecond, 60,
                                              [this](VideoEncoder::Output output) { outputs.push_back(output); });
    }

    // The one number serves as both time arguments and identifies the frame in the outputs. The
    // picture matches the 640x480 that make asks for.
    void submit(VideoEncoder& encoder, uint64_t captureTime, bool force = false) {
        encoder.encode(std::make_shared<const PixelBuffer>(PixelBuffer::black(640, 480)), int64_t(captureTime),
                       captureTime, force);
    }
};

using VideoEncoderTest = Fixture;

// The picture is a length prefix of 2 and two bytes. Tests use it for keyframes and delta frames
// alike, so the kind must come from the sample's sync flag and not from the bytes.
const Bytes sps = {0x67, 0x64, 0x00, 0x1f}, pps = {0x68, 0xee, 0x3c, 0x80}, picture = {0, 0, 0, 2, 0x65, 0x88};

// A set given as nullopt stands for one whose fetch fails; a nonzero countStatus makes the count
// itself fail.
std::shared_ptr<const FormatDescription> format(std::vector<std::optional<Bytes>> sets, int32_t countStatus = 0) {
    auto described = std::make_shared<FormatDescription>();
    described->countStatus = countStatus;
    described->parameterSets = std::move(sets);
    return described;
}

} // namespace

TEST_F(VideoEncoderTest, HevcWithoutASessionFallsBackToH264WithLowLatencyRateControl) {
    backend->failCreation(VideoCodec::hevc, -12915);
    auto encoder = make(VideoCodec::hevc);
    EXPECT_EQ(encoder->codec(), VideoCodec::h264);
    EXPECT_EQ(backend->createdCodecs(), (std::vector<VideoCodec>{VideoCodec::hevc, VideoCodec::h264}));
    const auto requirements = backend->requirementsSeen();
    // The two codecs ask for different things: HEVC requires hardware without the low-latency
    // flag, while H.264 sets that flag.
    EXPECT_TRUE(requirements[0].requireHardwareAcceleratedVideoEncoder);
    EXPECT_FALSE(requirements[0].enableLowLatencyRateControl);
    EXPECT_TRUE(requirements[1].enableLowLatencyRateControl);
    // Index 1 is the second session, the H.264 one made after HEVC was refused.
    const auto settings = backend->settings()[1];
    EXPECT_EQ(settings.averageBitRate, 40'000'000);
    EXPECT_EQ(settings.expectedFrameRate, 60);
    // Sixty seconds' worth of frames: 60 frames per second times 60.
    EXPECT_EQ(settings.maxKeyFrameInterval, 3600);
    EXPECT_TRUE(settings.realTime);
    EXPECT_FALSE(settings.allowFrameReordering);
    EXPECT_TRUE(settings.prioritizeEncodingSpeedOverQuality);
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{"encoder: hevc low-latency unavailable (status -12915)",
                                                       "encoder: h264 640x480 40 Mbps low-latency"}));

    // Outputs carry the codec in use.
    submit(*encoder, 7);
    backend->deliver(0, FakeEncoderBackend::deltaFrame(picture));
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].codec, VideoCodec::h264);
}

TEST_F(VideoEncoderTest, H264WithoutASessionFailsWithItsStatusAndNeverTriesHevc) {
    // With H.264 there is nothing left to fall back to, so the constructor throws, and the status
    // appears both in the error's field and in its text.
    backend->failCreation(VideoCodec::h264, -1);
    try {
        make(VideoCodec::h264);
        FAIL() << "constructed";
    } catch (const VideoEncoder::Error& error) {
        EXPECT_EQ(error.status, -1);
        EXPECT_STREQ(error.what(), "no video encoder session could be created (status -1)");
    }
    EXPECT_EQ(backend->createdCodecs(), std::vector<VideoCodec>{VideoCodec::h264});
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"encoder: h264 low-latency unavailable (status -1)"});
}

TEST_F(VideoEncoderTest, SizesThatDoNotFitAndBadFrameRatesAreConstructionFailures) {
    // This is 2147483648, one more than an int32_t holds; the negative height below, -2147483649,
    // is one less than its minimum.
    const int64_t tooLarge = int64_t(std::numeric_limits<int32_t>::max()) + 1;
    for (auto [width, height, fps] : {std::tuple<int64_t, int64_t, int64_t>{tooLarge, 480, 60},
                                      {640, -tooLarge - 1, 60},
                                      {640, 480, 0},
                                      {640, 480, std::numeric_limits<int64_t>::max() / 59}}) {
        // The last rate fits in int64_t, but multiplying it by 60 for the keyframe interval would
        // overflow, since it is the maximum divided by 59.
        EXPECT_THROW(VideoEncoder(backend, width, height, VideoCodec::h264, 40'000'000, fps, [](auto) {}),
                     VideoEncoder::Error);
    }
    // An empty list shows that the values are rejected before the backend is asked for a session.
    EXPECT_TRUE(backend->createdCodecs().empty());
}

TEST_F(VideoEncoderTest, RefusedSettingsAndBitratesAreLoggedAndEncodingGoesOn) {
    // A refused property costs one log line and nothing else: construction still succeeds.
    backend->refuseSetting("ProfileLevel", -38);
    // One bit short of 13 Mbit/s is logged as 12 Mbps, so the log cuts off the fraction instead of
    // rounding.
    auto encoder = make(VideoCodec::h264, 12'999'999);
    encoder->setBitrate(20'000'000);
    backend->setBitrateStatus(-5);
    encoder->setBitrate(2'500'000);
    // Only the accepted change is recorded, and it logs nothing; the refused one shows up as the
    // last line below.
    EXPECT_EQ(backend->bitrates(), std::vector<int64_t>{20'000'000});
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{"encoder: property ProfileLevel not set (status -38)",
                                                       "encoder: h264 640x480 12 Mbps low-latency",
                                                       "encoder: bitrate 2 Mbps refused (status -5)"}));
}

// One encoder handles all the cases in turn, so each also shows that the drop or failure before it
// left no trace.
TEST_F(VideoEncoderTest, OutputsCarryTheirFrameAndParameterSetsOnlyOnKeyframes) {
    auto encoder = make(VideoCodec::h264);
    struct Case {
        const char* name;
        int32_t status;
        std::optional<EncodedSample> sample;
        bool delivered;
        bool isKeyframe;
        std::vector<Bytes> parameterSets;
    };
    EncodedSample noAttachment = FakeEncoderBackend::keyframe(picture, format({sps, pps}));
    // Without the attachment the sample counts as a keyframe; only an explicit mark makes it a
    // delta frame.
    noAttachment.notSync.reset();
    EncodedSample deltaWithFormat = FakeEncoderBackend::deltaFrame(picture);
    // The format is there to be ignored: a delta frame must not carry parameter sets even when
    // they are available.
    deltaWithFormat.format = format({sps, pps});
    EncodedSample noData = FakeEncoderBackend::keyframe(picture, format({sps, pps}));
    // A successful status without data still yields no output.
    noData.data.reset();
    Case cases[] = {
        {"keyframe", 0, FakeEncoderBackend::keyframe(picture, format({sps, pps})), true, true, {sps, pps}},
        {"no attachment counts as sync", 0, noAttachment, true, true, {sps, pps}},
        {"delta frame", 0, deltaWithFormat, true, false, {}},
        {"missing format description", 0, FakeEncoderBackend::keyframe(picture, nullptr), true, true, {}},
        {"a set whose fetch fails",
         0,
         FakeEncoderBackend::keyframe(picture, format({sps, std::nullopt, pps})),
         true,
         true,
         {sps, pps}},
        {"count that fails", 0, FakeEncoderBackend::keyframe(picture, format({sps, pps}, -12712)), true, true, {}},
        {"empty set kept",
         0,
         FakeEncoderBackend::keyframe(picture, format({Bytes{}, pps})),
         true,
         true,
         {Bytes{}, pps}},
        {"dropped by the encoder", 0, std::nullopt, false, false, {}},
        {"no data buffer", 0, noData, false, false, {}},
        {"frame failed", -12902, FakeEncoderBackend::keyframe(picture, format({sps, pps})), false, false, {}},
    };
    uint64_t captureTime = 100;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        outputs.clear();
        // Moving the clock before each frame gives every output a new expected time, 6,000 for the
        // first, so a time kept from an earlier frame would not match.
        clock.advance(1'000);
        submit(*encoder, ++captureTime);
        backend->deliver(c.status, c.sample);
        ASSERT_EQ(outputs.size(), c.delivered ? 1u : 0u);
        if (!c.delivered) continue;
        // Compares the whole output at once, including that the sample bytes are passed on
        // unchanged.
        EXPECT_EQ(outputs[0], (VideoEncoder::Output{VideoCodec::h264, c.isKeyframe, captureTime, clock.now(),
                                                    c.parameterSets, picture}));
    }
    newLogLines(); // the construction line
    // Only the failed frame is logged; the frame after it is encoded as usual.
    submit(*encoder, 500);
    backend->deliver(0, FakeEncoderBackend::deltaFrame(picture));
    // The last case cleared the list and delivered nothing, so this single output is the new
    // frame's.
    EXPECT_EQ(outputs.size(), 1u);
    // No frame here asked for a keyframe, so the failure before it must not cause one to be
    // forced.
    EXPECT_EQ(backend->submissions().back().forceKeyframe, false);
}

TEST_F(VideoEncoderTest, FrameFailedLineNamesTheStatus) {
    auto encoder = make(VideoCodec::h264);
    newLogLines();
    submit(*encoder, 1);
    backend->deliver(-12902, std::nullopt);
    EXPECT_EQ(newLogLines(), std::vector<std::string>{"encoder: frame failed (status -12902)"});
}

// A forced request stays open until a keyframe is really delivered. Failure, drop and an ignored
// force each leave it open, so frames 2 to 4 are forced without asking; the keyframe from frame 4
// closes it.
TEST_F(VideoEncoderTest, AForcedKeyframeThatYieldsNoKeyframeIsForcedAgainOnTheNextFrame) {
    auto encoder = make(VideoCodec::h264);
    submit(*encoder, 1, true);
    backend->deliver(-12902, std::nullopt); // failed
    submit(*encoder, 2);
    backend->deliver(0, std::nullopt); // dropped
    submit(*encoder, 3);
    backend->deliver(0, FakeEncoderBackend::deltaFrame(picture)); // the encoder ignored the force
    submit(*encoder, 4);
    backend->deliver(0, FakeEncoderBackend::keyframe(picture, format({sps, pps})));
    submit(*encoder, 5);
    // Frames 5 and 6 need no delivery, because the force flag is already recorded when a frame is
    // submitted.
    submit(*encoder, 6, false);
    std::vector<bool> forced;
    for (const auto& submission : backend->submissions())
        forced.push_back(submission.forceKeyframe);
    EXPECT_EQ(forced, (std::vector<bool>{true, true, true, true, false, false}));
    // The two outputs are the delta frame from submission 3 and the keyframe from submission 4; a
    // delta frame is still delivered while a keyframe is owed.
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_TRUE(outputs[1].isKeyframe);
    EXPECT_EQ(outputs[1].captureTime, 4u);
}

TEST_F(VideoEncoderTest, FramesStillInsideWhenTheEncoderGoesAreNotDelivered) {
    auto encoder = make(VideoCodec::h264);
    submit(*encoder, 1);
    // Destroying the encoder must leave no frame pending in the backend, and the handler must not
    // be called for the one that was.
    encoder.reset();
    EXPECT_EQ(backend->pendingFrames(), 0u);
    EXPECT_TRUE(outputs.empty());
}
