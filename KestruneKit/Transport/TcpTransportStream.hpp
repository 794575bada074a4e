#pragma once

#include "KestruneKit/Support/Completion.hpp"
#include "KestruneKit/Support/Guarded.hpp"
#include "KestruneKit/Transport/TransportStream.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrune {

class IoQueue;
class TcpConnection;

// The TCP TransportStream: one receive request is kept outstanding on the connection, received chunks wait in
// order until asked for, and every way the connection ends becomes either an end of stream or one terminal
// error. Create it with std::make_shared; the connection's handlers hold it weakly.
class TcpTransportStream final : public TransportStream, public std::enable_shared_from_this<TcpTransportStream> {
public:
    static constexpr size_t maximumReceiveLength = 1'048'576;
    // Above this much memory held by buffered chunks the stream stops reading from the socket until receive()
    // drains it, so a peer that is not read (for example before it has authenticated) cannot grow our memory.
    // What counts is memory held, not payload: small chunks are gathered into buffers of up to gatherLength,
    // and each buffer counts its capacity plus chunkOverhead.
    static constexpr int64_t bufferedReceiveLimit = int64_t{4} * 1'048'576;
    static constexpr size_t gatherLength = 65536;
    static constexpr int64_t chunkOverhead = 64; // the buffer's own bookkeeping and the allocator's

    TcpTransportStream(std::shared_ptr<TcpConnection> connection, TransportPathKind pathKind,
                       std::shared_ptr<IoQueue> queue);

    // Starts the connection if nobody has and blocks until it is ready; throws the terminal error.
    void open();

    TransportCapabilities capabilities() const override { return capabilities_; }
    void send(ByteView bytes) override;
    void sendGathered(std::span<const ByteView> pieces) override;
    bool deliverChunks(ChunkHandler handler) override;
    int64_t queuedByteCount() const override;
    std::optional<Bytes> receive() override;
    void close() override;
    std::string remoteDescription() const override;

    // For the listener: marks the stream started (unless it already was) and starts it.
    void startAccepted();

    const std::shared_ptr<IoQueue>& queue() const { return queue_; }
    // Memory held by received bytes waiting for receive(), as counted against bufferedReceiveLimit.
    int64_t bufferedByteCount() const;

private:
    // Waiters get errors as values and throw them on their own thread, so no exception object is shared
    // between threads.
    using Received = std::variant<std::optional<Bytes>, TransportError>;
    using Outcome = std::optional<TransportError>;

    struct State {
        std::deque<Bytes> buffered;
        int64_t bufferedBytes = 0; // memory held by `buffered`
        std::optional<Completion<Received>> pendingReceive;
        std::vector<Completion<Outcome>> pendingReady;
        bool isReady = false;
        std::optional<TransportError> terminal;
        bool finished = false;
        int64_t queued = 0;
        bool started = false;
        bool readingPaused = false; // no receive posted because of bufferedReceiveLimit
    };

    void startConnection();
    void postReceive();
    void receiveCompleted(ByteView content, bool isComplete, std::optional<std::string> error);
    void fail(TransportError error);
    void deliverEnd();

    const TransportCapabilities capabilities_;
    const std::shared_ptr<TcpConnection> connection_;
    const std::shared_ptr<IoQueue> queue_;
    Guarded<State> state_;
    // Set by deliverChunks(); touched only on the queue, where every chunk then goes straight to it.
    ChunkHandler handler_;
    bool delivering_ = false;
};

} // namespace kestrune
