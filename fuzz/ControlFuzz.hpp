#pragma once

// The body both control decoder fuzzers share: arbitrary bytes as a frame, decoded; the outcome must be a value
// or a ChannelError, and a decoded value must encode back to one that decodes equal.
#include "KestruneKit/Wire/ControlChannel.hpp"

#include <cstdlib>

namespace kestrune {

template <class Decode, class Encoder>
int fuzzControlDecoder(const uint8_t* data, size_t size, Decode decode, Encoder encoder) {
    if (size < 2) return 0;
    // Channel bytes 0 and 7 stand for control, so most inputs reach the payload readers.
    Frame frame{Channel::fromRawValue(data[0] & 7).value_or(Channel::control), data[1], Bytes(data + 2, data + size)};
    decltype(decode(frame)) decoded;
    try {
        decoded = decode(frame);
    } catch (const ChannelError&) {
        return 0;
    }
    if (decoded && decode(std::visit(encoder, *decoded)) != decoded) std::abort();
    return 0;
}

} // namespace kestrune
