// Arbitrary stream bytes, split at data-chosen points, through both directions of the frame decoder.
#include "KestruneKit/Wire/FrameCodec.hpp"

#include <cstdlib>

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto direction = (data[0] & 1) ? Channel::Direction::clientToHost : Channel::Direction::hostToClient;
    FrameDecoder decoder(direction);
    size_t at = 1;
    bool failed = false;
    while (at < size && !failed) {
        size_t chunk = 1 + data[at] % 64;
        ++at;
        chunk = std::min(chunk, size - at);
        try {
            for (const auto& frame : decoder.append(ByteView(data + at, chunk))) {
                if (frame.payload.size() > size_t(FrameCodec::maxPayloadLength)) std::abort();
                if (FrameCodec::encode(frame).size() != frame.payload.size() + 6) std::abort();
            }
        } catch (const FrameCodec::Error& e) {
            // A bad length header stays stuck in front; the other errors may continue.
            failed = e.kind == FrameCodec::Error::Case::lengthOutOfRange;
        }
        at += chunk;
    }
    return 0;
}
