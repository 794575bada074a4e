#pragma once

#include "KestruneKit/Support/Completion.hpp"
#include "KestruneKit/Support/Guarded.hpp"
#include "KestruneKit/Transport/SessionReceiver.hpp"
#include "KestruneKit/Transport/TransportStream.hpp"
#include "KestruneKit/Wire/FrameCodec.hpp"
#include "KestruneKit/Wire/RecordLayer.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {

// A secured, framed connection over a stream whose handshake has completed. Outgoing frames wait in four queues
// by channel priority and are written one at a time by a send task (encoded, sealed, sent); a receive task
// opens records one at a time, cuts frames and hands them to onFrame in stream order. A well-formed rekey notice
// switches the receiving key before the next record is opened: the receive task is the one owner of the receiving
// rekey. The connection reports its end once, through onClose (a null error for an orderly end); no frame is
// handed on once it is closing, and once close() has returned no onFrame call is still running (unless close()
// was called from onFrame itself). Create it with std::make_shared; set the callbacks before start().
class SessionConnection : public std::enable_shared_from_this<SessionConnection> {
public:
    // Frames other than video (which the send-queue policy bounds and discards) may hold at most this many bytes
    // unsent; a peer that reads nothing then ends the connection instead of growing our memory.
    static constexpr int64_t unsentLimit = int64_t{4} * 1'048'576;

    // The connection ended because its peer stopped reading.
    struct Error : std::exception {
        enum class Case { unsentOverLimit };
        Case kind = Case::unsentOverLimit;
        int64_t bytes = 0; // what would have been unsent
        explicit Error(int64_t bytes);
        const char* what() const noexcept override { return description_.c_str(); }
        friend bool operator==(const Error& a, const Error& b) { return a.kind == b.kind && a.bytes == b.bytes; }

    private:
        std::string description_;
    };

    using FrameHandler = std::function<void(Frame frame)>;
    using CloseHandler = std::function<void(std::exception_ptr error)>;

    // Called with each decoded frame, one call at a time: on the receive task, or on the stream's own thread when
    // the stream hands its chunks over itself (TCP); hand the frame on, do not wait there. It must not wait for a
    // thread that may be closing this connection: a close from another thread waits for a call in progress.
    FrameHandler onFrame;
    // Called once, on whichever task or thread closed.
    CloseHandler onClose;

    SessionConnection(std::shared_ptr<TransportStream> stream, const std::shared_ptr<RecordCipher>& cipher,
                      Channel::Direction expecting, Bytes leftover = {});
    ~SessionConnection();
    SessionConnection(const SessionConnection&) = delete;
    SessionConnection& operator=(const SessionConnection&) = delete;

    const std::shared_ptr<TransportStream>& stream() const { return stream_; }

    // Starts the send and receive tasks. Call once.
    void start();
    // Queues a frame; never blocks on the network. Dropped after finish() or close. Past unsentLimit the
    // connection closes with Error instead.
    void send(Frame frame);
    // The same for a frame that makes an earlier one of its channel and type stale (a clock pong): one still
    // waiting in the queue is replaced in its place, so a peer that is not reading gets one answer, not thousands.
    void sendLatest(Frame frame);
    // Bytes accepted by send() and not yet sent, each counted once: the frames waiting in the queues, and the frame
    // being written by what the stream still counts of it (at least its own length until the stream took it).
    int64_t queuedByteCount() const;
    // Empties the video queue (not a video frame already being sent); returns how many frames it removed.
    int64_t discardQueuedVideo();
    // Sends everything queued, then closes without error.
    void finish();
    // Closes at once, without error.
    void close();

private:
    struct Sending {
        std::array<std::deque<Frame>, 4> queues;
        int64_t bytes = 0;
        int64_t inFlight = 0;    // the part of `bytes` that is the frame being written
        int64_t unsentOther = 0; // the part of `bytes` that is not video
        std::optional<Completion<void>> waiter;
        bool finishing = false;
        bool stopped = false;
    };

    void enqueue(Frame frame, bool replacing);
    std::optional<Frame> takeNextFrame();
    void runSendTask();
    void runReceiveTask();
    void process(ByteView received);
    void received(std::optional<ByteView> chunk, std::optional<TransportError> failure);
    void deliver();
    void closeWith(std::exception_ptr error);

    const std::shared_ptr<TransportStream> stream_;
    Guarded<Sending> lock_;
    // Each task has its own record layer over the shared cipher, which locks itself: the send task seals with
    // `sending_`, the receive task opens with `receiver_`.
    RecordLayer sending_;
    SessionReceiver receiver_;   // receive task only
    std::vector<Frame> decoded_; // receive task only: the frames of the chunk being processed
    Guarded<bool> closed_;
    // Held while onFrame runs; a close waits on it, so no call is still running once close() returns.
    Mutex delivering_;
    std::atomic<std::thread::id> deliveringThread_{}; // the thread inside onFrame, if any
    bool receiveEnded_ = false;                       // set by whichever thread receives (one at a time)
    std::vector<std::thread> tasks_;
    const Bytes leftover_;
};

} // namespace kestrune
