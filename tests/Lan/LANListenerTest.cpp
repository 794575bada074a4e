/*
 * Exercises both ends of a LAN connection over loopback: a listener that takes a port, publishes
 * it in a registry and hands over accepted streams, and a dialer that connects to a host and port
 * or to a published service. Once start() has returned, the port is known and the entry published,
 * so the tests read port() only after it. Changes made later are waited for with settle() before
 * the registry is read. The fake registry is shared by the two ends, so a name published by one
 * can be resolved by the other.
 */
#include "KestruneKit/Lan/LANListener.hpp"
#include "Fakes/Kit/FakeServiceRegistry.hpp"
#include "KestruneKit/Lan/LANDialer.hpp"
#include "KestruneKit/Transport/IoQueue.hpp"
#include "KestruneKit/Transport/TcpTransportStream.hpp"
#include "KestruneKit/Wire/KestruneProtocol.hpp"
#include "TestSupport/LoopbackStreams.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

using namespace kestrune;
using Txt = ServiceRegistry::TxtRecord;

namespace {

const char* const fingerprint = "ABCDEFGHJKMNP";

struct Fixture : ::testing::Test {
    // Declared before the listener because the listener's initializer takes it; members are
    // initialised in declaration order.
    std::shared_ptr<FakeServiceRegistry> registry = std::make_shared<FakeServiceRegistry>();
    std::shared_ptr<LANListener> listener = std::make_shared<LANListener>(
        std::nullopt, LANListener::Advertisement("Studio Mac", fingerprint, false), registry);
    // Stops the listener even when an ASSERT has left the test early. Tests that stop it
    // themselves therefore make a second stop() call.
    ~Fixture() override { listener->stop(); }

    // With exactly one entry this is its record. Otherwise it returns the number of entries under
    // "count", so a comparison fails with a message that shows how many there were.
    Txt publishedTxt() const {
        auto published = registry->published();
        return published.size() == 1 ? published[0].txt : Txt{{"count", std::to_string(published.size())}};
    }
};

// Waits until the listener's queue has run everything submitted so far.
void settle(LANListener& listener) {
    Completion<void> done;
    // The lambda holds a copy of the completion, and resuming that copy releases the wait below.
    // This must not be called from the listener's own queue, which would then wait for itself.
    listener.queue()->post([done]() mutable { done.resume(); });
    done.wait();
}

TransportEndpoint loopback(uint16_t port) {
    return TransportEndpoint{TransportEndpoint::HostPort{"127.0.0.1", port}, "loopback", std::nullopt,
                             TransportPathKind::lan};
}

} // namespace

TEST(LANListenerAdvertisement, TxtRecordCarriesVersionsNameFingerprintAndPairing) {
    LANListener::Advertisement advertisement("Studio Mac", fingerprint, false);
    EXPECT_EQ(advertisement.txtRecord(), (Txt{{"v", "1-1"}, {"hn", "Studio Mac"}, {"hid", fingerprint}}));
    // The "pair" key exists only while pairing is open; a closed state leaves it out rather than
    // sending another value.
    advertisement.pairingOpen = true;
    EXPECT_EQ(advertisement.txtRecord(),
              (Txt{{"v", "1-1"}, {"hn", "Studio Mac"}, {"hid", fingerprint}, {"pair", "1"}}));
}

using LANListenerTest = Fixture;

TEST_F(LANListenerTest, PublishesOnceReadyAndWithdrawsOnStop) {
    EXPECT_FALSE(listener->isReady());
    EXPECT_EQ(listener->port(), std::nullopt);
    EXPECT_TRUE(registry->published().empty());

    listener->start();
    ASSERT_TRUE(listener->isReady());
    ASSERT_TRUE(listener->port());
    EXPECT_NE(*listener->port(), 0);
    EXPECT_EQ(registry->published(), (std::vector<FakeServiceRegistry::Published>{
                                         {"Studio Mac", KestruneProtocol::bonjourServiceType, *listener->port(),
                                          Txt{{"v", "1-1"}, {"hn", "Studio Mac"}, {"hid", fingerprint}}}}));

    listener->stop();
    EXPECT_FALSE(listener->isReady());
    EXPECT_EQ(listener->port(), std::nullopt);
    // Readiness and port are cleared by the time stop() returns, but the registry is read only
    // after the queue has caught up. The queue still accepts work after stop().
    settle(*listener);
    EXPECT_TRUE(registry->published().empty());
}

TEST_F(LANListenerTest, SetPairingOpenRepublishesTheTxtRecordInPlace) {
    listener->setPairingOpen(true); // before start: only what start() will publish
    EXPECT_TRUE(registry->published().empty());
    listener->start();
    // Kept so that the last check can tell an updated record from a listener that was started
    // again on another port.
    const uint16_t port = *listener->port();
    EXPECT_EQ(publishedTxt(), (Txt{{"v", "1-1"}, {"hn", "Studio Mac"}, {"hid", fingerprint}, {"pair", "1"}}));

    listener->setPairingOpen(false);
    settle(*listener);
    EXPECT_EQ(publishedTxt(), (Txt{{"v", "1-1"}, {"hn", "Studio Mac"}, {"hid", fingerprint}}));
    listener->setPairingOpen(true);
    settle(*listener);
    EXPECT_EQ(publishedTxt(), (Txt{{"v", "1-1"}, {"hn", "Studio Mac"}, {"hid", fingerprint}, {"pair", "1"}}));
    // The same port, and a single entry as publishedTxt() requires, show that the open listener
    // was kept.
    EXPECT_EQ(registry->published().at(0).port, port);
}

