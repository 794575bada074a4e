/*
 * Encodes synthetic pictures with a real VideoEncoder and judges the H.264 it returns by parsing
 * and decoding it. A test builds frames with movingPicture, submits them, and blocks in
 * Outputs::waitFor while the encoder's callbacks fill a mutex-guarded list. The returned samples
 * are then walked as length-prefixed NAL units, measured for size, or rewritten by annexB and
 * passed to Decoder, whose picture is compared with the source luma. Log checks flush and read one
 * log file shared by the whole process, so they must count the messages present before the encoder
 * is built.
 */
#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneHost/Session/VideoEncoder.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numeric>
#include <random>
#include <sstream>

using namespace kestrune;
using kestrune::testing::TemporaryFolder;

namespace {

// A global, so the variable is set before main runs any test, and the folder lasts until the
// process exits. The folder member is initialised before the constructor body reads its path.
struct LogFolder {
    TemporaryFolder folder{"encoder-x264-log"};
    LogFolder() { setenv("XDG_STATE_HOME", folder.path().c_str(), 1); }
} logFolder;

// Returns the whole log, not just the new part. The flush comes first so that messages still
// queued are in the file when it is opened.
std::vector<std::string> logMessages() {
    hostLogFlush();
    std::ifstream in(hostLogPath(), std::ios::binary);
    std::vector<std::string> messages;
    // The first 13 characters are the "HH:mm:ss.SSS " time stamp. A shorter line would make substr
    // throw.
    for (std::string line; std::getline(in, line);)
        messages.push_back(line.substr(13));
    return messages;
}

enum class Content { smooth, noise };

// A pattern scrolled by `frame` pixels (or fresh noise, which no prediction helps), with padded strides so a stride
// mix-up shows in the picture.
SharedPixelBuffer movingPicture(int width, int height, int frame, Content content) {
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->width = width;
    buffer->height = height;
    // Both strides exceed the width and differ from each other: a width of 640 gives 672 for luma
    // and 704 for chroma, so using one in place of the other skews the rows.
    buffer->lumaStride = width + 32;
    buffer->chromaStride = width + 64;
    buffer->luma.assign(size_t(buffer->lumaStride) * height, 0);
    buffer->chroma.assign(size_t(buffer->chromaStride) * (height / 2), 0);
    buffer->captureTime = uint64_t(frame);
    // Seeding with the frame number gives each frame different noise, yet the same noise on every
    // run.
    std::mt19937 noise{uint32_t(frame)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The pattern moves three pixels per frame: at frame 10, column 0 shows what column 30
            // showed at frame 0.
            const int u = x + 3 * frame;
            // Smooth luma runs from 16 to at most 16 + 150 + 39 = 205 and noise from 16 to 235, so
            // both stay inside the limited video range.
            buffer->luma[size_t(y) * buffer->lumaStride + x] =
                content == Content::smooth ? uint8_t(16 + ((u / 8 + y / 8) % 2) * 150 + (u + y) % 40)
                                           : uint8_t(16 + noise() % 220);
        }
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width; x += 2) {
            // Chroma has half the rows, and each row holds two interleaved bytes per pair of
            // pixels, hence the step of 2 and a row of width bytes.
            buffer->chroma[size_t(y) * buffer->chromaStride + x] = uint8_t(100 + (x + frame) % 50);
            buffer->chroma[size_t(y) * buffer->chromaStride + x + 1] = uint8_t(120 + y % 40);
        }
    return buffer;
}

// Collects outputs from the encoder's thread.
struct Outputs {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<VideoEncoder::Output> list;

    // The handler keeps a pointer to this object, so Outputs has to outlive the encoder. The tests
    // declare it first, which makes it the last of the two to be destroyed.
    VideoEncoder::OutputHandler handler() {
        return [this](VideoEncoder::Output output) {
            std::lock_guard guard(lock);
            list.push_back(std::move(output));
            arrived.notify_all();
        };
    }
    // Returns a copy taken under the lock. After 60 seconds it gives back whatever has arrived, so
    // callers must check the size before they index the list.
    std::vector<VideoEncoder::Output> waitFor(size_t count) {
        std::unique_lock guard(lock);
        arrived.wait_for(guard, std::chrono::seconds(60), [&] { return list.size() >= count; });
        return list;
    }
};

