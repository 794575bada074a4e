/*
 * Turns video messages into channel frames and back. Encoders pick the type byte and build the
 * payload: JSON for the format, a packed big-endian layout for frames, nothing for a keyframe
 * request. Each decoder serves one end of the connection: it rejects a frame of another channel
 * first, then a type that belongs to the opposite direction, and returns absent for an unknown
 * type byte. frame() and readFrame() spell out the same byte layout field by field, so a change to
 * one needs the same change in the other and in `frameHeaderLength`.
 */
#include "KestruneKit/Wire/VideoChannel.hpp"

#include "KestruneKit/Wire/ByteReader.hpp"
#include "KestruneKit/Wire/JsonPayload.hpp"

namespace kestrune {

namespace {

using VC = VideoChannel;
using Type = VC::MessageType;

constexpr uint8_t typeByte(Type type) {
    return static_cast<uint8_t>(type);
}

ChannelError malformed(uint8_t type, std::string detail) {
    return ChannelError::malformedPayload(Channel::video, type, std::move(detail));
}

// Reads past the end surface as ByteReadError, which decodeClientBound() turns into "truncated".
VideoFrame readFrame(ByteView payload) {
    ByteReader r(payload);
    VideoFrame f;
    f.sequence = r.readUInt64();
    // Kept as a raw byte so the error can name it, and checked before the rest is read.
    uint8_t codecByte = r.readUInt8();
    auto codec = VideoCodec::fromRawValue(codecByte);
    if (!codec) throw malformed(typeByte(Type::frame), "unknown codec " + std::to_string(codecByte));
    f.codec = *codec;
    VC::FrameFlags flags(r.readUInt8());
    f.isKeyframe = flags.contains(VC::FrameFlags::keyframe);
    f.followsDrop = flags.contains(VC::FrameFlags::followsDrop);
    f.captureTime = r.readUInt64();
    f.encodedTime = r.readUInt64();
    f.sentTime = r.readUInt64();
    uint8_t count = r.readUInt8();
    f.parameterSets.reserve(count);
    for (int i = 0; i < count; ++i) {
        uint16_t length = r.readUInt16();
        ByteView set = r.readBytes(length);
        f.parameterSets.emplace_back(set.begin(), set.end());
    }
    // The sample has no length field: it is whatever follows the last parameter set, and may be
    // empty.
    ByteView sample = r.rest();
    f.sampleData.assign(sample.begin(), sample.end());
    return f;
}

} // namespace

VC::Format::Format(VideoCodec codec, int64_t pixelWidth, int64_t pixelHeight, int64_t scale, int64_t nalLengthSize,
                   bool fullRange, std::string primaries, std::string transfer, std::string matrix)
    : codec(codec.wireName()), pixelWidth(pixelWidth), pixelHeight(pixelHeight), scale(scale),
      nalLengthSize(nalLengthSize), fullRange(fullRange), primaries(std::move(primaries)),
      transfer(std::move(transfer)), matrix(std::move(matrix)) {}

// Key names must stay the same as in fromJson(), which looks up each one.
Json VC::Format::toJson() const {
    Json o = Json::object();
    o["codec"] = codec;
    o["pixelWidth"] = pixelWidth;
    o["pixelHeight"] = pixelHeight;
    o["scale"] = scale;
    o["nalLengthSize"] = nalLengthSize;
    o["fullRange"] = fullRange;
    o["primaries"] = primaries;
    o["transfer"] = transfer;
    o["matrix"] = matrix;
    return o;
}

VC::Format VC::Format::fromJson(const Json& o) {
    Format f;
    // Kept as text, so an unknown codec name still decodes; videoCodec() then gives none.
    f.codec = json::requireString(o, "codec");
    f.pixelWidth = json::requireInt64(o, "pixelWidth");
    f.pixelHeight = json::requireInt64(o, "pixelHeight");
    f.scale = json::requireInt64(o, "scale");
    f.nalLengthSize = json::requireInt64(o, "nalLengthSize");
    f.fullRange = json::requireBool(o, "fullRange");
    f.primaries = json::requireString(o, "primaries");
    f.transfer = json::requireString(o, "transfer");
    f.matrix = json::requireString(o, "matrix");
    return f;
}

Frame VC::format(const Format& format) {
    return {Channel::video, typeByte(Type::format), json::dumpMessageBytes(format.toJson())};
}

Frame VC::frame(const VideoFrame& f) {
    // The set count is written as one byte, so 256 sets would read back as 0.
    if (f.parameterSets.size() > 255) throw malformed(typeByte(Type::frame), "too many parameter sets");
    // Two sets of 20 and 4 bytes with a 1000-byte sample give 35 + 1000 + 22 + 6 = 1063.
    size_t length = static_cast<size_t>(frameHeaderLength) + f.sampleData.size();
    for (const Bytes& set : f.parameterSets) {
        // A set's length goes out in 16 bits, so 65535 is the largest that fits.
        if (set.size() >= 65536) throw malformed(typeByte(Type::frame), "parameter set too long");
        length += 2 + set.size();
    }
    // Sized once, so the sample data is copied exactly once.
    Bytes out;
    out.reserve(length);
    appendUInt64BE(out, f.sequence);
    appendUInt8(out, f.codec.rawValue());
    FrameFlags flags;
    if (f.isKeyframe) flags.insert(FrameFlags::keyframe);
    if (f.followsDrop) flags.insert(FrameFlags::followsDrop);
    appendUInt8(out, flags.rawValue);
    appendUInt64BE(out, f.captureTime);
    appendUInt64BE(out, f.encodedTime);
    appendUInt64BE(out, f.sentTime);
    appendUInt8(out, static_cast<uint8_t>(f.parameterSets.size()));
    for (const Bytes& set : f.parameterSets) {
        appendUInt16BE(out, static_cast<uint16_t>(set.size()));
        appendBytes(out, set);
    }
    appendBytes(out, f.sampleData);
    return {Channel::video, typeByte(Type::frame), std::move(out)};
}

// The type byte is the whole message; decodeHostBound() does not look at the payload.
Frame VC::requestKeyframe() {
    return {Channel::video, typeByte(Type::requestKeyframe), {}};
}

std::optional<VC::HostBound> VC::decodeHostBound(const Frame& frame) {
    if (frame.channel != Channel::video) throw ChannelError::wrongDirection(frame.channel);
    // The enum has a fixed underlying type, so casting any byte is well defined; one that matches
    // no case leaves the switch and returns absent.
    switch (static_cast<Type>(frame.type)) {
    case Type::format:
    case Type::frame:
        throw malformed(frame.type, "host-to-client type from client");
    case Type::requestKeyframe:
        return HostBound{};
    }
    return std::nullopt;
}

std::optional<VC::ClientBound> VC::decodeClientBound(const Frame& frame) {
    if (frame.channel != Channel::video) throw ChannelError::wrongDirection(frame.channel);
    switch (static_cast<Type>(frame.type)) {
    case Type::format:
        return ClientBound{readJsonPayload(frame, Format::fromJson)};
    case Type::frame:
        try {
            return ClientBound{readFrame(frame.payload)};
        } catch (const ByteReadError&) {
            throw malformed(frame.type, "truncated");
        }
    case Type::requestKeyframe:
        throw malformed(frame.type, "client-to-host type from host");
    }
    return std::nullopt;
}

} // namespace kestrune
