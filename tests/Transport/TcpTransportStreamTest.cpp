#include "KestruneKit/Transport/TcpTransportStream.hpp"
#include "KestruneKit/Transport/IoQueue.hpp"
#include "KestruneKit/Transport/TcpConnection.hpp"
#include "TestSupport/LoopbackStreams.hpp"

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace kestrune;
using kestrune::testing::LoopbackStreams;

namespace {

Bytes pattern(size_t n, uint8_t seed = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(i * 131 + seed + (i >> 16));
    return out;
}

Bytes receiveExactly(TransportStream& stream, size_t count) {
    Bytes all;
    while (all.size() < count) {
        auto chunk = stream.receive();
        if (!chunk) break;
        appendBytes(all, *chunk);
    }
    return all;
}

template <typename Condition> bool eventually(Condition condition) {
    // Waits for a state the code under test must reach; the limit only keeps a broken build from hanging.
    for (int i = 0; i < 20000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

} // namespace

TEST(TcpTransportStream, CarriesBytesBothWaysInOrder) {
    LoopbackStreams pair;
    const Bytes request = pattern(300'000, 1), reply = pattern(70'000, 2);
    pair.client->send(request);
    EXPECT_EQ(pair.client->queuedByteCount(), 0);
    EXPECT_EQ(receiveExactly(*pair.server, request.size()), request);
    pair.server->send(reply);
    EXPECT_EQ(receiveExactly(*pair.client, reply.size()), reply);

    pair.client->send(Bytes{});
    EXPECT_EQ(pair.client->queuedByteCount(), 0);
    EXPECT_EQ(pair.client->capabilities(), (TransportCapabilities{false, false, std::nullopt, TransportPathKind::lan}));
}

TEST(TcpTransportStream, GatheredPiecesArriveAsTheirJoinedBytes) {
    // More pieces than one system call takes, empty ones among them, and a piece larger than the kernel holds at
    // once, so the write is cut short and finished on the queue.
    LoopbackStreams pair;
    std::vector<Bytes> owned;
    for (size_t i = 0; i < 1500; ++i)
        owned.push_back(pattern(i % 37, uint8_t(i)));
    owned.push_back(pattern(3'000'000, 9));
    for (size_t i = 0; i < 1500; ++i)
        owned.push_back(pattern(i % 5, uint8_t(i)));
    std::vector<ByteView> pieces(owned.begin(), owned.end());
    Bytes joined;
    for (const Bytes& piece : owned)
        appendBytes(joined, piece);

    Bytes received;
    std::thread reader([&] { received = receiveExactly(*pair.server, 2 * joined.size()); });
    pair.client->sendGathered(pieces);
    pair.client->sendGathered(pieces);
    pair.client->sendGathered({});
    EXPECT_EQ(pair.client->queuedByteCount(), 0);
    reader.join();
    ASSERT_EQ(received.size(), 2 * joined.size());
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), received.begin()));
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), received.begin() + ptrdiff_t(joined.size())));
}

TEST(TcpTransportStream, DeliveredChunksStartWithTheWaitingOnesAndEndOnce) {
    struct Case {
        const char* name;
        bool peerEnds; // else this side closes
    };
    for (const Case c : {Case{"the peer ends", true}, Case{"closed here", false}}) {
        SCOPED_TRACE(c.name);
        LoopbackStreams pair;
        auto& server = static_cast<TcpTransportStream&>(*pair.server);
        const Bytes early = pattern(5000, 1), late = pattern(200'000, 2);
        pair.client->send(early);
        ASSERT_TRUE(eventually([&] { return server.bufferedByteCount() > 0; }));

        struct Seen {
            std::mutex lock;
            Bytes bytes;
            int ends = 0;
            std::optional<TransportError> failure;
        };
        auto seen = std::make_shared<Seen>();
        Completion<void> ended;
        ASSERT_TRUE(server.deliverChunks(
            [seen, ended](std::optional<ByteView> chunk, std::optional<TransportError> failure) mutable {
                std::lock_guard<std::mutex> guard(seen->lock);
                if (chunk) return appendBytes(seen->bytes, *chunk);
                ++seen->ends;
                seen->failure = failure;
                ended.resume();
            }));
        pair.client->send(late);
        Bytes expected = early;
        appendBytes(expected, late);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> guard(seen->lock);
            return seen->bytes.size() >= expected.size();
        }));
        if (c.peerEnds) {
            pair.client->close();
        } else {
            pair.server->close();
        }
        ended.wait();
        std::lock_guard<std::mutex> guard(seen->lock);
        EXPECT_TRUE(seen->bytes == expected);
        EXPECT_EQ(seen->ends, 1);
        if (c.peerEnds) {
            EXPECT_FALSE(seen->failure.has_value());
        } else {
            EXPECT_TRUE(seen->failure == TransportError::cancelled());
        }
    }
}

