#include "KestruneKit/Support/Environment.hpp"
#include "KestruneKit/Transport/SessionConnection.hpp"
#include "KestruneKit/Wire/ControlChannel.hpp"
#include "KestruneKit/Wire/InputCodec.hpp"
#include "KestruneKit/Wire/NullRecordCipher.hpp"
#include "KestruneKit/Wire/SendQueueController.hpp"
#include "KestruneKit/Wire/VideoChannel.hpp"
#include "TestSupport/ErrorOf.hpp"
#include "TestSupport/LoopbackStreams.hpp"
#include "TestSupport/TestRecordCipher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

using namespace kestrune;
using kestrune::testing::errorOf;
using kestrune::testing::LoopbackStreams;
using kestrune::testing::TestRecordCipher;

namespace {

// One side's connection with what it received and how it ended.
struct Side {
    // Shared with the callbacks, which may still run while the test tears down.
    struct Received {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<Frame> frames;
        bool ended = false;
        std::function<void(const Frame&)> beforeDelivery; // runs on the receive task; set before start()
    };
    std::shared_ptr<Received> received = std::make_shared<Received>();
    Completion<std::exception_ptr> closed;
    std::shared_ptr<SessionConnection> connection;

    Side(std::shared_ptr<TransportStream> stream, std::shared_ptr<RecordCipher> cipher, Channel::Direction expecting) {
        connection = std::make_shared<SessionConnection>(std::move(stream), std::move(cipher), expecting);
        connection->onFrame = [received = received](Frame frame) {
            if (received->beforeDelivery) received->beforeDelivery(frame);
            std::lock_guard<std::mutex> guard(received->lock);
            received->frames.push_back(std::move(frame));
            received->changed.notify_all();
        };
        connection->onClose = [received = received, closed = closed](std::exception_ptr error) mutable {
            {
                std::lock_guard<std::mutex> guard(received->lock);
                received->ended = true;
            }
            received->changed.notify_all();
            closed.resume(std::move(error));
        };
    }
    ~Side() { connection->close(); }

    // The frames received so far once there are `count`, or fewer if the connection ended first.
    std::vector<Frame> waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(received->lock);
        received->changed.wait(guard, [&] { return received->frames.size() >= count || received->ended; });
        return received->frames;
    }
};

struct Loopback {
    LoopbackStreams streams;
    std::pair<std::shared_ptr<TestRecordCipher>, std::shared_ptr<TestRecordCipher>> ciphers =
        TestRecordCipher::makePair();
    Side host{streams.server, ciphers.first, Channel::Direction::clientToHost};
    Side client{streams.client, ciphers.second, Channel::Direction::hostToClient};

    explicit Loopback(const std::string& address) : streams(address) {}
};

ControlChannel::Hello hello() {
    return ControlChannel::Hello(1, 1, "device-1", "iPad", KestruneFeature::v1Required(), DisplayGeometry::iPadPro13M4);
}

VideoFrame videoFrame(uint64_t sequence, size_t sampleBytes) {
    VideoFrame frame;
    frame.sequence = sequence;
    frame.codec = VideoCodec::hevc;
    frame.isKeyframe = sequence == 1;
    frame.captureTime = 1000 * sequence;
    frame.encodedTime = frame.captureTime + 1;
    frame.sentTime = frame.captureTime + 2;
    if (frame.isKeyframe) frame.parameterSets = {bytesFromHex("40010c01"), bytesFromHex("42010101")};
    frame.sampleData.resize(sampleBytes);
    for (size_t i = 0; i < sampleBytes; ++i)
        frame.sampleData[i] = uint8_t(i * 7 + sequence);
    return frame;
}

// An environment that allows the null cipher.
std::optional<std::string> insecureUseEnabled(const std::string& name) {
    if (name == NullRecordCipher::environmentVariable) return "1";
    return std::nullopt;
}

// Sends one video frame larger than the kernel buffers of both ends and the reading stream's own buffer hold, so
// its write stays open as with a peer that stopped reading; true once the stream has begun writing it.
bool jam(SessionConnection& connection, TransportStream& stream, int64_t payload) {
    connection.send(Frame{Channel::video, 0x02, Bytes(size_t(payload), 0x5a)});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stream.queuedByteCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    return stream.queuedByteCount() > 0;
}

InputEvent keyDown(uint32_t seq) {
    return InputEvent{seq, 50 + seq, InputMessage(InputMessage::Key{0x24, true, {}, 0})};
}

} // namespace

