#pragma once

#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Transport/TransportTypes.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>

namespace kestrune {

// A reliable byte stream shared by whoever holds it. The asynchronous operations block the calling thread
// (a task thread, never the main thread) until they complete.
class TransportStream {
public:
    virtual ~TransportStream() = default;

    // Fixed for the stream's life.
    virtual TransportCapabilities capabilities() const = 0;
    // Returns once the network layer has taken the bytes (not the peer); throws the stream's failure.
    // Sending no bytes returns at once.
    virtual void send(ByteView bytes) = 0;
    // Sends the pieces, in order, exactly as send() would send them joined; they must stay valid until it
    // returns. This form joins them; streams that can write several buffers at once override it.
    virtual void sendGathered(std::span<const ByteView> pieces) {
        if (pieces.size() == 1) return send(pieces.front());
        Bytes joined;
        for (ByteView piece : pieces)
            appendBytes(joined, piece);
        send(joined);
    }
    // Bytes handed to send() whose sending has not completed.
    virtual int64_t queuedByteCount() const = 0;
    // The next received chunk in order; absent once the peer ended the stream; throws the stream's failure.
    // One receive at a time.
    virtual std::optional<Bytes> receive() = 0;
    // Called with each received chunk (a view valid only during the call), or once at the end without one: with
    // the stream's failure, or none when the peer ended the stream.
    using ChunkHandler = std::function<void(std::optional<ByteView> chunk, std::optional<TransportError> failure)>;
    // Hands every later chunk to `handler` instead of receive(), on the stream's own thread, in order and one call
    // at a time, starting with the chunks already waiting; the end comes last and the handler is then released.
    // It saves a reader that keeps up the hand-over of every chunk to its own thread. False when the stream cannot
    // (nothing changes; use receive()); once it returned true receive() must not be called. No receive() may be
    // pending.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): a sink; the streams that take chunks keep it
    virtual bool deliverChunks(ChunkHandler) { return false; }
    // Cancels the stream: pending and later send/receive calls end with an error unless it had already ended.
    virtual void close() = 0;
    // The peer, for the pairing gate's source key and log lines; "unknown" when there is none.
    virtual std::string remoteDescription() const = 0;
};

} // namespace kestrune