// The NAL unit types of a length-prefixed sample; fails when the lengths do not tile the sample exactly.
std::vector<int> nalTypes(const Bytes& sample) {
    std::vector<int> types;
    size_t at = 0;
    // One to three bytes left at the end stop the loop and then fail the size check below.
    while (at + 4 <= sample.size()) {
        // The length is big-endian and does not count its own four bytes: 00 00 01 02 means 258
        // bytes follow.
        const size_t length =
            size_t(sample[at]) << 24 | size_t(sample[at + 1]) << 16 | size_t(sample[at + 2]) << 8 | sample[at + 3];
        at += 4;
        if (length == 0 || at + length > sample.size()) break;
        // The low five bits of the first byte hold the type: 0x65 gives 5 and 0x41 gives 1.
        types.push_back(sample[at] & 0x1F);
        at += length;
    }
    EXPECT_EQ(at, sample.size()) << "lengths do not tile the sample";
    return types;
}

// Turns an output into a start-code stream. Parameter sets go first because Decoder is opened
// without any, so it can only learn them from the stream.
Bytes annexB(const VideoEncoder::Output& output) {
    Bytes stream;
    const uint8_t startCode[4] = {0, 0, 0, 1};
    for (const auto& set : output.parameterSets) {
        stream.insert(stream.end(), startCode, startCode + 4);
        stream.insert(stream.end(), set.begin(), set.end());
    }
    size_t at = 0;
    while (at + 4 <= output.sampleData.size()) {
        const auto* p = &output.sampleData[at];
        const size_t length = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
        // A four-byte start code takes the place of the four-byte length, so the payload is copied
        // from p + 4.
        stream.insert(stream.end(), startCode, startCode + 4);
        stream.insert(stream.end(), p + 4, p + 4 + length);
        at += 4 + length;
    }
    return stream;
}

// libavcodec's own H.264 decoder, fed one output at a time.
class Decoder {
public:
    Decoder() {
        context_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        // Without low delay the decoder may hold pictures back for reordering, and decode would
        // return null although the output was good.
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        avcodec_open2(context_, context_->codec, nullptr);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~Decoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    // The picture decoded from this output, or null.
    const AVFrame* decode(const VideoEncoder::Output& output) {
        Bytes stream = annexB(output);
        av_new_packet(packet_, int(stream.size()));
        std::copy(stream.begin(), stream.end(), packet_->data);
        int status = avcodec_send_packet(context_, packet_);
        // The decoder holds its own reference to the data it accepted. Releasing ours before the
        // status check covers the failure path too and leaves the packet ready for the next call.
        av_packet_unref(packet_);
        if (status < 0) return nullptr;
        // The frame belongs to this object and the next decode call overwrites it, so callers must
        // finish with it before then.
        return avcodec_receive_frame(context_, frame_) == 0 ? frame_ : nullptr;
    }

private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

// Mean absolute luma difference per pixel, on the 0 to 255 scale. Each side is walked with its own
// stride, and the bounds come from the source, so the decoded picture must be at least that large.
double meanLumaError(const AVFrame& decoded, const PixelBuffer& source) {
    double total = 0;
    for (int y = 0; y < source.height; ++y)
        for (int x = 0; x < source.width; ++x)
            total += std::abs(int(decoded.data[0][size_t(y) * decoded.linesize[0] + x]) -
                              int(source.luma[size_t(y) * source.lumaStride + x]));
    return total / (double(source.width) * source.height);
}

} // namespace

// One decoder receives all outputs in order, which proves that delta frames refer to pictures it
// already has. Keyframes also go to a new decoder, which proves that they stand alone.
TEST(VideoEncoderLibx264Test, EveryOutputDecodesAndForcedKeyframesDecodeOnTheirOwn) {
    const int width = 640, height = 360, frames = 60;
    Outputs outputs;
    VideoEncoder encoder(width, height, VideoCodec::h264, 40'000'000, 60, outputs.handler());
    ASSERT_EQ(encoder.codec(), VideoCodec::h264);
    std::vector<SharedPixelBuffer> pictures;
    for (int i = 0; i < frames; ++i) {
        pictures.push_back(movingPicture(width, height, i, Content::smooth));
        // Capture times start at 1000 while the buffers carry 0 to 59, so the check below shows
        // that the time comes from this argument and not from the buffer.
        encoder.encode(pictures.back(), i, uint64_t(1000 + i), i == 0 || i == 30);
    }
    const auto list = outputs.waitFor(frames);
    ASSERT_EQ(list.size(), size_t(frames));

    Decoder decoder;
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE(i);
        const auto& output = list[size_t(i)];
        EXPECT_EQ(output.captureTime, uint64_t(1000 + i)); // submission order
        EXPECT_EQ(output.codec, VideoCodec::h264);
        // Checked in one direction only: the encoder may add keyframes of its own elsewhere.
        if (i == 0 || i == 30) {
            EXPECT_TRUE(output.isKeyframe);
        }
        // Parameter sets apart, SPS then PPS, on keyframes only; no SEI or AUD left in the samples.
        if (output.isKeyframe) {
            // An assertion, since the next two lines index the sets. Type 7 is an SPS and type 8 a
            // PPS.
            ASSERT_EQ(output.parameterSets.size(), 2u);
            EXPECT_EQ(output.parameterSets[0][0] & 0x1F, 7);
            EXPECT_EQ(output.parameterSets[1][0] & 0x1F, 8);
        } else {
            EXPECT_TRUE(output.parameterSets.empty());
        }
        // Type 5 is a slice of an IDR picture and type 1 a slice of any other picture, so a
        // keyframe may not mix the two.
        for (int type : nalTypes(output.sampleData))
            EXPECT_EQ(type, output.isKeyframe ? 5 : 1);

        const AVFrame* picture = decoder.decode(output);
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(picture->width, width);
        EXPECT_EQ(picture->height, height);
        EXPECT_EQ(picture->decode_error_flags, 0);
        EXPECT_FALSE(picture->flags & AV_FRAME_FLAG_CORRUPT);
        EXPECT_EQ(picture->color_range, AVCOL_RANGE_MPEG);
        EXPECT_EQ(picture->colorspace, AVCOL_SPC_BT709);
        EXPECT_LT(meanLumaError(*picture, *pictures[size_t(i)]), 6.0);

        if (output.isKeyframe) {
            Decoder fresh; // a keyframe with its parameter sets needs nothing before it
            const AVFrame* alone = fresh.decode(output);
            ASSERT_NE(alone, nullptr);
            EXPECT_LT(meanLumaError(*alone, *pictures[size_t(i)]), 6.0);
        }
    }
}