TEST(SessionConnectionLoopback, MessagesRoundTripThroughTheOppositeCodecs) {
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        Loopback loopback(address);
        loopback.host.connection->start();
        loopback.client.connection->start();

        loopback.client.connection->send(ControlChannel::hello(hello()));
        loopback.client.connection->send(InputCodec::encode(keyDown(1)));
        loopback.client.connection->send(VideoChannel::requestKeyframe());
        auto atHost = loopback.host.waitFor(3);
        ASSERT_EQ(atHost.size(), 3u);
        EXPECT_EQ(ControlChannel::decodeHostBound(atHost[0]), ControlChannel::HostBound(hello()));
        EXPECT_EQ(InputCodec::decode(atHost[1]), keyDown(1));
        EXPECT_EQ(VideoChannel::decodeHostBound(atHost[2]), VideoChannel::HostBound{});

        // A 1 MiB picture spans many records.
        const VideoFrame large = videoFrame(1, 1'048'576);
        loopback.host.connection->send(ControlChannel::clockPong(7, 9));
        loopback.host.connection->send(VideoChannel::frame(large));
        auto atClient = loopback.client.waitFor(2);
        ASSERT_EQ(atClient.size(), 2u);
        EXPECT_EQ(ControlChannel::decodeClientBound(atClient[0]),
                  ControlChannel::ClientBound(ControlChannel::ClockPong{7, 9}));
        auto decoded = VideoChannel::decodeClientBound(atClient[1]);
        ASSERT_TRUE(decoded && decoded->frame());
        EXPECT_TRUE(*decoded->frame() == large);

        loopback.host.connection->finish();
        EXPECT_EQ(loopback.client.closed.wait(), nullptr);
        EXPECT_EQ(loopback.host.closed.wait(), nullptr);
    }
}

