// Arbitrary frames through both video decoders: a value or a ChannelError, and a decoded message encodes back to
// one that decodes equal.
#include "KestruneKit/Wire/VideoChannel.hpp"

#include <cstdlib>

using namespace kestrune;
using VC = VideoChannel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Channel bytes 0 and 7 stand for video, so most inputs reach the payload readers.
    Frame frame{Channel::fromRawValue(data[0] & 7).value_or(Channel::video), data[1], Bytes(data + 2, data + size)};
    try {
        VC::decodeHostBound(frame);
    } catch (const ChannelError&) {
    }
    std::optional<VC::ClientBound> decoded;
    try {
        decoded = VC::decodeClientBound(frame);
    } catch (const ChannelError&) {
        return 0;
    }
    if (!decoded) return 0;
    Frame again = decoded->format() ? VC::format(*decoded->format()) : VC::frame(*decoded->frame());
    if (VC::decodeClientBound(again) != decoded) std::abort();
    return 0;
}
