// Arbitrary frames through the input decoder: an event or an InputCodec::Error, and a decoded event encodes to
// bytes that decode and encode to the same bytes again (NaN coordinates make equality useless here).
#include "KestruneKit/Wire/InputCodec.hpp"

#include <cstdlib>

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Channel bytes 0 and 7 stand for input, so most inputs reach the payload readers.
    Frame frame{Channel::fromRawValue(data[0] & 7).value_or(Channel::input), data[1], Bytes(data + 2, data + size)};
    InputEvent event;
    try {
        event = InputCodec::decode(frame);
    } catch (const InputCodec::Error&) {
        return 0;
    }
    Frame encoded = InputCodec::encode(event);
    if (encoded.type != frame.type || encoded.payload.size() != frame.payload.size()) std::abort();
    if (InputCodec::encode(InputCodec::decode(encoded)) != encoded) std::abort();
    return 0;
}