TEST(SessionConnectionLoopback, TheNullCipherWritesTheRecordsOfEachEncodedFrame) {
    // The null cipher's records are written straight from the frames; the bytes on the wire must be exactly the
    // records of each encoded frame, for frames in one record, split over two by a byte, and spanning many.
    ScopedEnvironment insecure(insecureUseEnabled);
    LoopbackStreams streams;
    Side host(streams.server, std::make_shared<NullRecordCipher>(), Channel::Direction::clientToHost);
    host.connection->start();
    RecordLayer records(std::make_shared<NullRecordCipher>());
    Bytes expected;
    uint8_t seed = 0;
    for (size_t length : {size_t(0), size_t(10), size_t(4095), size_t(4096), size_t(65529), size_t(65530),
                          size_t(200'000), size_t(3 * 1'048'576 + 3), size_t(1)}) {
        Frame frame{Channel::video, 2, Bytes(length)};
        for (auto& byte : frame.payload)
            byte = uint8_t(seed += 7);
        appendBytes(expected, records.seal(FrameCodec::encode(frame)));
        host.connection->send(std::move(frame));
    }
    host.connection->finish();
    Bytes wire;
    while (auto chunk = streams.client->receive())
        appendBytes(wire, *chunk);
    EXPECT_EQ(wire.size(), expected.size());
    EXPECT_TRUE(wire == expected);
    EXPECT_EQ(host.closed.wait(), nullptr);
}

TEST(SessionConnectionLoopback, LeftoverThenWaitingThenLaterFramesArriveInStreamOrder) {
    LoopbackStreams streams;
    auto [hostCipher, clientCipher] = TestRecordCipher::makePair();
    RecordLayer records(clientCipher);
    const Bytes leftover = records.seal(FrameCodec::encode(InputCodec::encode(keyDown(1))));
    // Usually read by the stream before the connection starts; the rest is written while it runs.
    streams.client->send(records.seal(FrameCodec::encode(InputCodec::encode(keyDown(2)))));
    Completion<std::exception_ptr> closed;
    auto received = std::make_shared<Side::Received>();
    auto host =
        std::make_shared<SessionConnection>(streams.server, hostCipher, Channel::Direction::clientToHost, leftover);
    host->onFrame = [received](Frame frame) {
        std::lock_guard<std::mutex> guard(received->lock);
        received->frames.push_back(std::move(frame));
        received->changed.notify_all();
    };
    host->onClose = [closed](std::exception_ptr error) mutable { closed.resume(std::move(error)); };
    host->start();
    for (uint32_t seq = 3; seq <= 40; ++seq)
        streams.client->send(records.seal(FrameCodec::encode(InputCodec::encode(keyDown(seq)))));
    {
        std::unique_lock<std::mutex> guard(received->lock);
        received->changed.wait(guard, [&] { return received->frames.size() >= 40; });
        for (uint32_t seq = 1; seq <= 40; ++seq)
            EXPECT_EQ(InputCodec::decode(received->frames[seq - 1]), keyDown(seq));
    }
    streams.client->close();
    EXPECT_EQ(closed.wait(), nullptr);
}

TEST(SessionConnectionLoopback, AClientRekeyInTheSameWriteAsItsInputKeepsTheConnection) {
    LoopbackStreams streams;
    auto [hostCipher, clientCipher] = TestRecordCipher::makePair();
    Side host(streams.server, hostCipher, Channel::Direction::clientToHost);
    host.connection->start();

    // The client seals the notice under its old key, rekeys, and writes the input behind it in one send.
    RecordLayer records(clientCipher);
    Bytes write = records.seal(FrameCodec::encode(ControlChannel::rekey(1)));
    records.rekeySending();
    for (uint32_t seq = 1; seq <= 3; ++seq)
        appendBytes(write, records.seal(FrameCodec::encode(InputCodec::encode(keyDown(seq)))));
    streams.client->send(write);

    auto frames = host.waitFor(4);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(ControlChannel::decodeHostBound(frames[0]), ControlChannel::HostBound(ControlChannel::Rekey{1}));
    EXPECT_EQ(InputCodec::decode(frames[3]), keyDown(3));
    streams.client->send(records.seal(FrameCodec::encode(InputCodec::encode(keyDown(4)))));
    ASSERT_EQ(host.waitFor(5).size(), 5u);
    EXPECT_FALSE(host.closed.isResumed());
}

TEST(SessionConnectionLoopback, ABacklogShowsInTheQueueAndIsDiscarded) {
    ScopedEnvironment insecure(insecureUseEnabled);
    LoopbackStreams streams;
    Side host(streams.server, std::make_shared<NullRecordCipher>(), Channel::Direction::clientToHost);
    Side client(streams.client, std::make_shared<NullRecordCipher>(), Channel::Direction::hostToClient);
    // The client's reader stops at the first picture until the test lets it go on.
    Completion<void> reading;
    client.received->beforeDelivery = [reading](const Frame&) mutable { reading.wait(); };
    host.connection->start();
    client.connection->start();

    // Far more than the kernel buffers on both sides and the stream's own buffer can hold.
    const int count = 1000;
    for (int i = 1; i <= count; ++i)
        host.connection->send(VideoChannel::frame(videoFrame(uint64_t(i), 65'536)));

    SendQueueController policy({.ceilingBitsPerSecond = 40'000'000,
                                .framesPerSecond = 60,
                                .floorBitsPerSecond = 2'000'000,
                                .stepFraction = 0.25,
                                .adjustInterval = 0.5,
                                .recoveryInterval = 3.0,
                                .recoveryFraction = 0.5},
                               0);
    const int64_t backlog = host.connection->queuedByteCount();
    EXPECT_GT(backlog, 16 * 1'048'576);
    EXPECT_EQ(policy.evaluate(backlog, 1'000'000'000).action, SendQueueController::Action::resetQueue);

    const int64_t discarded = host.connection->discardQueuedVideo();
    EXPECT_GT(discarded, 0);
    // What remains is at most the frame being written.
    const int64_t remaining = host.connection->queuedByteCount();
    EXPECT_LE(remaining, 2 * (65'536 + 128));
    EXPECT_NE(policy.evaluate(remaining, 2'000'000'000).action, SendQueueController::Action::resetQueue);

    reading.resume();
    const size_t delivered = size_t(count - discarded);
    auto frames = client.waitFor(delivered);
    ASSERT_EQ(frames.size(), delivered);
    // The queue lost its tail; what was sent arrives whole and in order.
    for (size_t i = 0; i < frames.size(); ++i) {
        auto decoded = VideoChannel::decodeClientBound(frames[i]);
        ASSERT_TRUE(decoded && decoded->frame());
        ASSERT_EQ(decoded->frame()->sequence, i + 1);
    }
    host.connection->finish();
    EXPECT_EQ(client.closed.wait(), nullptr);
    EXPECT_EQ(client.waitFor(delivered + 1).size(), delivered);
}

TEST(SessionConnectionLoopback, AFrameBeingWrittenCountsOnceInTheQueue) {
    ScopedEnvironment insecure(insecureUseEnabled);
    LoopbackStreams streams; // nobody reads the client's end beyond what its stream buffers
    Side host(streams.server, std::make_shared<NullRecordCipher>(), Channel::Direction::clientToHost);
    host.connection->start();
    const int64_t payload = 16'000'000;
    ASSERT_TRUE(jam(*host.connection, *streams.server, payload)) << "the frame never reached the stream";

    // The frame, its header and the records' length prefixes; not the frame twice.
    const int64_t queued = host.connection->queuedByteCount();
    EXPECT_GE(queued, payload + 6);
    EXPECT_LE(queued, payload + 6 + 2 * (payload / 65'000 + 1));
}

TEST(SessionConnectionLoopback, APeerThatNeverReadsHoldsOnePongAndIsClosedPastTheUnsentLimit) {
    ScopedEnvironment insecure(insecureUseEnabled);
    LoopbackStreams streams; // nobody reads the client's end beyond what its stream buffers
    Side host(streams.server, std::make_shared<NullRecordCipher>(), Channel::Direction::clientToHost);
    host.connection->start();
    // Two large frames: more than the client's read buffer and both kernels' socket buffers hold, so that the
    // second stays queued however fast the kernel drains the first.
    ASSERT_TRUE(jam(*host.connection, *streams.server, 16'000'000)) << "the frame never reached the stream";
    host.connection->send(Frame{Channel::video, 0x02, Bytes(16'000'000, 0x5a)});
    int64_t jammed = host.connection->queuedByteCount();
    for (int still = 0, round = 0; still < 5 && round < 500; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int64_t now = host.connection->queuedByteCount();
        still = now == jammed ? still + 1 : 0;
        jammed = now;
    }
    ASSERT_GT(jammed, 16'000'000) << "the peer's buffers took both frames";

    // A ping flood's answers: only the newest waits (a frame ahead of it may finish meanwhile, never the second).
    for (uint64_t i = 1; i <= 200'000; ++i)
        host.connection->sendLatest(ControlChannel::clockPong(i, i));
    EXPECT_LE(host.connection->queuedByteCount(), jammed + 16 + 6);
    EXPECT_GT(host.connection->queuedByteCount(), 16'000'000);

    // Frames that cannot be folded: the connection ends once they would pass the limit.
    const Frame notice{Channel::control, 0x7f, Bytes(1000, 1)};
    const int64_t fit = (SessionConnection::unsentLimit - 22) / 1006;
    for (int64_t i = 0; i < fit; ++i)
        host.connection->send(notice);
    EXPECT_FALSE(host.received->ended);
    host.connection->send(notice);
    auto error = host.closed.wait();
    ASSERT_TRUE(error);
    auto overLimit = errorOf<SessionConnection::Error>(error);
    ASSERT_TRUE(overLimit);
    EXPECT_EQ(overLimit->bytes, 22 + (fit + 1) * 1006);
}

TEST(SessionConnectionLoopback, MisdirectedOrCorruptedInputClosesWithItsError) {
    struct Case {
        const char* name;
        std::function<Bytes(RecordLayer&)> write;
        std::function<bool(std::exception_ptr)> expected;
    };
    const Case cases[] = {
        {"systemAudio towards the host",
         [](RecordLayer& records) {
             return records.seal(FrameCodec::encode(Frame{Channel::systemAudio, 1, Bytes(4)}));
         },
         [](std::exception_ptr e) {
             return errorOf<FrameCodec::Error>(e) == FrameCodec::Error::wrongDirection(Channel::systemAudio);
         }},
        {"a flipped ciphertext bit",
         [](RecordLayer& records) {
             Bytes write = records.seal(FrameCodec::encode(InputCodec::encode(keyDown(1))));
             write[5] ^= 0x20;
             return write;
         },
         [](std::exception_ptr e) { return errorOf<TestRecordCipher::Error>(e).has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackStreams streams;
        auto [hostCipher, clientCipher] = TestRecordCipher::makePair();
        Side host(streams.server, hostCipher, Channel::Direction::clientToHost);
        host.connection->start();
        RecordLayer records(clientCipher);
        streams.client->send(c.write(records));
        EXPECT_TRUE(c.expected(host.closed.wait()));
        EXPECT_TRUE(host.waitFor(0).empty());
        // The host closed its side: the client reads the end of the stream.
        EXPECT_EQ(streams.client->receive(), std::nullopt);
    }
}
