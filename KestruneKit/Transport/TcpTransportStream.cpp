/*
 * Turns the callback-driven connection into a stream whose open(), receive() and sends wait for
 * their result. The waiting calls leave a completion that callbacks on the queue resume, so they
 * must not be made from a handler on that queue. What callers and callbacks share lives in state_
 * under its lock, while handler_ and delivering_ are used on the queue. Arriving bytes go to the
 * chunk handler, to a waiting receive() or into a buffer, and reading pauses once that buffer
 * exceeds its limit. The stream ends once, by fail() or by the peer's end, whichever is recorded
 * first.
 */
#include "KestruneKit/Transport/TcpTransportStream.hpp"

#include "KestruneKit/Support/QueueAssert.hpp"
#include "KestruneKit/Transport/TcpConnection.hpp"

#include <utility>

namespace kestrune {

namespace {
constexpr size_t smallChunk = 4096; // reads this short are gathered while unread

// Charges the capacity plus a fixed overhead, not the length, so many tiny chunks count for the
// memory they take. Whoever changes a buffered chunk must subtract this before and add it after.
int64_t heldBy(const Bytes& chunk) {
    return static_cast<int64_t>(chunk.capacity()) + TcpTransportStream::chunkOverhead;
}
} // namespace

TcpTransportStream::TcpTransportStream(std::shared_ptr<TcpConnection> connection, TransportPathKind pathKind,
                                       std::shared_ptr<IoQueue> queue)
    : capabilities_{false, false, std::nullopt, pathKind}, connection_(std::move(connection)),
      queue_(std::move(queue)) {}

// Several callers may open at once: the first starts the connection and each waits on its own
// completion.
void TcpTransportStream::open() {
    Completion<Outcome> ready;
    bool startNow = false;
    std::optional<TransportError> failure;
    bool isReady = state_.withLock([&](State& s) {
        if (s.terminal) {
            failure = s.terminal;
            return false;
        }
        if (s.isReady) return true;
        // Registered under the same lock as the checks above, so a ready or a failure arriving in
        // between cannot be missed.
        s.pendingReady.push_back(ready);
        if (!s.started) startNow = s.started = true;
        return false;
    });
    if (failure) throw *failure;
    if (isReady) return;
    if (startNow) startConnection();
    if (auto error = ready.wait()) throw *error;
}

// Does not wait: the outcome is recorded in the state for later calls. It shares the started flag
// with open(), so the connection is started once whichever comes first.
void TcpTransportStream::startAccepted() {
    const bool startNow = state_.withLock([](State& s) {
        if (s.started) return false;
        s.started = true;
        return true;
    });
    if (startNow) startConnection();
}

void TcpTransportStream::startConnection() {
    // The stream owns the connection, which keeps this handler; a strong pointer in it would make
    // a cycle and neither would be freed.
    std::weak_ptr<TcpTransportStream> weak = weak_from_this();
    connection_->setStateHandler([weak](TcpConnection::State state, const std::string& error) {
        auto self = weak.lock();
        if (!self) return;
        switch (state) {
        case TcpConnection::State::ready: {
            // The waiters are moved out under the lock and resumed after it is released.
            auto waiters = self->state_.withLock([](State& s) {
                s.isReady = true;
                return std::move(s.pendingReady);
            });
            for (auto& waiter : waiters)
                waiter.resume(std::nullopt);
            break;
        }
        case TcpConnection::State::failed:
            self->fail(TransportError::failed(error));
            break;
        case TcpConnection::State::cancelled:
            self->fail(TransportError::cancelled());
            break;
        default:
            break;
        }
    });
    connection_->start();
    // Posted without waiting for ready, since the connection holds the request until then.
    postReceive();
}

// The connection takes one request at a time. That holds because the next is posted when the
// previous one completes, or by whoever clears readingPaused.
void TcpTransportStream::postReceive() {
    std::weak_ptr<TcpTransportStream> weak = weak_from_this();
    connection_->receive(maximumReceiveLength,
                         [weak](ByteView content, bool isComplete, std::optional<std::string> error) {
                             if (auto self = weak.lock()) self->receiveCompleted(content, isComplete, std::move(error));
                         });
}

void TcpTransportStream::receiveCompleted(ByteView content, bool isComplete, std::optional<std::string> error) {
    KESTRUNE_ASSERT_ON(*queue_);
    if (delivering_) {
        // The view goes straight through without a copy, so a handler that keeps the bytes must
        // copy them.
        if (!content.empty() && handler_) handler_(content, std::nullopt);
    } else if (!content.empty()) {
        // Kept (or handed to a waiting receive()) as a copy of exactly what arrived, so chunks carry no slack.
        std::optional<Bytes> chunk;
        auto receiver = state_.withLock([&](State& s) {
            std::optional<Completion<Received>> taken;
            // A waiting receive() implies an empty buffer, as it registers only then, so handing
            // it the chunk directly keeps the order.
            if (s.pendingReceive) {
                taken.swap(s.pendingReceive);
                chunk.emplace(content.begin(), content.end());
            } else if (content.size() <= smallChunk && !s.buffered.empty() &&
                       s.buffered.back().size() + content.size() <= gatherLength) {
                // Small reads are gathered, so a peer writing a byte at a time costs a byte per byte.
                Bytes& last = s.buffered.back();
                // The old charge is taken off before the capacity can change, and the new one is
                // added after the append.
                s.bufferedBytes -= heldBy(last);
                // Reserves the full gathering size once, so the small reads that follow append
                // without reallocating.
                if (last.capacity() < last.size() + content.size()) last.reserve(gatherLength);
                appendBytes(last, content);
                s.bufferedBytes += heldBy(last);
            } else {
                s.buffered.emplace_back(content.begin(), content.end());
                s.bufferedBytes += heldBy(s.buffered.back());
            }
            return taken;
        });
        if (receiver) receiver->resume(Received(std::move(chunk)));
    }
    // An error is handled after any content, so bytes that came with it are not lost. After a
    // cancellation the state handler has already ended the stream, and this call changes nothing.
    if (error) return fail(TransportError::failed(*error));
    if (isComplete) {
        auto receiver = state_.withLock([](State& s) {
            std::optional<Completion<Received>> taken;
            if (s.terminal || s.finished) return taken;
            // Set before the connection is cancelled below: fail() then ignores the cancelled
            // report, and readers see a plain end instead of an error.
            s.finished = true;
            taken.swap(s.pendingReceive);
            return taken;
        });
        if (receiver) receiver->resume(Received(std::nullopt));
        deliverEnd();
        connection_->cancel();
        return;
    }
    const bool postNow = delivering_ || state_.withLock([](State& s) {
        // Checked after the chunk was added, so the buffer can pass the limit by one read. Once
        // paused, nothing is requested until receive() or deliverChunks() resumes it. With a chunk
        // handler nothing is buffered and reading does not pause.
        if (s.bufferedBytes > bufferedReceiveLimit) {
            s.readingPaused = true;
            return false;
        }
        return true;
    });
    if (postNow) postReceive();
}

bool TcpTransportStream::deliverChunks(ChunkHandler handler) {
    // Switching on the queue means no read can complete halfway: the buffered chunks go out first
    // and live ones follow.
    queue_->post([self = shared_from_this(), handler = std::move(handler)]() mutable {
        std::deque<Bytes> waiting;
        bool resumeReading = false;
        self->state_.withLock([&](State& s) {
            waiting.swap(s.buffered);
            s.bufferedBytes = 0;
            // Emptying the buffer lifts a pause, but a stream that has ended must not ask for
            // more.
            resumeReading = s.readingPaused && !s.terminal && !s.finished;
            s.readingPaused = false;
        });
        self->handler_ = std::move(handler);
        self->delivering_ = true;
        for (const Bytes& chunk : waiting)
            if (self->handler_) self->handler_(ByteView(chunk), std::nullopt);
        // The stream may have ended before there was a handler to tell.
        self->deliverEnd();
        if (resumeReading) self->postReceive();
    });
    return true;
}

// On the queue: hands the end to the chunk handler once the stream has ended, then lets the handler go.
void TcpTransportStream::deliverEnd() {
    KESTRUNE_ASSERT_ON(*queue_);
    if (!delivering_ || !handler_) return;
    std::optional<TransportError> failure;
    const bool ended = state_.withLock([&](State& s) {
        failure = s.terminal;
        return s.terminal || s.finished;
    });
    if (!ended) return;
    // Moved out before the call, so the end is delivered once and whatever the handler captured is
    // released afterwards. No content and no error means the peer's end; an error comes with a
    // failure.
    ChunkHandler handler = std::move(handler_);
    handler_ = nullptr;
    handler(std::nullopt, std::move(failure));
}

void TcpTransportStream::fail(TransportError error) {
    std::optional<Completion<Received>> receiver;
    std::vector<Completion<Outcome>> waiters;
    const bool failed = state_.withLock([&](State& s) {
        // The first end stays: a later error, or the cancellation that follows the peer's end, is
        // dropped here.
        if (s.terminal || s.finished) return false;
        s.terminal = error;
        receiver.swap(s.pendingReceive);
        waiters = std::move(s.pendingReady);
        s.pendingReady.clear();
        return true;
    });
    if (!failed) return;
    if (receiver) receiver->resume(Received(error));
    for (auto& waiter : waiters)
        waiter.resume(Outcome(error));
    // Chunk handlers are called on the queue only.
    queue_->post([self = shared_from_this()] { self->deliverEnd(); });
}

// Buffered chunks come before any failure or end, so data that arrived earlier is still read; an
// empty result means the peer's end.
std::optional<Bytes> TcpTransportStream::receive() {
    Completion<Received> next;
    std::optional<Bytes> chunk;
    std::optional<TransportError> failure;
    bool resumeReading = false;
    enum class Next { chunk, failure, wait, end };
    const Next outcome = state_.withLock([&](State& s) {
        if (!s.buffered.empty()) {
            chunk = std::move(s.buffered.front());
            s.buffered.pop_front();
            s.bufferedBytes -= heldBy(*chunk);
            // The flag is cleared under the lock, so one caller alone posts the next read.
            if (s.readingPaused && s.bufferedBytes <= bufferedReceiveLimit && !s.terminal && !s.finished) {
                s.readingPaused = false;
                resumeReading = true;
            }
            return Next::chunk;
        }
        if (s.terminal) {
            failure = s.terminal;
            return Next::failure;
        }
        if (!s.finished) {
            // There is a single slot, so one receive() may wait at a time.
            s.pendingReceive = next;
            return Next::wait;
        }
        return Next::end;
    });
    switch (outcome) {
    case Next::chunk:
        if (resumeReading) postReceive();
        return chunk;
    case Next::failure:
        throw *failure;
    case Next::wait: {
        // Waits until receiveCompleted() or fail() resumes the copy left in the state.
        Received received = next.take();
        if (auto* error = std::get_if<TransportError>(&received)) throw *error;
        return std::move(std::get<std::optional<Bytes>>(received));
    }
    case Next::end:
        break;
    }
    return std::nullopt;
}

void TcpTransportStream::send(ByteView bytes) {
    sendGathered(std::span<const ByteView>(&bytes, 1));
}

void TcpTransportStream::sendGathered(std::span<const ByteView> pieces) {
    int64_t length = 0;
    for (ByteView piece : pieces)
        length += static_cast<int64_t>(piece.size());
    // Sending nothing returns at once, even on a stream that has ended.
    if (length == 0) return;
    std::optional<TransportError> failure = state_.withLock([&](State& s) {
        // Counted only if the stream is still open, so each addition is matched by one subtraction
        // when the send ends.
        if (!s.terminal) s.queued += length;
        return s.terminal;
    });
    if (failure) throw *failure;
    // Taken whole at once, the common case, it needs nothing to wait on.
    size_t first = 0, offset = 0;
    if (connection_->sendNow(pieces, first, offset)) {
        state_.withLock([&](State& s) { s.queued -= length; });
        return;
    }
    Completion<Outcome> done;
    std::weak_ptr<TcpTransportStream> weak = weak_from_this();
    // The caller's bytes stay valid because this call waits for the completion below. The stream
    // is held weakly, but `done` is resumed even if it is gone.
    connection_->sendRest(pieces, first, offset, [weak, length, done](std::optional<std::string> error) mutable {
        auto self = weak.lock();
        if (self) self->state_.withLock([&](State& s) { s.queued -= length; });
        if (!error) {
            done.resume(std::nullopt);
            return;
        }
        TransportError failure = TransportError::failed(*error);
        if (self) {
            self->fail(failure);
            // A send cut short by close() reports the stream's own end (cancelled), as every other waiter does.
            failure = self->state_.withLock([&](State& s) { return s.terminal.value_or(failure); });
        }
        done.resume(Outcome(failure));
    });
    if (auto failure = done.take()) throw *failure;
}

// A send counts in full until it completes: of 100 bytes with 60 already taken by the kernel, 100
// are still shown.
int64_t TcpTransportStream::queuedByteCount() const {
    return state_.withLock([](const State& s) { return s.queued; });
}

// Memory charged by heldBy(), so more than the bytes waiting to be read.
int64_t TcpTransportStream::bufferedByteCount() const {
    return state_.withLock([](const State& s) { return s.bufferedBytes; });
}

void TcpTransportStream::close() {
    // A connection that was never started has no state handler to report its cancellation, so the stream ends
    // here; marking it started keeps open() and the listener from starting it afterwards.
    const bool neverStarted = state_.withLock([](State& s) { return !std::exchange(s.started, true); });
    if (neverStarted) fail(TransportError::cancelled());
    // Only posted: for a started stream the cancelled report arrives later on the queue and ends
    // it through fail().
    connection_->cancel();
}

// Still answers after the stream has ended, as the address is kept.
std::string TcpTransportStream::remoteDescription() const {
    return connection_->remoteHost();
}

} // namespace kestrune
