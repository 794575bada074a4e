// Quitting while an iPad streams: the session is asked to stop with user-quit, and the host leaves only once the
// session has ended (or its grace has run out), restoring the displays last. A real listener and a real iPad
// handshake over loopback, on the Qt main loop.
#include "App/HostModelFakes.hpp"
#include "Fakes/Kit/FakeServiceRegistry.hpp"
#include "Fakes/Platform/FakeSystemMonitors.hpp"
#include "KestruneHost/App/Qt/HostApplication.hpp"
#include "KestruneKit/Lan/LANDialer.hpp"
#include "KestruneKit/Secure/SecureSessionClient.hpp"
#include "KestrunePlatform/Desktop/SystemMonitors.hpp"
#include "Qt/QtTestApplication.hpp"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <future>

using namespace kestrune;
using namespace kestrune::testing;
using namespace std::chrono_literals;

namespace {

// The host builds its listener and sessions itself, so the fixture's wiring keeps a copy of each
// pointer here for the tests to drive. The wiring's lambdas capture this; a HostApplication must
// therefore be gone before the fixture, which holds as long as it is a local of the test body.
class HostQuitTest : public ::testing::Test {
protected:
    void SetUp() override {
        qtTestApplication();
        // The iPad's key is in the pairing store before the host launches, so the handshake in
        // connect() is that of a known device and needs no pairing panel.
        pairings->save(PairingRecord(ipad.publicKey(), "Anna's iPad", WallDate::now(), WallDate::now()));
    }
    void TearDown() override {
        // Close before waiting: a handshake still blocked on its stream could otherwise hold the
        // wait below for up to its 30 s limit.
        for (auto& stream : streams)
            stream->close();
        // wait(), not get(): a handshake that ended in an exception, as one cut off by close()
        // may, must not throw out of the teardown.
        for (auto& client : clients)
            client.wait();
        drainEvents();
    }

    HostApplication::Wiring wiring() {
        HostApplication::Wiring w;
        w.adjust = [this](HostModel::Dependencies& d) {
            d.settings = std::make_shared<HostSettings>(std::make_shared<FakeSettingsStore>(),
                                                        std::make_shared<FakeLoginItem>());
            d.computerName = "Studio";
            d.permissionProbe = std::make_shared<FixedPermissionProbe>();
            d.wakeMonitor = std::make_shared<FakeWakeMonitor>();
            d.pathMonitor = std::make_shared<FakePathMonitor>();
            // Created outside the lambda below, so that each call to identityStore hands out the
            // same store and the host keeps one identity.
            auto identities = std::make_shared<FakeIdentityStore>();
            d.identityStore = [identities] { return identities; };
            d.openPairingStore = [this]() -> std::shared_ptr<PairingStore> { return pairings; };
            // The requested port is ignored. The tests read the real one from listener->port()
            // once the listener is ready.
            d.makeListener = [this](uint16_t,
                                    LANListener::Advertisement advertisement) -> std::shared_ptr<HostListener> {
                // The registry is the one connect() gives to its dialer, and the fixture keeps the
                // raw LANListener because the host sees only the LANHostListener around it.
                listener = std::make_shared<LANListener>(std::nullopt, advertisement, registry);
                return std::make_shared<LANHostListener>(listener);
            };
            // Runs the work on a thread of its own, so that work which blocks does not hold up the
            // Qt loop that the test is pumping.
            d.runDetached = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
        };
        // The connection is a real one, but the session on it is a fake: it records the stop
        // reasons it is given, and the test decides when it streams or ends by calling onStreaming
        // and onEnded.
        w.makeSessionFactory = [this](const HostApplication::SessionContext&) -> HostSessionFactory {
            return [this](std::shared_ptr<SessionConnection> connection, SessionPeer peer, std::string, std::string,
                          HostSessionSettings settings) {
                auto session = std::make_shared<FakeSession>(std::move(connection), std::move(peer), settings);
                sessions.push_back(session);
                return session;
            };
        };
        // Counts the calls instead of touching real displays, so a test can tell both whether and
        // when the restore happened.
        w.restoreDisplays = [this] { ++restores; };
        return w;
    }

    // Polls on the calling thread: each round handles pending events for at most 10 ms, then asks
    // done() again, for 20 s at most. The result comes from one last call of done(), so a
    // condition met in the final round still counts. done() is called many times and must have no
    // side effects.
    template <typename Done> bool pumpUntil(Done done) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (!done() && elapsed.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }

