#pragma once

#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Wire/VideoCodec.hpp"
#include "KestrunePlatform/Encode/EncoderBackend.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrune {

// Turns one session's captured frames into an H.264 or HEVC stream tuned for latency. Constructed on the main
// thread; encode and setBitrate are then called on the session queue, one at a time; outputs arrive on the
// encoder's own thread, in submission order.
class VideoEncoder {
public:
    // One encoded frame.
    struct Output {
        VideoCodec codec = VideoCodec::h264; // the encoder's codec when the frame was submitted
        bool isKeyframe = false;
        uint64_t captureTime = 0;         // as passed to encode
        uint64_t encodedTime = 0;         // MonotonicClock when the encoder delivered the frame
        std::vector<Bytes> parameterSets; // keyframes: the codec's parameter sets in order; otherwise empty
        Bytes sampleData;                 // NAL units behind 4-byte big-endian lengths

        friend bool operator==(const Output&, const Output&) = default;
    };
    using OutputHandler = std::function<void(Output)>;

    // No session could be created: the status of the last candidate.
    struct Error : std::exception {
        int32_t status = 0;
        explicit Error(int32_t status);
        const char* what() const noexcept override { return description_.c_str(); }
        friend bool operator==(const Error& a, const Error& b) { return a.status == b.status; }

    private:
        std::string description_;
    };

    // Over the machine's encoders (hardware first, then libx264 for H.264). Throws Error.
    VideoEncoder(int64_t width, int64_t height, VideoCodec codec, int64_t bitsPerSecond, int64_t framesPerSecond,
                 OutputHandler onOutput);
    VideoEncoder(const std::shared_ptr<EncoderBackend>& backend, int64_t width, int64_t height, VideoCodec codec,
                 int64_t bitsPerSecond, int64_t framesPerSecond, OutputHandler onOutput);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    VideoCodec codec() const { return codec_; }
    // How many frames may be inside the encoder at once for each to come back (see EncoderSession).
    int pipelineDepth() const { return session_->pipelineDepth(); }

    // A refusal is logged; the previous bitrate stays.
    void setBitrate(int64_t bitsPerSecond);

    // Returns after the submission; the frame comes back through onOutput.
    void encode(SharedPixelBuffer pixelBuffer, int64_t presentationTime, uint64_t captureTime, bool forceKeyframe);

    // Whether pictures of this size can be encoded: 4:2:0 video has one chroma sample per two pixels each way,
    // and the stream's cropping cannot drop a single column or row, so width and height must be even.
    static bool takesSize(int64_t width, int64_t height);

    // The sets a format description hands out, in its order; sets that cannot be fetched are left out.
    static std::vector<Bytes> parameterSets(const FormatDescription& format);

private:
    VideoCodec codec_;
    std::unique_ptr<EncoderSession> session_;
    OutputHandler onOutput_;
    // Set on the encoder's thread when a forced keyframe came out as no keyframe; the next frame is forced.
    std::shared_ptr<std::atomic<bool>> keyframeOwed_;
};

} // namespace kestrune
