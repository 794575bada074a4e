#pragma once

#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Wire/VideoCodec.hpp"

#include <cstdint>
#include <vector>

namespace kestrune {

// One encoded picture. Times are nanoseconds on the host's clock.
struct VideoFrame {
    uint64_t sequence = 0; // the host numbers its frames from 1
    VideoCodec codec = VideoCodec::hevc;
    bool isKeyframe = false;
    uint64_t captureTime = 0;
    uint64_t encodedTime = 0;
    uint64_t sentTime = 0;
    // Raw NAL units (no length prefix, no start code); the host sends them with keyframes only.
    std::vector<Bytes> parameterSets;
    // NAL units, each behind a big-endian length of nalLengthSize (4) bytes.
    Bytes sampleData;
    // Earlier frames were discarded from the send queue, so a gap precedes this one.
    bool followsDrop = false;

    friend bool operator==(const VideoFrame&, const VideoFrame&) = default;
};

} // namespace kestrune