TEST(VideoEncoderLibx264Test, KeyframesComeAtLeastEveryFramesPerSecondTimesSixty) {
    // At one frame per second the interval is 60 frames.
    const int width = 320, height = 180, frames = 130;
    // Only frame 0 is forced, so every later keyframe comes from the interval.
    Outputs outputs;
    VideoEncoder encoder(width, height, VideoCodec::h264, 4'000'000, 1, outputs.handler());
    for (int i = 0; i < frames; ++i)
        encoder.encode(movingPicture(width, height, i, Content::smooth), i, uint64_t(i), i == 0);
    const auto list = outputs.waitFor(frames);
    ASSERT_EQ(list.size(), size_t(frames));
    std::vector<int> keyframes;
    for (int i = 0; i < frames; ++i)
        if (list[size_t(i)].isKeyframe) keyframes.push_back(i);
    // With gaps of at most 60, the sparsest valid pattern in 130 frames is 0, 60, 120, which makes
    // three.
    ASSERT_GE(keyframes.size(), 3u);
    EXPECT_EQ(keyframes[0], 0);
    for (size_t k = 1; k < keyframes.size(); ++k)
        EXPECT_LE(keyframes[k] - keyframes[k - 1], 60);
    // Keyframes at 0, 30 and 60 would pass both checks above although frames 61 to 129 had none.
    EXPECT_GE(keyframes.back(), 120);
}

TEST(VideoEncoderLibx264Test, ALowerBitrateTakesEffectWithinAFewFrames) {
    // Noise needs more bits than either rate allows, so the sizes show the rate.
    const int width = 640, height = 360, before = 30, after = 30;
    Outputs outputs;
    VideoEncoder encoder(width, height, VideoCodec::h264, 40'000'000, 60, outputs.handler());
    for (int i = 0; i < before + after; ++i) {
        // The rate changes before frame 30 is submitted, with frames 0 to 29 already handed over
        // at the old rate.
        if (i == before) encoder.setBitrate(10'000'000);
        encoder.encode(movingPicture(width, height, i, Content::noise), i, uint64_t(i), i == 0);
    }
    const auto list = outputs.waitFor(before + after);
    ASSERT_EQ(list.size(), size_t(before + after));
    auto meanSize = [&](int from, int to) {
        double total = 0;
        for (int i = from; i < to; ++i)
            total += double(list[size_t(i)].sampleData.size());
        return total / (to - from);
    };
    // The average budget is about 83,333 bytes per frame at 40 Mbit/s and 20,833 at 10 Mbit/s.
    const double perFrameAt40 = 40e6 / 8 / 60, perFrameAt10 = 10e6 / 8 / 60;
    // Skips the first ten frames, which include the forced keyframe, and the first five after the
    // change, leaving frames 10 to 29 and 35 to 59 to average.
    const double high = meanSize(10, before), low = meanSize(before + 5, before + after);
    EXPECT_GT(high, 0.4 * perFrameAt40) << "not limited by the rate at 40 Mbit/s";
    EXPECT_LT(high, 1.3 * perFrameAt40);
    EXPECT_LT(low, 1.3 * perFrameAt10) << high;
    // The rates differ by a factor of 4; asking for 2.5 leaves room for rate control that is not
    // exact.
    EXPECT_LT(low, high / 2.5);
    // A good mean could hide single large frames, so each one is also held to twice the budget,
    // about 41,667 bytes.
    for (int i = before + 5; i < before + after; ++i)
        EXPECT_LT(double(list[size_t(i)].sampleData.size()), 2.0 * perFrameAt10) << "frame " << i;
}

