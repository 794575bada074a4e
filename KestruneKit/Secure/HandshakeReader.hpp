#pragma once

#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Transport/TransportStream.hpp"

#include <cstdint>
#include <memory>

namespace kestrune {

// Takes the selector byte and length-prefixed handshake frames off a stream. Bytes received past what was
// asked for stay in `buffer`, in order, for the next read or for the secured connection. One read at a time.
class HandshakeReader {
public:
    static constexpr int64_t maxFrameLength = 4096;

    explicit HandshakeReader(std::shared_ptr<TransportStream> stream) : stream_(std::move(stream)) {}

    // Returns once at least `count` bytes are buffered. Throws SecureSessionError::streamClosed when the stream
    // ends or delivers an empty chunk; the stream's own errors pass through.
    void fill(size_t count);
    uint8_t readByte();
    // The content of one frame. A length above 4096 throws handshakeMessageTooLong and leaves the two length
    // bytes buffered.
    Bytes readFrame();

    const Bytes& buffer() const { return buffer_; }

private:
    std::shared_ptr<TransportStream> stream_;
    Bytes buffer_;
};

} // namespace kestrune
