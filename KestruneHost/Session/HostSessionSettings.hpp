#pragma once

#include "KestruneKit/Wire/VideoCodec.hpp"

#include <cstdint>

namespace kestrune {

// What the host model hands each new session from the stored settings (HostSession::Settings).
struct HostSessionSettings {
    VideoCodec codec = VideoCodec::hevc; // asked of the encoder
    int64_t bitsPerSecond = 40'000'000;  // the encoder's starting and highest bitrate
    int64_t framesPerSecond = 60;
    bool showTestPattern = true;

    friend bool operator==(const HostSessionSettings&, const HostSessionSettings&) = default;
};

} // namespace kestrune