TEST(TcpTransportStream, DeliversEverythingThenEndOfStreamForEver) {
    LoopbackStreams pair;
    const Bytes data = pattern(2'000'000, 3);
    pair.client->send(data);
    pair.client->close(); // an orderly close: the kernel still delivers what it holds
    EXPECT_EQ(receiveExactly(*pair.server, data.size()), data);
    EXPECT_EQ(pair.server->receive(), std::nullopt);
    EXPECT_EQ(pair.server->receive(), std::nullopt);
    // Closing after the peer's end changes nothing for the reader.
    pair.server->close();
    EXPECT_EQ(pair.server->receive(), std::nullopt);
}

TEST(TcpTransportStream, ClosingWithUnreadInputStillDeliversTheLastBytes) {
    LoopbackStreams pair;
    // The client floods the server, which stops reading at its buffer limit and so leaves input unread.
    auto& server = static_cast<TcpTransportStream&>(*pair.server);
    std::thread flood([&] {
        try {
            pair.client->send(pattern(32 * 1'048'576));
        } catch (const TransportError&) {
        }
    });
    ASSERT_TRUE(eventually([&] { return server.bufferedByteCount() > TcpTransportStream::bufferedReceiveLimit; }));
    pair.server->send(bytesOf("goodbye"));
    pair.server->close();
    // An abortive close would reset the connection and lose what was sent last.
    auto next = [&]() -> std::string {
        try {
            auto chunk = pair.client->receive();
            return chunk ? stringOf(*chunk) : "end of stream";
        } catch (const TransportError& e) {
            return std::string("error: ") + e.what();
        }
    };
    EXPECT_EQ(next(), "goodbye");
    EXPECT_EQ(next(), "end of stream");
    pair.client->close();
    flood.join();
}

TEST(TcpTransportStream, CloseEndsAPendingReceiveAsCancelled) {
    LoopbackStreams pair;
    std::thread closer([&] {
        // Any moment works: a receive that starts after the close throws the same error.
        pair.server->close();
    });
    EXPECT_THROW(
        {
            try {
                pair.server->receive();
            } catch (const TransportError& e) {
                EXPECT_EQ(e, TransportError::cancelled());
                throw;
            }
        },
        TransportError);
    closer.join();
    EXPECT_THROW(pair.server->send(pattern(10)), TransportError);
    // The peer sees an orderly end.
    EXPECT_EQ(pair.client->receive(), std::nullopt);
}

TEST(TcpTransportStream, RemoteDescriptionIsTheNumericHostWithoutPort) {
    struct Case {
        const char* dialled;
        const char* expected;
    };
    const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialled);
        LoopbackStreams first(c.dialled);
        // IPv4 arrives at the dual-stack listener as a mapped address and is still shown as IPv4.
        EXPECT_EQ(first.server->remoteDescription(), c.expected);
        EXPECT_EQ(first.client->remoteDescription(), c.expected);
        auto second =
            LANDialer().connect(TransportEndpoint{TransportEndpoint::HostPort{c.dialled, *first.listener->port()},
                                                  "again", std::nullopt, TransportPathKind::lan});
        EXPECT_EQ(second->remoteDescription(), first.client->remoteDescription());
        second->close();
    }
}

