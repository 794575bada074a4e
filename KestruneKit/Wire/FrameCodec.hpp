#pragma once

#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Wire/Frame.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// Stream framing: 4-byte big-endian length (payload + 2), channel byte, type byte, payload.
struct FrameCodec {
    static constexpr int64_t headerLength = 6;
    static constexpr int64_t maxPayloadLength = 16'777'216;

    struct Error : std::exception {
        enum class Case { payloadTooLong, lengthOutOfRange, unknownChannel, wrongDirection };
        Case kind = Case::payloadTooLong;
        int64_t count = 0;              // payloadTooLong: payload bytes; lengthOutOfRange: the length field
        uint8_t channelByte = 0;        // unknownChannel
        std::optional<Channel> channel; // wrongDirection

        static Error payloadTooLong(int64_t count) { return make(Case::payloadTooLong, count).described(); }
        static Error lengthOutOfRange(int64_t length) { return make(Case::lengthOutOfRange, length).described(); }
        static Error unknownChannel(uint8_t byte) {
            Error e = make(Case::unknownChannel, 0);
            e.channelByte = byte;
            return std::move(e).described();
        }
        static Error wrongDirection(Channel channel) {
            Error e = make(Case::wrongDirection, 0);
            e.channel = channel;
            return std::move(e).described();
        }

        // The case with its payload, e.g. "FrameCodec.Error.lengthOutOfRange(16777219)".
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
        Error described() &&;
        std::string text_; // what() with the payload, set by the factories
    };

    // Throws Error::payloadTooLong; never writes partial output.
    static Bytes encode(const Frame& frame);
    // Appends the encoded frame to `out` (one copy of the payload); on error `out` is unchanged.
    static void encodeAppending(const Frame& frame, Bytes& out);
    // Appends only the header (length, channel, type) of the encoded frame: followed by the payload it gives
    // the encoded frame. Throws Error::payloadTooLong; on error `out` is unchanged.
    static void encodeHeaderAppending(const Frame& frame, Bytes& out);
};

// Cuts a received byte stream into frames and checks each frame's direction. Each payload byte is copied once,
// from the input straight into its frame: complete frames are cut from the input itself, and a frame that is
// still arriving is gathered in its own payload buffer; only a partial header is held on the side.
class FrameDecoder {
public:
    explicit FrameDecoder(Channel::Direction expecting) : expecting_(expecting) {}

    // Every frame completed by these bytes, in stream order. Throws FrameCodec::Error; frames completed earlier
    // in a failing call are lost with it.
    std::vector<Frame> append(ByteView bytes);
    // The same, appending the frames to `out`. On error `out` may hold frames of this call; drop them.
    void append(ByteView bytes, std::vector<Frame>& out);

    Channel::Direction expecting() const { return expecting_; }
    // Bytes received and not yet cut into frames.
    size_t bufferedByteCount() const;

private:
    bool accepts(Channel channel) const;
    void cut(ByteView& bytes, std::vector<Frame>& out);
    void complete(std::vector<Frame>& out);

    Channel::Direction expecting_;
    std::array<uint8_t, 6> header_{}; // the header of the frame being received
    size_t headerCount_ = 0;
    bool receivingPayload_ = false; // header_ is complete and valid; `pending_` gathers the payload
    size_t payloadLength_ = 0;
    Frame pending_;
    Bytes carried_; // input behind a refused frame, decoded by the next call
};

} // namespace kestrune
