/*
 * Drives a SessionConnection in the host's role over an in-memory stream pair, while the test
 * plays the client by sealing and opening records itself. What the connection sends is read back
 * through Far, and what it receives goes through onFrame into an Inbox. HostSide owns both ends
 * and wires the callbacks. Tests that check how a connection ended first wait on the closed
 * completion and only then read the counters, because callbacks may run outside the test's thread.
 * GatedStream stands in for the plain stream where a write has to be held in progress.
 */
#include "KestruneKit/Transport/SessionConnection.hpp"
#include "Fakes/Kit/FakeTransportStream.hpp"
#include "KestruneKit/Wire/ControlChannel.hpp"
#include "KestruneKit/Wire/InputCodec.hpp"
#include "TestSupport/ErrorOf.hpp"
#include "TestSupport/TestRecordCipher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

using namespace kestrune;
using kestrune::testing::errorOf;
using kestrune::testing::TestRecordCipher;

namespace {

// The fill byte lets a test tell apart frames that are otherwise equal, such as two video frames
// of the same size.
Frame frame(Channel channel, uint8_t type, size_t payload, uint8_t fill = 0) {
    return Frame{channel, type, Bytes(payload, fill)};
}

// Different seq values give unequal frames, so an expected list checks order as well as number:
// inputFrame(1) carries 1 and 1001, inputFrame(2) carries 2 and 1002.
Frame inputFrame(uint32_t seq) {
    return InputCodec::encode(InputEvent{seq, 1000 + seq, InputMessage(InputMessage::PointerMove{0.25f, 0.5f})});
}

// Frames handed to onFrame, from the receive task.
class Inbox {
public:
    // No more frames will come.
    void end() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ended_ = true;
        }
        changed_.notify_all();
    }
    void add(Frame frame) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            frames_.push_back(std::move(frame));
        }
        changed_.notify_all();
    }
    // Returns early with fewer frames than asked if end() is called, so a connection that dies
    // fails the comparison instead of hanging the test. The result is a copy, because the receive
    // task may still be adding to the list.
    std::vector<Frame> waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return frames_.size() >= count || ended_; });
        return frames_;
    }
    std::vector<Frame> all() {
        std::lock_guard<std::mutex> guard(lock_);
        return frames_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
    bool ended_ = false;
};

// The far end of the stream, speaking records and frames by hand (the client side of a host connection).
struct Far {
    std::shared_ptr<FakeTransportStream> stream;
    RecordLayer records;
    FrameDecoder decoder;
    std::deque<Frame> pending;

    Far(std::shared_ptr<FakeTransportStream> stream, std::shared_ptr<RecordCipher> cipher, Channel::Direction expecting)
        : stream(std::move(stream)), records(std::move(cipher)), decoder(expecting) {}

    // The next frame, or absent at the end of the stream.
    std::optional<Frame> next() {
        // A chunk need not match a frame: it may complete none, and then the loop reads on while
        // the decoder keeps the partial bytes, or several, and then the rest wait in pending for
        // later calls.
        while (pending.empty()) {
            auto chunk = stream->receive();
            if (!chunk) return std::nullopt;
            for (auto& f : decoder.append(records.open(*chunk)))
                pending.push_back(std::move(f));
        }
        Frame f = std::move(pending.front());
        pending.pop_front();
        return f;
    }
    // Each frame in records of its own, as the connection writes them.
    Bytes seal(const std::vector<Frame>& frames) {
        Bytes out;
        for (const auto& f : frames)
            records.sealAppending(FrameCodec::encode(f), out);
        return out;
    }
};

// Lets the test hold each send of the connection until it releases it.
class GatedStream final : public TransportStream {
public:
    // extraQueued is the fixed number this stream reports as its own backlog, which lets a test
    // see how the connection adds or merges the two counts.
    explicit GatedStream(std::shared_ptr<TransportStream> inner, int64_t extraQueued = 0)
        : inner_(std::move(inner)), extraQueued_(extraQueued) {}

