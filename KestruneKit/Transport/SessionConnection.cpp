#include "KestruneKit/Transport/SessionConnection.hpp"

#include <algorithm>
#include <utility>

namespace kestrune {

namespace {

// From this payload length on, the payload is sealed straight from the frame behind its header (one record unit,
// as if the frame had been encoded first) instead of being copied into an encoded frame first.
constexpr size_t directSealLength = 4096;

int64_t accountedLength(const Frame& frame) {
    return static_cast<int64_t>(frame.payload.size()) + FrameCodec::headerLength;
}

int64_t unsentOtherLength(const Frame& frame) {
    return frame.channel == Channel::video ? 0 : accountedLength(frame);
}

} // namespace

SessionConnection::Error::Error(int64_t bytes)
    : bytes(bytes),
      description_("the peer is not reading: " + std::to_string(bytes) +
                   " bytes of control and input frames would wait unsent (limit " + std::to_string(unsentLimit) + ")") {
}

SessionConnection::SessionConnection(std::shared_ptr<TransportStream> stream,
                                     const std::shared_ptr<RecordCipher>& cipher, Channel::Direction expecting,
                                     Bytes leftover)
    : stream_(std::move(stream)), sending_(cipher), receiver_(cipher, expecting), leftover_(std::move(leftover)) {}

SessionConnection::~SessionConnection() {
    // The tasks hold the connection while they run, so they are finishing (or are this very thread).
    for (auto& task : tasks_) {
        if (!task.joinable()) continue;
        if (task.get_id() == std::this_thread::get_id()) {
            task.detach();
        } else {
            task.join();
        }
    }
}

void SessionConnection::start() {
    std::weak_ptr<SessionConnection> weak = weak_from_this();
    tasks_.emplace_back([weak] {
        if (auto self = weak.lock()) self->runSendTask();
    });
    tasks_.emplace_back([weak] {
        if (auto self = weak.lock()) self->runReceiveTask();
    });
}

void SessionConnection::send(Frame frame) {
    enqueue(std::move(frame), false);
}

void SessionConnection::sendLatest(Frame frame) {
    enqueue(std::move(frame), true);
}

void SessionConnection::enqueue(Frame frame, bool replacing) {
    int64_t overLimit = 0;
    std::optional<Frame> replaced; // dies outside the lock
    auto waiter = lock_.withLock([&](Sending& s) {
        std::optional<Completion<void>> taken;
        if (s.stopped || s.finishing) return taken;
        auto& queue = s.queues[static_cast<size_t>(frame.channel.priority())];
        auto stale = queue.end();
        if (replacing)
            stale = std::find_if(queue.begin(), queue.end(), [&](const Frame& queued) {
                return queued.channel == frame.channel && queued.type == frame.type;
            });
        const int64_t staleLength = stale == queue.end() ? 0 : accountedLength(*stale);
        const int64_t staleOther = stale == queue.end() ? 0 : unsentOtherLength(*stale);
        const int64_t other = s.unsentOther - staleOther + unsentOtherLength(frame);
        if (other > unsentLimit) {
            overLimit = other;
            return taken;
        }
        s.unsentOther = other;
        s.bytes += accountedLength(frame) - staleLength;
        if (stale != queue.end()) {
            replaced.emplace(std::exchange(*stale, std::move(frame)));
        } else {
            queue.push_back(std::move(frame));
        }
        taken.swap(s.waiter);
        return taken;
    });
    if (waiter) waiter->resume();
    if (overLimit > 0) closeWith(std::make_exception_ptr(Error(overLimit)));
}

int64_t SessionConnection::queuedByteCount() const {
    int64_t inFlight = 0;
    const int64_t waiting = lock_.withLock([&](const Sending& s) {
        inFlight = s.inFlight;
        return s.bytes - s.inFlight;
    });
    // While the frame is being written the stream counts it too (sealed, so a little longer): once is enough.
    return waiting + std::max(inFlight, stream_->queuedByteCount());
}

int64_t SessionConnection::discardQueuedVideo() {
    std::deque<Frame> removed;
    lock_.withLock([&](Sending& s) {
        removed.swap(s.queues[3]);
        for (const auto& frame : removed)
            s.bytes -= accountedLength(frame);
    });
    return static_cast<int64_t>(removed.size()); // the frames die here, outside the lock
}

void SessionConnection::finish() {
    auto waiter = lock_.withLock([](Sending& s) {
        s.finishing = true;
        std::optional<Completion<void>> taken;
        taken.swap(s.waiter);
        return taken;
    });
    if (waiter) waiter->resume();
}

void SessionConnection::close() {
    closeWith(nullptr);
}

std::optional<Frame> SessionConnection::takeNextFrame() {
    enum class Outcome { frame, end, wait };
    std::optional<Frame> frame;
    // A wake-up is made only when there is nothing to send, so a busy send task allocates nothing here.
    std::optional<Completion<void>> wake;
    for (;;) {
        const Outcome outcome = lock_.withLock([&](Sending& s) {
            for (auto& queue : s.queues) {
                if (queue.empty()) continue;
                frame = std::move(queue.front());
                queue.pop_front();
                s.inFlight = accountedLength(*frame);
                return Outcome::frame;
            }
            if (s.stopped || s.finishing) return Outcome::end;
            if (!wake) return Outcome::wait; // made outside the lock, then checked again
            s.waiter = *wake;
            return Outcome::wait;
        });
        if (outcome == Outcome::frame) return frame;
        if (outcome == Outcome::end) return std::nullopt;
        if (!wake) {
            wake.emplace();
            continue;
        }
        wake->wait();
        wake.reset();
    }
}

void SessionConnection::runSendTask() {
    // Reused, so a steady stream of frames allocates nothing.
    Bytes encoded, storage;
    std::vector<ByteView> pieces;
    // Records of a cipher that is the identity go out as their length prefixes, the frame header and views of
    // the payload: the payload is not copied at all.
    const bool gather = sending_.cipher()->isIdentity();
    while (auto frame = takeNextFrame()) {
        std::exception_ptr failure;
        try {
            encoded.clear();
            if (gather || frame->payload.size() >= directSealLength) {
                FrameCodec::encodeHeaderAppending(*frame, encoded);
                sending_.sealGathered(encoded, frame->payload, storage, pieces);
            } else {
                FrameCodec::encodeAppending(*frame, encoded);
                sending_.sealGathered(encoded, {}, storage, pieces);
            }
            stream_->sendGathered(pieces);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) return closeWith(std::move(failure));
        const int64_t length = accountedLength(*frame);
        const int64_t other = unsentOtherLength(*frame);
        // After a close the count was reset to 0; the frame then no longer counts.
        lock_.withLock([&](Sending& s) {
            if (s.stopped) return;
            s.bytes -= length;
            s.inFlight = 0;
            s.unsentOther -= other;
        });
    }
    closeWith(nullptr);
}

namespace {
bool isOrderlyEnd(const TransportError& error) {
    return error.kind == TransportError::Case::closed || error.kind == TransportError::Case::cancelled;
}
} // namespace

void SessionConnection::runReceiveTask() {
    std::exception_ptr failure;
    try {
        if (!leftover_.empty()) process(leftover_);
        // A stream that can hands its chunks over on its own thread: records are then opened and frames cut
        // straight from its read buffer, with no copy of the chunk and no hand-over to this thread. The handler
        // keeps the connection until the stream has ended, as this task would.
        auto self = shared_from_this();
        if (stream_->deliverChunks([self](std::optional<ByteView> chunk, std::optional<TransportError> failure) {
                self->received(chunk, std::move(failure));
            }))
            return;
        while (auto chunk = stream_->receive())
            process(*chunk);
    } catch (const TransportError& error) {
        if (!isOrderlyEnd(error)) failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    receiveEnded_ = true;
    decoded_.clear();
    closeWith(std::move(failure));
}

void SessionConnection::received(std::optional<ByteView> chunk, std::optional<TransportError> failure) {
    if (receiveEnded_) return;
    std::exception_ptr error;
    if (chunk) {
        try {
            return process(*chunk);
        } catch (...) {
            error = std::current_exception();
        }
    } else if (failure && !isOrderlyEnd(*failure)) {
        error = std::make_exception_ptr(std::move(*failure));
    }
    receiveEnded_ = true;
    decoded_.clear();
    closeWith(std::move(error));
}

void SessionConnection::process(ByteView received) {
    // Frames are handed on only once the whole chunk opened and decoded, so a failing chunk delivers nothing.
    decoded_.clear();
    receiver_.process(received, decoded_);
    deliver();
}

void SessionConnection::deliver() {
    const auto self = std::this_thread::get_id();
    for (auto& frame : decoded_) {
        MutexLock guard(delivering_);
        // Checked under the delivery lock, which a close takes after marking the connection closed.
        if (closed_.withLock([](bool& closed) { return closed; })) break;
        if (!onFrame) continue;
        deliveringThread_ = self;
        struct Done {
            std::atomic<std::thread::id>& thread;
            ~Done() { thread = std::thread::id(); }
        } done{deliveringThread_};
        onFrame(std::move(frame));
    }
    decoded_.clear();
}

void SessionConnection::closeWith(std::exception_ptr error) {
    const bool first = closed_.withLock([](bool& closed) {
        if (closed) return false;
        closed = true;
        return true;
    });
    // A close from inside onFrame cannot wait for itself.
    const bool insideOnFrame = deliveringThread_.load() == std::this_thread::get_id();
    if (!first) {
        // A later close() still returns only once no frame is being delivered.
        if (!insideOnFrame) MutexLock wait(delivering_);
        return;
    }
    // Let a frame being delivered finish; none starts after this.
    if (!insideOnFrame) MutexLock wait(delivering_);
    std::array<std::deque<Frame>, 4> dropped;
    auto waiter = lock_.withLock([&](Sending& s) {
        s.stopped = true;
        dropped.swap(s.queues);
        s.bytes = 0;
        s.inFlight = 0;
        s.unsentOther = 0;
        std::optional<Completion<void>> taken;
        taken.swap(s.waiter);
        return taken;
    });
    if (waiter) waiter->resume();
    stream_->close();
    // Handed on, not copied: this task keeps no reference to the error once its owner has it.
    if (onClose) onClose(std::move(error));
}

} // namespace kestrune
