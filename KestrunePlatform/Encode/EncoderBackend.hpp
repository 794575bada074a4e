#pragma once

#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Wire/VideoCodec.hpp"
#include "KestrunePlatform/Encode/PixelBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// Statuses are signed; 0 is success, anything else the platform's (libav: a negative AVERROR) code.
inline constexpr int32_t encoderInvalidArgument = -22; // -EINVAL, as libav reports it

// The parameter sets an encoder's current format carries, as the platform hands them out: the count can fail to
// be read, and so can a single set (absent).
struct FormatDescription {
    int32_t countStatus = 0;
    std::vector<std::optional<Bytes>> parameterSets; // in the codec's order: (VPS,) SPS, PPS
};

// One frame as the platform encoder hands it back.
struct EncodedSample {
    std::optional<Bytes> data;   // NAL units behind 4-byte big-endian lengths; absent: no data to copy
    std::optional<bool> notSync; // the sample's not-sync attachment; absent: no attachment
    std::shared_ptr<const FormatDescription> format; // absent: no format description
};

// What the encoder is asked to deliver; applied when the session is created.
struct EncoderSettings {
    bool realTime = true;
    bool allowFrameReordering = false;
    int64_t averageBitRate = 0;      // bits per second
    int64_t expectedFrameRate = 0;   // frames per second
    int64_t maxKeyFrameInterval = 0; // frames
    bool prioritizeEncodingSpeedOverQuality = true;
    // Main for HEVC, High for H.264, the level chosen by the encoder.
};

struct EncoderRequirements {
    bool requireHardwareAcceleratedVideoEncoder = true;
    bool enableLowLatencyRateControl = false; // H.264 only
};

// One running compression session. Destroying it stops encoding: frames still inside are neither flushed nor
// awaited, and their handlers are not called.
class EncoderSession {
public:
    // Called on the encoder's own thread, once per submitted frame, in submission order: a non-zero status for a
    // failed frame, or status 0 with the sample (absent when the encoder dropped the frame).
    using FrameHandler = std::function<void(int32_t status, std::optional<EncodedSample> sample)>;

    virtual ~EncoderSession() = default;

    // The only setting changed while running; takes effect within a few frames. Non-zero: refused, unchanged.
    virtual int32_t setAverageBitRate(int64_t bitsPerSecond) = 0;

    // Returns at once; the handler is called later on the encoder's thread.
    virtual void encode(SharedPixelBuffer pixelBuffer, int64_t presentationTime, bool forceKeyframe,
                        FrameHandler handler) = 0;

    // How many submitted frames the encoder may hold before the oldest's handler runs, the one it is working on
    // included: 1 when each frame comes back before the next is needed; more when it returns frame N only once
    // later frames were submitted (frame threads, look-ahead, an asynchronous hardware queue).
    virtual int pipelineDepth() const { return 1; }
};

class EncoderBackend {
public:
    struct Created {
        int32_t status = 0;                      // of the last encoder tried when no session came back
        std::unique_ptr<EncoderSession> session; // absent on failure
        // Settings the encoder would not take (name and status); the session runs without them.
        std::vector<std::pair<std::string, int32_t>> refusedSettings;
    };

    virtual ~EncoderBackend() = default;

    virtual Created createSession(VideoCodec codec, int32_t width, int32_t height,
                                  const EncoderRequirements& requirements, const EncoderSettings& settings) = 0;
};

} // namespace kestrune