    TransportCapabilities capabilities() const override { return inner_->capabilities(); }
    void send(ByteView bytes) override {
        Completion<void> permit;
        {
            // The permit is stored and the send counted under one lock, so once awaitSend(n)
            // returns, the permit that release() needs is already in the queue. The local permit
            // and the stored copy share one state, which is how release() wakes this wait.
            std::lock_guard<std::mutex> guard(lock_);
            permits_.push_back(permit);
            ++entered_;
        }
        changed_.notify_all();
        permit.wait();
        inner_->send(bytes);
    }
    int64_t queuedByteCount() const override { return extraQueued_; }
    std::optional<Bytes> receive() override { return inner_->receive(); }
    void close() override {
        // The permits are swapped out under the lock, so release() cannot take one that is being
        // failed here. Failing them ends sends that are still held, which would otherwise block
        // the connection's sending side for good.
        inner_->close();
        std::deque<Completion<void>> permits;
        {
            std::lock_guard<std::mutex> guard(lock_);
            permits.swap(permits_);
        }
        for (auto& permit : permits)
            permit.failWith(TransportError::cancelled());
    }
    std::string remoteDescription() const override { return inner_->remoteDescription(); }

    // Waits until the connection has started its n-th send (counting from 1).
    void awaitSend(int n) {
        std::unique_lock<std::mutex> guard(lock_);
        // entered_ only grows, so this also returns at once for a send that started earlier.
        changed_.wait(guard, [&] { return entered_ >= n; });
    }
    void release() {
        Completion<void> permit;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Needs a held send: call awaitSend() first, since front() on an empty deque is
            // undefined. Permits leave in the order the sends came in.
            permit = permits_.front();
            permits_.pop_front();
        }
        permit.resume();
    }

private:
    std::shared_ptr<TransportStream> inner_;
    int64_t extraQueued_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Completion<void>> permits_;
    int entered_ = 0;
};

// A host connection over a memory stream, with its far end.
struct HostSide {
    std::pair<std::shared_ptr<TestRecordCipher>, std::shared_ptr<TestRecordCipher>> ciphers =
        TestRecordCipher::makePair();
    std::pair<std::shared_ptr<FakeTransportStream>, std::shared_ptr<FakeTransportStream>> streams =
        FakeTransportStream::makePair("host", "client");
    // Must stay below ciphers and streams: members are initialised in declaration order, and this
    // one copies from both.
    Far client{streams.second, ciphers.second, Channel::Direction::hostToClient};
    // Shared with the callbacks, which may still run while the test tears down.
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    Completion<std::exception_ptr> closed;
    std::shared_ptr<std::atomic<int>> closeCount = std::make_shared<std::atomic<int>>(0);

    std::shared_ptr<SessionConnection> make(std::shared_ptr<TransportStream> stream = nullptr, Bytes leftover = {}) {
        // Without a stream argument the connection writes straight to the host end. A GatedStream
        // passed in should wrap that same end, or the client would see nothing.
        auto connection = std::make_shared<SessionConnection>(stream ? stream : streams.first, ciphers.first,
                                                              Channel::Direction::clientToHost, std::move(leftover));
        connection->onFrame = [inbox = inbox](Frame f) { inbox->add(std::move(f)); };
        connection->onClose = [inbox = inbox, closed = closed,
                               closeCount = closeCount](std::exception_ptr error) mutable {
            // The order matters: the inbox is ended and the count raised before closed is resumed,
            // so a test that returns from closed.wait() reads a settled count.
            inbox->end();
            ++*closeCount;
            closed.resume(std::move(error));
        };
        return connection;
    }
};

// The test framework builds a new object for each test, so streams, ciphers and counters are not
// carried over from one to the next.
struct HostConnection : ::testing::Test, HostSide {};

} // namespace

TEST_F(HostConnection, SendsByPriorityThenInQueueOrder) {
    auto connection = make();
    // Queued before start(), so nothing is written yet and the order is decided with all five
    // frames present. The control frame is sent last and still comes out first, while the video
    // frames with fill 1 and 2 keep their order.
    connection->send(frame(Channel::video, 2, 5, 1));
    connection->send(frame(Channel::video, 2, 5, 2));
    connection->send(frame(Channel::systemAudio, 1, 5));
    connection->send(frame(Channel::clipboard, 1, 5));
    connection->send(frame(Channel::control, 3, 5));
    connection->start();
    const std::vector<Frame> expected = {frame(Channel::control, 3, 5), frame(Channel::clipboard, 1, 5),
                                         frame(Channel::systemAudio, 1, 5), frame(Channel::video, 2, 5, 1),
                                         frame(Channel::video, 2, 5, 2)};
    for (const auto& want : expected)
        EXPECT_EQ(client.next(), want);
    connection->close();
}