TEST(VideoEncoderLibx264Test, HevcFallsBackToH264WithOneLineWhenNoHevcHardwareExists) {
    logMessages();
    // Earlier tests wrote to the same log, so the count taken here is later used to cut their
    // messages off the front.
    const size_t seen = logMessages().size();
    Outputs outputs;
    VideoEncoder encoder(320, 180, VideoCodec::hevc, 40'000'000, 60, outputs.handler());
    // The fallback can only be seen where HEVC cannot be opened, so other machines skip the rest.
    if (encoder.codec() == VideoCodec::hevc) GTEST_SKIP() << "this machine has an HEVC hardware encoder";
    EXPECT_EQ(encoder.codec(), VideoCodec::h264);
    auto messages = logMessages();
    messages.erase(messages.begin(), messages.begin() + long(seen));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with("encoder: hevc low-latency unavailable (status -")) << messages[0];
    EXPECT_TRUE(messages[0].ends_with(")"));
    EXPECT_EQ(messages[1], "encoder: h264 320x180 40 Mbps low-latency");

    encoder.encode(movingPicture(320, 180, 0, Content::smooth), 0, 0, true);
    const auto list = outputs.waitFor(1);
    ASSERT_EQ(list.size(), 1u);
    // The output names the codec in use, not the one that was asked for.
    EXPECT_EQ(list[0].codec, VideoCodec::h264);
    EXPECT_TRUE(list[0].isKeyframe);
}

TEST(VideoEncoderLibx264Test, AFrameOfAnotherSizeFailsAndTheNextIsEncoded) {
    logMessages();
    const size_t seen = logMessages().size();
    Outputs outputs;
    VideoEncoder encoder(320, 180, VideoCodec::h264, 8'000'000, 60, outputs.handler());
    encoder.encode(movingPicture(320, 180, 0, Content::smooth), 0, 1, true);
    // Wrong size and null picture each cost only their own frame: no output, one log line, and the
    // encoder stays usable.
    encoder.encode(movingPicture(640, 360, 1, Content::smooth), 1, 2, false);
    encoder.encode(nullptr, 2, 3, false);
    encoder.encode(movingPicture(320, 180, 3, Content::smooth), 3, 4, false);
    const auto list = outputs.waitFor(2);
    ASSERT_EQ(list.size(), 2u);
    // Capture time 4 belongs to the last submission, so neither bad frame took the second place in
    // the list.
    EXPECT_EQ(list[1].captureTime, 4u);
    auto messages = logMessages();
    messages.erase(messages.begin(), messages.begin() + long(seen));
    // Counting equal lines ignores the other messages, such as the one written at construction.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "encoder: frame failed (status -22)"), 2);
}

// Under the leak checker: an encoder that cannot open leaves nothing allocated behind.
TEST(VideoEncoderLibx264Test, AnOddSizeFailsToOpenWithoutLeaking) {
    // Each pair has a single odd side, so width and height are tested separately.
    for (auto [width, height] : {std::pair{1281, 960}, {1280, 961}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        Outputs outputs;
        try {
            // When a constructor throws, the object's own destructor does not run, so whatever was
            // allocated before the failure has to be released on the way out.
            VideoEncoder encoder(width, height, VideoCodec::h264, 8'000'000, 60, outputs.handler());
            ADD_FAILURE() << "opened";
        } catch (const VideoEncoder::Error& error) {
            EXPECT_EQ(error.status, encoderInvalidArgument);
        }
    }
}