TEST_F(LANListenerTest, HandsOverStartedStreams) {
    Completion<std::shared_ptr<TransportStream>> accepted;
    // Set before start(), so no connection can arrive while there is no handler. The handler's
    // copy of the completion passes the stream to the waiting test.
    listener->setOnConnection([accepted](std::shared_ptr<TransportStream> stream) mutable { accepted.resume(stream); });
    listener->start();
    auto client = LANDialer().connect(loopback(*listener->port()));
    client->send(bytesOf("hello"));
    auto server = accepted.wait();
    // Served without open(): the listener has started it.
    EXPECT_EQ(server->receive(), bytesOf("hello"));
    EXPECT_EQ(server->remoteDescription(), "127.0.0.1");
    EXPECT_EQ(server->capabilities().pathKind, TransportPathKind::lan);
    client->close();
    // An empty result marks the end of the stream after the peer has closed; it is not an error.
    EXPECT_EQ(server->receive(), std::nullopt);
    server->close();
}

TEST_F(LANListenerTest, APortInUseFailsStartAndStopNeverReportsFailure) {
    int failures = 0;
    // Only the first listener gets this handler. The second one's failed start is seen as an
    // exception from start() instead.
    listener->setOnFailure([&](std::exception_ptr) { ++failures; });
    listener->start();
    // Address reuse without port sharing: a second listener on a port in use does not come up.
    auto second = std::make_shared<LANListener>(listener->port(),
                                                LANListener::Advertisement("Other", fingerprint, false), registry);
    try {
        second->start();
        ADD_FAILURE() << "second listener started";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind, TransportError::Case::failed);
        EXPECT_FALSE(e.description.empty());
    }
    EXPECT_FALSE(second->isReady());
    // The entry left is the first listener's; the failed one published nothing.
    EXPECT_EQ(registry->published().size(), 1u);

    // Read before stop(), after which port() is empty.
    const uint16_t port = *listener->port();
    listener->stop();
    // Restart on the same port right away, as the host does after a failure.
    auto again = std::make_shared<LANListener>(port, LANListener::Advertisement("Again", fingerprint, false), registry);
    again->start();
    EXPECT_EQ(again->port(), port);
    again->stop();
    EXPECT_EQ(failures, 0);
}

TEST(LANDialer, OpensHostPortsAndResolvedServices) {
    kestrune::testing::LoopbackStreams pair("::1");
    EXPECT_EQ(pair.client->remoteDescription(), "::1");

    // Taken from the registry rather than written out, so the dialer looks up exactly the name and
    // type that were published.
    const auto published = pair.registry->published().at(0);
    auto viaService = LANDialer(pair.registry)
                          .connect(TransportEndpoint{TransportEndpoint::BonjourService{published.name, published.type,
                                                                                       FakeServiceRegistry::domain},
                                                     "loopback", std::nullopt, TransportPathKind::relay});
    EXPECT_EQ(viaService->remoteDescription(), "127.0.0.1");
    // The path kind is copied from the endpoint, not worked out from the address: a loopback
    // connection reports relay here because the endpoint says so.
    EXPECT_EQ(viaService->capabilities().pathKind, TransportPathKind::relay);
    viaService->close();

    EXPECT_THROW(LANDialer(pair.registry)
                     .connect(TransportEndpoint{TransportEndpoint::BonjourService{"nobody", published.type, "local"},
                                                "nobody", std::nullopt, TransportPathKind::lan}),
                 TransportError);
}

namespace {
// The process's threads by id: threads of earlier tests may still be winding down, so only new ids count.
std::set<std::string> threadIds() {
    // Linux lists each thread of the process as a directory named by its id, so the file names are
    // the ids.
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}
} // namespace

TEST(LANDialer, DialsShareOneQueueThreadAndNumericAddressesNeedNoResolver) {
    auto registry = std::make_shared<FakeServiceRegistry>();
    auto listener = std::make_shared<LANListener>(
        std::nullopt, LANListener::Advertisement("dialer", "0123456789abc", false), registry);
    listener->start();
    const TransportEndpoint endpoint{TransportEndpoint::HostPort{"127.0.0.1", *listener->port()}, "dialer",
                                     std::nullopt, TransportPathKind::lan};
    // Taken after the listener has started, so that its threads are not counted as the dialer's.
    const auto before = threadIds();
    auto first = LANDialer(registry).connect(endpoint);
    const auto afterFirst = threadIds();
    auto second = LANDialer(registry).connect(endpoint);
    auto third = LANDialer(registry).connect(endpoint);
    // Counts ids in the later set that the earlier one lacks. Threads that ended do not matter:
    // from {1, 2} to {2, 3} gives 1.
    const auto started = [](const std::set<std::string>& earlier, const std::set<std::string>& later) {
        return std::count_if(later.begin(), later.end(), [&](const std::string& id) { return !earlier.count(id); });
    };
    // The first dial starts at most the shared queue's thread (none when an earlier dial's queue still lives),
    // never a resolver thread for a numeric address; the later ones start none.
    EXPECT_LE(started(before, afterFirst), 1);
    // All three streams are still open here, so a thread for each connection would show up.
    EXPECT_EQ(started(afterFirst, threadIds()), 0);
    // The streams come back as the general type; the cast reaches the queue that only the TCP
    // stream exposes. Equal pointers below prove that the queue is shared, which equal labels
    // would not.
    const auto queue = std::dynamic_pointer_cast<TcpTransportStream>(first)->queue();
    EXPECT_EQ(queue->label(), LANDialer::queueLabel);
    for (auto* stream : {&second, &third})
        EXPECT_EQ(std::dynamic_pointer_cast<TcpTransportStream>(*stream)->queue(), queue);
    for (auto* stream : {&first, &second, &third})
        (*stream)->close();
    listener->stop();
}
