#pragma once

#include "KestruneKit/Support/Json.hpp"
#include "KestruneKit/Wire/ChannelError.hpp"
#include "KestruneKit/Wire/Frame.hpp"

namespace kestrune {

// Every real control or video-format message is a few KiB with a few dozen elements; these bounds refuse a
// crafted one before the library turns it into a tree many times its size.
inline constexpr json::Limits jsonPayloadLimits{size_t{64} * 1024, 4096};

// Reads a frame's JSON payload as one message object under those bounds. Any failure, the library's own
// included, is malformedPayload on the frame's channel and type with the reader's description.
template <class Message> Message readJsonPayload(const Frame& frame, Message (*read)(const Json&)) {
    try {
        return read(json::parseObject(frame.payload, jsonPayloadLimits));
    } catch (const JsonError& error) {
        throw ChannelError::malformedPayload(frame.channel, frame.type, error.description());
    } catch (const Json::exception& error) {
        // The readers check types first; this only keeps a library surprise inside the codec's error.
        throw ChannelError::malformedPayload(frame.channel, frame.type, error.what());
    }
}

} // namespace kestrune
