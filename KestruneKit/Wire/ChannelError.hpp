/*
 * Carries a channel decoding failure both as fields to test and as ready-made text. The two
 * factories fill the fields and compose the message up front, so what() just hands out a stored
 * string; an error built by default has an empty message.
 */
#pragma once

#include "KestruneKit/Wire/Channel.hpp"

#include <cstdint>
#include <exception>
#include <string>

namespace kestrune {

// The error of the channel message codecs.
struct ChannelError : std::exception {
    enum class Case { malformedPayload, wrongDirection };
    Case kind = Case::malformedPayload;
    Channel channel = Channel::control;
    uint8_t type = 0;   // malformedPayload
    std::string detail; // malformedPayload: what was wrong, in the codec's words

    static ChannelError malformedPayload(Channel channel, uint8_t type, std::string detail);
    static ChannelError wrongDirection(Channel channel);

    const char* what() const noexcept override { return message_.c_str(); }
    friend bool operator==(const ChannelError& a, const ChannelError& b) {
        if (a.kind != b.kind || a.channel != b.channel) return false;
        // For wrongDirection the channel alone decides; type and detail are compared just for
        // malformedPayload.
        return a.kind == Case::wrongDirection || (a.type == b.type && a.detail == b.detail);
    }

private:
    std::string message_;
};

inline ChannelError ChannelError::malformedPayload(Channel channel, uint8_t type, std::string detail) {
    ChannelError e;
    e.kind = Case::malformedPayload;
    e.channel = channel;
    e.type = type;
    e.detail = std::move(detail);
    // Reads e.detail because the parameter has been moved from by now; std::to_string prints the
    // type as a number, not a character.
    e.message_ =
        std::string("malformed ") + channel.name() + " payload (type " + std::to_string(type) + "): " + e.detail;
    return e;
}

inline ChannelError ChannelError::wrongDirection(Channel channel) {
    ChannelError e;
    e.kind = Case::wrongDirection;
    e.channel = channel;
    e.message_ = std::string("frame of the ") + channel.name() + " channel given to the wrong decoder";
    return e;
}

} // namespace kestrune
