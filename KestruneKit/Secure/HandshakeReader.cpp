/*
 * Buffers stream chunks of arbitrary size and cuts single bytes and whole frames from the front of
 * the buffer, whatever the chunk boundaries were.
 */
#include "KestruneKit/Secure/HandshakeReader.hpp"

#include "KestruneKit/Secure/SecureSessionError.hpp"

namespace kestrune {

void HandshakeReader::fill(size_t count) {
    while (buffer_.size() < count) {
        auto chunk = stream_->receive();
        if (!chunk || chunk->empty()) throw SecureSessionError::streamClosed();
        appendBytes(buffer_, *chunk);
    }
}

uint8_t HandshakeReader::readByte() {
    fill(1);
    uint8_t byte = buffer_.front();
    buffer_.erase(buffer_.begin());
    return byte;
}

Bytes HandshakeReader::readFrame() {
    fill(2);
    int64_t length = loadUInt16BE(buffer_.data());
    if (length > maxFrameLength) throw SecureSessionError::handshakeMessageTooLong(length);
    // The length bytes stay buffered until the whole frame is in: prefix 00 05 waits for 7 bytes,
    // copies the last 5 and removes all 7.
    fill(static_cast<size_t>(length) + 2);
    Bytes content(buffer_.begin() + 2, buffer_.begin() + 2 + length);
    buffer_.erase(buffer_.begin(), buffer_.begin() + 2 + length);
    return content;
}

} // namespace kestrune
