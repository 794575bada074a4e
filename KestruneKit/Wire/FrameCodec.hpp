#pragma once

#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Wire/Frame.hpp"

#include <exception>
#include <optional>
#include <vector>

namespace kestrune {

// Stream framing: 4-byte big-endian length (payload + 2), channel byte, type byte, payload.
struct FrameCodec {
    static constexpr int64_t headerLength = 6;
    static constexpr int64_t maxPayloadLength = 16'777'216;

    struct Error : std::exception {
        enum class Case { payloadTooLong, lengthOutOfRange, unknownChannel, wrongDirection };
        Case kind = Case::payloadTooLong;
        int64_t count = 0;               // payloadTooLong: payload bytes; lengthOutOfRange: the length field
        uint8_t channelByte = 0;         // unknownChannel
        std::optional<Channel> channel;  // wrongDirection

        static Error payloadTooLong(int64_t count) { return make(Case::payloadTooLong, count); }
        static Error lengthOutOfRange(int64_t length) { return make(Case::lengthOutOfRange, length); }
        static Error unknownChannel(uint8_t byte) {
            Error e = make(Case::unknownChannel, 0);
            e.channelByte = byte;
            return e;
        }
        static Error wrongDirection(Channel channel) {
            Error e = make(Case::wrongDirection, 0);
            e.channel = channel;
            return e;
        }

        const char* what() const noexcept override;
        // std::exception has no ==, so this cannot be defaulted.
        friend bool operator==(const Error& a, const Error& b) {
            return a.kind == b.kind && a.count == b.count && a.channelByte == b.channelByte && a.channel == b.channel;
        }

    private:
        static Error make(Case kind, int64_t count) {
            Error e;
            e.kind = kind;
            e.count = count;
            return e;
        }
    };

    // Throws Error::payloadTooLong; never writes partial output.
    static Bytes encode(const Frame& frame);
    // Appends the encoded frame to `out` (one copy of the payload); on error `out` is unchanged.
    static void encodeAppending(const Frame& frame, Bytes& out);
};

// Cuts a received byte stream into frames and checks each frame's direction. Consumed bytes are dropped from
// the front as frames complete, so earlier data is never scanned again.
class FrameDecoder {
public:
    explicit FrameDecoder(Channel::Direction expecting) : expecting_(expecting) {}

    // Every frame completed by these bytes, in stream order. Throws FrameCodec::Error; frames completed earlier
    // in a failing call are lost with it.
    std::vector<Frame> append(ByteView bytes);

    Channel::Direction expecting() const { return expecting_; }
    // Bytes received and not yet cut into frames.
    size_t bufferedByteCount() const { return buffer_.size() - start_; }

private:
    bool accepts(Channel channel) const;
    void compact();

    Channel::Direction expecting_;
    Bytes buffer_;
    size_t start_ = 0;  // bytes before this index are consumed
};

}  // namespace kestrune
