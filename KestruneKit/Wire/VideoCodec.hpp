#pragma once

#include "KestruneKit/Wire/KestruneFeature.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune {

// The codec of a video stream. The raw value is the codec byte of a frame message.
class VideoCodec {
public:
    enum Case : uint8_t { h264 = 1, hevc = 2 };

    constexpr VideoCodec(Case value) : value_(value) {}

    static constexpr std::optional<VideoCodec> fromRawValue(uint8_t raw) {
        if (raw != h264 && raw != hevc) return std::nullopt;
        return VideoCodec(static_cast<Case>(raw));
    }
    // Exact match of "h264" or "hevc".
    static constexpr std::optional<VideoCodec> fromWireName(std::string_view name) {
        if (name == "h264") return VideoCodec(h264);
        if (name == "hevc") return VideoCodec(hevc);
        return std::nullopt;
    }

    constexpr uint8_t rawValue() const { return value_; }
    constexpr operator Case() const { return value_; }
    constexpr const char* wireName() const { return value_ == h264 ? "h264" : "hevc"; }
    const KestruneFeature& feature() const {
        return value_ == h264 ? KestruneFeature::videoH264 : KestruneFeature::videoHEVC;
    }

    friend constexpr bool operator==(VideoCodec a, VideoCodec b) { return a.value_ == b.value_; }
    friend constexpr bool operator==(VideoCodec a, Case b) { return a.value_ == b; }

private:
    Case value_;
};

} // namespace kestrune