    // A paired iPad connects and authenticates; the model starts its session.
    std::shared_ptr<FakeSession> connect(HostApplication& host) {
        // The listener pointer is null until the host calls makeListener, so it is tested before
        // isReady().
        EXPECT_TRUE(pumpUntil([&] { return listener && listener->isReady(); }));
        auto stream =
            LANDialer(registry).connect(TransportEndpoint{TransportEndpoint::HostPort{"127.0.0.1", *listener->port()},
                                                          "loopback", std::nullopt, TransportPathKind::lan});
        streams.push_back(stream);
        // The client is told which host key to expect, taken from the running model, so the
        // handshake is tied to this host.
        auto pin = host.model()->identity()->publicKey();
        // The handshake blocks, while the host's side needs the Qt loop to keep running, so it
        // gets its own thread. The future must be kept: the last future of a std::async task waits
        // in its destructor, which here would stall the loop until the handshake ended.
        clients.push_back(std::async(std::launch::async, [this, stream, pin] {
                              return SecureSessionClient::handshake(
                                  stream, ipad, "Anna's iPad", pin, "Studio", nullptr,
                                  [](const std::string&, const Bytes&) {}, 30s);
                          }).share());
        // The session appears through the factory in wiring(). After 20 s without one the result
        // is null, which callers must check.
        if (!pumpUntil([&] { return !sessions.empty(); })) return nullptr;
        return sessions.back();
    }

    // Runs the Qt loop from quit() until the host leaves it; false when it did not within 10 s.
    bool quitAndRun(HostApplication& host, const std::function<void()>& meanwhile) {
        // The timers live on the stack, so they stop when this function returns and their lambdas
        // cannot outlive the locals they capture by reference.
        QTimer start, during, watchdog;
        start.setSingleShot(true);
        during.setSingleShot(true);
        watchdog.setSingleShot(true);
        bool timedOut = false;
        // quit() is called from inside the loop, because a request to leave a Qt loop that has not
        // started yet has no effect.
        QObject::connect(&start, &QTimer::timeout, [&] { host.quit(); });
        QObject::connect(&during, &QTimer::timeout, meanwhile);
        QObject::connect(&watchdog, &QTimer::timeout, [&] {
            timedOut = true;
            QCoreApplication::quit();
        });
        // Order in time: quit at once, meanwhile after 200 ms, the watchdog after 10 s. A host
        // that leaves the loop within 200 ms never lets meanwhile run.
        start.start(0);
        during.start(200);
        watchdog.start(10000);
        QCoreApplication::exec();
        return !timedOut;
    }

    DeviceIdentity ipad{X25519PrivateKey::generate()};
    std::shared_ptr<FakeServiceRegistry> registry = std::make_shared<FakeServiceRegistry>();
    std::shared_ptr<PairingStore> pairings = std::make_shared<InMemoryPairingStore>();
    // Null until the host asks for a listener through the wiring.
    std::shared_ptr<LANListener> listener;
    std::vector<std::shared_ptr<FakeSession>> sessions;
    std::vector<std::shared_ptr<TransportStream>> streams;
    std::vector<std::shared_future<SecureSession>> clients;
    int restores = 0;
};

} // namespace

TEST_F(HostQuitTest, QuittingWhileStreamingStopsTheSessionAndWaitsForItsEnd) {
    HostApplication host(wiring());
    ASSERT_TRUE(host.launch());
    auto session = connect(host);
    ASSERT_TRUE(session);
    session->onStreaming(true);
    ASSERT_TRUE(pumpUntil([&] { return host.model()->isStreaming(); }));

    std::vector<GoodbyeReason> stopsMeanwhile;
    // Starts at -1 so that a callback that never ran cannot pass for one that saw 0 restores.
    int restoresMeanwhile = -1;
    ASSERT_TRUE(quitAndRun(host, [&] {
        // Still waiting: the session was asked to stop and has not ended yet.
        stopsMeanwhile = session->stops;
        restoresMeanwhile = restores;
        // Ending the session from inside the loop is what lets the waiting quit go on. Without it
        // this test would only exercise the grace period.
        session->onEnded();
    }));
    // Comparing the whole list also proves that the session was asked to stop just once.
    EXPECT_EQ(stopsMeanwhile, std::vector<GoodbyeReason>{GoodbyeReason::userQuit});
    EXPECT_EQ(restoresMeanwhile, 0);
    // It was 0 while the session was alive and is 1 now, so the restore came after the end.
    EXPECT_EQ(restores, 1);
    EXPECT_EQ(host.model()->session(), nullptr);
}

TEST_F(HostQuitTest, ASessionThatNeverEndsHoldsTheQuitOnlyForItsGrace) {
    HostApplication host(wiring());
    ASSERT_TRUE(host.launch());
    auto session = connect(host);
    ASSERT_TRUE(session);
    QElapsedTimer elapsed;
    // Started before the loop runs, so the measured time includes the whole grace period.
    elapsed.start();
    // The empty callback leaves the session unended. The grace must stay below the watchdog's
    // 10000 ms, or this call returns false first.
    ASSERT_TRUE(quitAndRun(host, [] {}));
    EXPECT_GE(elapsed.elapsed(), HostApplication::quitGraceMilliseconds);
    EXPECT_EQ(session->stops, std::vector<GoodbyeReason>{GoodbyeReason::userQuit});
    EXPECT_EQ(restores, 1);
}
