#pragma once

#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Transport/TransportTypes.hpp"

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
    // Cancels the stream: pending and later send/receive calls end with an error unless it had already ended.
    virtual void close() = 0;
    // The peer, for the pairing gate's source key and log lines; "unknown" when there is none.
    virtual std::string remoteDescription() const = 0;
};

}  // namespace kestrune