TEST(TcpTransportStream, EveryOpenWaiterGetsTheSameFailure) {
    // A bound socket that never listens refuses connections.
    asio::io_context context;
    asio::ip::tcp::acceptor bound(context);
    bound.open(asio::ip::tcp::v4());
    bound.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const uint16_t port = bound.local_endpoint().port();

    auto queue = std::make_shared<IoQueue>("test");
    auto stream = std::make_shared<TcpTransportStream>(TcpConnection::outgoing(queue, "127.0.0.1", port),
                                                       TransportPathKind::vpn, queue);
    std::optional<TransportError> errors[2];
    std::thread waiters[2];
    for (int i = 0; i < 2; ++i) {
        waiters[i] = std::thread([&, i] {
            try {
                stream->open();
            } catch (const TransportError& e) {
                errors[i] = e;
            }
        });
    }
    for (auto& waiter : waiters)
        waiter.join();
    ASSERT_TRUE(errors[0] && errors[1]);
    EXPECT_EQ(errors[0]->kind, TransportError::Case::failed);
    EXPECT_EQ(*errors[0], *errors[1]);
    EXPECT_EQ(stream->capabilities().pathKind, TransportPathKind::vpn);
    EXPECT_THROW(stream->open(), TransportError);
}

TEST(TcpTransportStream, StopsReadingWhileTooMuchIsBufferedAndResumesAsItDrains) {
    LoopbackStreams pair;
    auto& server = static_cast<TcpTransportStream&>(*pair.server);
    // Far more than the kernel buffers and our limit together.
    const Bytes data = pattern(64 * 1'048'576, 5);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        pair.client->send(data);
        sent = true;
    });
    ASSERT_TRUE(eventually([&] { return server.bufferedByteCount() > TcpTransportStream::bufferedReceiveLimit; }));
    // One read may cross the limit, and it counts its buffer's bookkeeping too.
    const int64_t ceiling = TcpTransportStream::bufferedReceiveLimit +
                            int64_t(TcpTransportStream::maximumReceiveLength) + TcpTransportStream::chunkOverhead;
    EXPECT_LE(server.bufferedByteCount(), ceiling);
    EXPECT_FALSE(sent.load());

    Bytes received;
    while (received.size() < data.size()) {
        EXPECT_LE(server.bufferedByteCount(), ceiling);
        auto chunk = pair.server->receive();
        ASSERT_TRUE(chunk);
        appendBytes(received, *chunk);
    }
    sender.join();
    EXPECT_TRUE(received == data);
}

TEST(TcpTransportStream, CloseBeforeStartEndsTheStream) {
    auto queue = std::make_shared<IoQueue>("test");
    auto stream = std::make_shared<TcpTransportStream>(TcpConnection::outgoing(queue, "127.0.0.1", 9),
                                                       TransportPathKind::lan, queue);
    stream->close();
    // Neither call may wait for a state change that nothing will report.
    EXPECT_THROW(stream->open(), TransportError);
    try {
        stream->receive();
        ADD_FAILURE() << "receive() after close() returned";
    } catch (const TransportError& e) {
        EXPECT_EQ(e, TransportError::cancelled());
    }
    EXPECT_THROW(stream->send(pattern(10)), TransportError);
}

TEST(TcpTransportStream, GathersSmallReadsWhileUnread) {
    // A peer writing a byte at a time while nobody reads must cost about a byte per byte, not a buffer per byte.
    LoopbackStreams pair;
    auto& server = static_cast<TcpTransportStream&>(*pair.server);
    const Bytes data = pattern(20'000, 9);
    for (uint8_t byte : data)
        pair.client->send(ByteView(&byte, 1));
    ASSERT_TRUE(eventually([&] { return server.bufferedByteCount() >= int64_t(data.size()); }));
    // Whatever the segments, they sit in at most a few gathered buffers, each counted by what it holds.
    EXPECT_LE(server.bufferedByteCount(), int64_t(data.size() + TcpTransportStream::gatherLength) + 8 * 64);
    Bytes received;
    int chunks = 0;
    while (received.size() < data.size()) {
        auto chunk = pair.server->receive();
        ASSERT_TRUE(chunk);
        appendBytes(received, *chunk);
        ++chunks;
    }
    EXPECT_EQ(received, data);
    EXPECT_LE(chunks, 8);
    EXPECT_EQ(server.bufferedByteCount(), 0);
}