TEST_F(HostConnection, AControlFrameQueuedDuringAVideoWriteGoesNext) {
    auto gated = std::make_shared<GatedStream>(streams.first);
    auto connection = make(gated);
    connection->send(frame(Channel::video, 2, 70'000, 1));
    connection->send(frame(Channel::video, 2, 10, 2));
    connection->start();
    gated->awaitSend(1); // the first video frame is being written
    connection->send(frame(Channel::control, 4, 8));
    // Three releases for three frames: each frame goes to the stream in one send, even the 70,000
    // byte one. The control frame cannot interrupt the write in progress, but it overtakes the
    // video frame still queued.
    gated->release();
    gated->awaitSend(2);
    gated->release();
    gated->awaitSend(3);
    gated->release();
    EXPECT_EQ(client.next(), frame(Channel::video, 2, 70'000, 1));
    EXPECT_EQ(client.next(), frame(Channel::control, 4, 8));
    EXPECT_EQ(client.next(), frame(Channel::video, 2, 10, 2));
    connection->close();
}

TEST_F(HostConnection, CountsQueuedBytesAndDiscardsOnlyQueuedVideo) {
    auto gated = std::make_shared<GatedStream>(streams.first, 7);
    auto connection = make(gated);
    connection->send(frame(Channel::control, 1, 10));
    connection->send(frame(Channel::video, 2, 1000));
    // A frame counts with its 6 header bytes: 10 + 6 = 16 for control and 1000 + 6 = 1006 for
    // video make 1022. The stream's own 7 are added on top.
    EXPECT_EQ(connection->queuedByteCount(), 1022 + 7);
    connection->send(frame(Channel::video, 2, 20));
    connection->send(frame(Channel::video, 2, 30));
    // The result is a number of frames, not bytes. The control frame stays, which leaves 16.
    EXPECT_EQ(connection->discardQueuedVideo(), 3);
    EXPECT_EQ(connection->queuedByteCount(), 16 + 7);
    EXPECT_EQ(connection->discardQueuedVideo(), 0);

    connection->start();
    gated->awaitSend(1);
    // Counted until the stream has taken it, and once: the stream's count covers it when larger.
    EXPECT_EQ(connection->queuedByteCount(), 16);
    gated->release();
    EXPECT_EQ(client.next(), frame(Channel::control, 1, 10));
    connection->finish();
    EXPECT_EQ(client.next(), std::nullopt);
    EXPECT_EQ(closed.wait(), nullptr);
    // Read only after the close was reported, when the connection holds nothing of its own and
    // just the stream's 7 remain.
    EXPECT_EQ(connection->queuedByteCount(), 7);
}

TEST_F(HostConnection, FinishSendsEverythingQueuedThenClosesWithoutError) {
    auto connection = make();
    for (uint8_t i = 0; i < 5; ++i)
        connection->send(frame(Channel::video, 2, 100'000, i));
    connection->send(frame(Channel::control, 1, 3));
    // finish() comes before start() here, so the end is only marked: the six frames already queued
    // must still go out, control first, before the stream closes.
    connection->finish();
    connection->send(frame(Channel::control, 9, 3)); // after finish(): dropped
    connection->start();
    EXPECT_EQ(client.next(), frame(Channel::control, 1, 3));
    for (uint8_t i = 0; i < 5; ++i)
        EXPECT_EQ(client.next(), frame(Channel::video, 2, 100'000, i));
    EXPECT_EQ(client.next(), std::nullopt);
    EXPECT_EQ(closed.wait(), nullptr);
    connection->close();
    EXPECT_EQ(*closeCount, 1);
}

TEST_F(HostConnection, DeliversLeftoverBytesBeforeTheStream) {
    // Sealed before the frame sent through the stream, so the connection opens the records in the
    // order they were sealed.
    const Bytes leftover = client.seal({inputFrame(1)});
    streams.second->send(client.seal({inputFrame(2)}));
    auto connection = make(nullptr, leftover);
    connection->start();
    EXPECT_EQ(inbox->waitFor(2), (std::vector<Frame>{inputFrame(1), inputFrame(2)}));
    streams.second->finishWriting();
    EXPECT_EQ(closed.wait(), nullptr);
}

TEST_F(HostConnection, BadInputClosesWithItsErrorAndDeliversNothingOfTheChunk) {
    struct Case {
        const char* name;
        std::function<Bytes(Far&)> chunk;
        std::function<bool(std::exception_ptr)> expected;
    };
    auto isFrameError = [](FrameCodec::Error want) {
        return [want](std::exception_ptr e) { return errorOf<FrameCodec::Error>(e) == want; };
    };
    // Each chunk begins with a valid input frame followed by something bad. The inbox must stay
    // empty even so, which means a chunk is opened and decoded as a whole before any of its frames
    // is delivered.
    const Case cases[] = {
        {"a channel that does not travel to the host",
         [](Far& far) {
             return far.seal({inputFrame(1), frame(Channel::systemAudio, 1, 4)});
         },
         isFrameError(FrameCodec::Error::wrongDirection(Channel::systemAudio))},
        {"an unknown channel byte",
         [](Far& far) {
             Bytes plaintext = FrameCodec::encode(inputFrame(1));
             // A hand-made header: length 2, covering the channel byte 9 and the type byte 0, with
             // no payload.
             appendBytes(plaintext, bytesFromHex("00000002 09 00"));
             return far.records.seal(plaintext);
         },
         isFrameError(FrameCodec::Error::unknownChannel(9))},
        {"a record that fails to open",
         [](Far& far) {
             // Each frame has a record of its own, so changing the last byte spoils only the
             // second record and the first still opens.
             Bytes chunk = far.seal({inputFrame(1), inputFrame(2)});
             chunk.back() ^= 0x01; // the second record's tag
             return chunk;
         },
         [](std::exception_ptr e) { return errorOf<TestRecordCipher::Error>(e).has_value(); }},
        {"a record shorter than the tag",
         [](Far& far) {
             Bytes chunk = far.seal({inputFrame(1)});
             // A record header announcing 0x000f = 15 bytes, which the next line supplies, so the
             // record is complete but too short to hold a tag.
             appendBytes(chunk, bytesFromHex("000f"));
             chunk.resize(chunk.size() + 15);
             return chunk;
         },
         [](std::exception_ptr e) {
             return errorOf<RecordLayer::Error>(e) == RecordLayer::Error::ciphertextTooShort(15);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair for each case, since the failure closes the connection and its streams.
        HostSide fixture;
        auto connection = fixture.make();
        connection->start();
        fixture.streams.second->send(c.chunk(fixture.client));
        EXPECT_TRUE(c.expected(fixture.closed.wait()));
        EXPECT_TRUE(fixture.inbox->all().empty());
        EXPECT_EQ(fixture.client.next(), std::nullopt); // the connection closed its stream
        EXPECT_EQ(*fixture.closeCount, 1);
    }
}

TEST_F(HostConnection, ReportsItsEndOnce) {
    auto connection = make();
    connection->start();
    streams.second->finishWriting(); // the peer ends the stream
    EXPECT_EQ(closed.wait(), nullptr);
    connection->close();
    connection->close();
    EXPECT_EQ(*closeCount, 1);
}

TEST_F(HostConnection, CallbacksMayCallBackIntoTheConnection) {
    auto connection =
        std::make_shared<SessionConnection>(streams.first, ciphers.first, Channel::Direction::clientToHost);
    // A strong pointer in the callbacks would make the connection own itself and never be freed.
    // lock() succeeds here because the test holds the connection until the end.
    std::weak_ptr<SessionConnection> weak = connection;
    connection->onFrame = [weak](Frame f) {
        auto self = weak.lock();
        self->send(frame(Channel::control, 1, f.payload.size()));
        // The input frame only gets a reply, while the later ping travels on control and so also
        // closes from inside the handler. Calling back like this would deadlock if the connection
        // held a non-recursive lock around its callbacks.
        if (self->queuedByteCount() >= 0 && f.channel == Channel::control) self->close();
    };
    connection->onClose = [weak, closed = closed, closeCount = closeCount](std::exception_ptr error) mutable {
        auto self = weak.lock();
        // By now the connection has ended, so these calls must neither block nor report the end a
        // second time; the count of 1 below checks that.
        self->send(frame(Channel::control, 1, 1));
        self->discardQueuedVideo();
        self->finish();
        self->close();
        ++*closeCount;
        closed.resume(std::move(error));
    };
    connection->start();
    streams.second->send(client.seal({inputFrame(1)}));
    EXPECT_EQ(client.next()->channel, Channel::control);
    streams.second->send(client.seal({ControlChannel::clockPing(5)}));
    EXPECT_EQ(closed.wait(), nullptr);
    EXPECT_EQ(*closeCount, 1);
}

TEST_F(HostConnection, SealsALargeFrameAsOneUnitWithItsHeader) {
    // The records of a large frame are those of its encoded bytes: the header shares the first record.
    const Frame big = frame(Channel::video, 2, 150'000, 7);
    auto connection = make();
    connection->send(big);
    connection->start();
    // The comparison relies on makePair() giving equal cipher state on each call, and on this
    // being the first frame the connection seals.
    const Bytes expected = RecordLayer(TestRecordCipher::makePair().first).seal(FrameCodec::encode(big));
    Bytes received;
    while (received.size() < expected.size()) {
        // Reads raw chunks instead of using client.next(), which would open the records and hide
        // where they were split.
        auto chunk = streams.second->receive();
        ASSERT_TRUE(chunk);
        appendBytes(received, *chunk);
    }
    EXPECT_TRUE(received == expected);
    connection->close();
}

TEST_F(HostConnection, DeliversNoFrameOnceClosing) {
    // A handler that closes on the first frame of a chunk sees none of the frames behind it.
    auto connection = make();
    std::weak_ptr<SessionConnection> weak = connection;
    connection->onFrame = [weak, inbox = inbox](Frame f) {
        inbox->add(std::move(f));
        if (auto self = weak.lock()) self->close();
    };
    connection->start();
    // One chunk with three frames: the first closes the connection from its handler, and the two
    // already decoded behind it must be dropped.
    streams.second->send(client.seal({inputFrame(1), inputFrame(2), inputFrame(3)}));
    EXPECT_EQ(closed.wait(), nullptr);
    EXPECT_EQ(inbox->all(), std::vector<Frame>{inputFrame(1)});

    // A frame arriving after close() is not delivered either.
    HostSide later;
    auto second = later.make();
    second->start();
    second->close();
    later.streams.second->send(later.client.seal({inputFrame(4)}));
    EXPECT_EQ(later.closed.wait(), nullptr);
    EXPECT_TRUE(later.inbox->all().empty());
}

TEST(SessionConnection, NoFrameHandlerRunsAfterCloseReturned) {
    // close() from another thread while frames stream in: once it has returned, the handler's state may go.
    for (int run = 0; run < 100; ++run) {
        HostSide side;
        auto connection = side.make();
        auto closeReturned = std::make_shared<std::atomic<bool>>(false);
        auto late = std::make_shared<std::atomic<int>>(0);
        connection->onFrame = [closeReturned, late](Frame) {
            // Counts a handler that is still running after close() returned, not just one that
            // starts later. So close() from another thread has to wait for a running handler,
            // while close() inside a handler cannot wait for itself.
            if (closeReturned->load()) ++*late;
        };
        connection->start();
        std::thread feeder([&] {
            for (uint32_t i = 0; i < 50; ++i) {
                try {
                    // Throws once the stream is closed, which is an expected way for the feeder to
                    // stop early.
                    side.streams.second->send(side.client.seal({inputFrame(i)}));
                } catch (const TransportError&) {
                    return;
                }
            }
        });
        connection->close();
        *closeReturned = true;
        // Must come before side goes out of scope, since the feeder uses it by reference.
        feeder.join();
        EXPECT_EQ(late->load(), 0) << "run " << run;
    }
}

namespace {
// It has to be a template: there a call that is missing or inaccessible makes the concept false,
// while outside a template it would be a compile error.
template <typename T>
concept RekeysReceivingFromOutside = requires(T& connection) {
    connection.rekeyReceiving();
};
} // namespace

// The receive task rekeys at the record boundary of the notice; a second, public way would rekey twice.
static_assert(!RekeysReceivingFromOutside<SessionConnection>);
