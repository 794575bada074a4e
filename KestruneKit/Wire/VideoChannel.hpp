#pragma once

#include "KestruneKit/Wire/ChannelError.hpp"
#include "KestruneKit/Wire/DisplayGeometry.hpp"
#include "KestruneKit/Wire/Frame.hpp"
#include "KestruneKit/Wire/VideoCodec.hpp"
#include "KestruneKit/Wire/VideoFrame.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>

namespace kestrune {

// Messages of the video channel: the format and the frames from the host, keyframe requests from the client.
struct VideoChannel {
    // Flags byte of a frame message; the reader ignores bits it does not know.
    struct FrameFlags {
        uint8_t rawValue = 0;

        static const FrameFlags keyframe;
        static const FrameFlags followsDrop;

        constexpr FrameFlags() = default;
        constexpr explicit FrameFlags(uint8_t raw) : rawValue(raw) {}
        constexpr FrameFlags(std::initializer_list<FrameFlags> members) {
            for (FrameFlags m : members)
                rawValue |= m.rawValue;
        }

        constexpr bool isEmpty() const { return rawValue == 0; }
        constexpr bool contains(FrameFlags other) const { return (rawValue & other.rawValue) == other.rawValue; }
        constexpr bool isSubset(FrameFlags of) const { return (rawValue & ~of.rawValue) == 0; }
        constexpr bool isDisjoint(FrameFlags with) const { return (rawValue & with.rawValue) == 0; }
        constexpr void insert(FrameFlags other) { rawValue |= other.rawValue; }
        constexpr void remove(FrameFlags other) { rawValue &= static_cast<uint8_t>(~other.rawValue); }

        friend constexpr FrameFlags operator|(FrameFlags a, FrameFlags b) {
            return FrameFlags(a.rawValue | b.rawValue);
        }
        friend constexpr FrameFlags operator&(FrameFlags a, FrameFlags b) {
            return FrameFlags(a.rawValue & b.rawValue);
        }
        friend constexpr FrameFlags operator^(FrameFlags a, FrameFlags b) {
            return FrameFlags(a.rawValue ^ b.rawValue);
        }
        friend constexpr bool operator==(FrameFlags, FrameFlags) = default;
    };

    struct ColorTag {
        static constexpr const char* primaries709 = "ITU_R_709_2";
        static constexpr const char* transferSRGB = "sRGB";
        static constexpr const char* matrix709 = "ITU_R_709_2";
    };

    // The stream description; every key is required in its JSON form.
    struct Format {
        std::string codec; // a wire name, "h264" or "hevc"
        int64_t pixelWidth = 0;
        int64_t pixelHeight = 0;
        int64_t scale = 0;
        int64_t nalLengthSize = 0;
        bool fullRange = false;
        std::string primaries;
        std::string transfer;
        std::string matrix;

        Format() = default;
        Format(VideoCodec codec, int64_t pixelWidth, int64_t pixelHeight, int64_t scale, int64_t nalLengthSize,
               bool fullRange, std::string primaries, std::string transfer, std::string matrix);

        // None when `codec` is not exactly a wire name.
        std::optional<VideoCodec> videoCodec() const { return VideoCodec::fromWireName(codec); }
        // The format's size and scale at 60 Hz, whatever rate the stream runs at.
        DisplayGeometry geometry() const { return {pixelWidth, pixelHeight, scale, 60.0}; }

        Json toJson() const;
        // Throws JsonError.
        static Format fromJson(const Json& object);

        friend bool operator==(const Format&, const Format&) = default;
    };

    enum class MessageType : uint8_t { format = 1, frame = 2, requestKeyframe = 3 };
    static constexpr std::array<MessageType, 3> allMessageTypes = {MessageType::format, MessageType::frame,
                                                                   MessageType::requestKeyframe};

    // The fixed part of a frame message: sequence, codec, flags, three times, set count.
    static constexpr int64_t frameHeaderLength = 35;

    // What a client receives.
    struct ClientBound {
        std::variant<Format, VideoFrame> value;
        const Format* format() const { return std::get_if<Format>(&value); }
        const VideoFrame* frame() const { return std::get_if<VideoFrame>(&value); }
        friend bool operator==(const ClientBound&, const ClientBound&) = default;
    };

    // What a host receives.
    struct HostBound {
        enum class Case { requestKeyframe };
        Case kind = Case::requestKeyframe;
        friend bool operator==(const HostBound&, const HostBound&) = default;
    };

    // Throws JsonError::wrongType for a string that is not UTF-8.
    static Frame format(const Format& format);
    // Throws ChannelError::malformedPayload: "too many parameter sets", "parameter set too long".
    static Frame frame(const VideoFrame& frame);
    static Frame requestKeyframe();

    // Absent for a type byte that names no video message. Throws ChannelError.
    static std::optional<HostBound> decodeHostBound(const Frame& frame);
    static std::optional<ClientBound> decodeClientBound(const Frame& frame);
};

inline constexpr VideoChannel::FrameFlags VideoChannel::FrameFlags::keyframe(uint8_t(0x01));
inline constexpr VideoChannel::FrameFlags VideoChannel::FrameFlags::followsDrop(uint8_t(0x02));

} // namespace kestrune
