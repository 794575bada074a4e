#pragma once

#include "KestrunePlatform/Encode/EncoderBackend.hpp"

#include <string>
#include <vector>

namespace kestrune {

// Compression sessions over libavcodec. Per codec the hardware encoders that exist here are tried first
// (VA-API on a render node, then NVENC); H.264 ends with libx264 (preset ultrafast, tune zerolatency), which
// meets the real-time requirement in software. There is no software HEVC: libx265 is not real-time at the sizes
// streamed and does not follow bitrate changes. Frames are encoded on the session's own "encoder" thread.
class LibavEncoderBackend : public EncoderBackend {
public:
    LibavEncoderBackend() = default;
    // libx264 holding this many frames before it returns one (a look-ahead of that many frames), as encoders
    // with a queue of their own do; the host runs with none.
    explicit LibavEncoderBackend(int x264FrameDelay) : x264FrameDelay_(x264FrameDelay < 0 ? 0 : x264FrameDelay) {}

    // The libavcodec encoders tried for a codec, in order.
    static std::vector<std::string> encoderNames(VideoCodec codec);

    // Slice threads for libx264: half the cores, at most 6. Its automatic count (1.5 per core) makes every frame
    // wait for the slowest of some twenty slices, which on a busy machine doubles the median and the p95.
    static int softwareThreads();

    Created createSession(VideoCodec codec, int32_t width, int32_t height, const EncoderRequirements& requirements,
                          const EncoderSettings& settings) override;

private:
    int x264FrameDelay_ = 0;
};

} // namespace kestrune
