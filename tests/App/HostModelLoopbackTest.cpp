// The host model against real clients over loopback TCP: pairing through the panel, reconnections, replaced
// sessions, the handshake limit and unpairing. Handshakes run on real threads; the main queue and the monotonic
// clock stay virtual.
#include "App/HostModelFixture.hpp"
#include "KestruneKit/Secure/FilePairingStore.hpp"
#include "KestruneKit/Secure/SecureSessionClient.hpp"
#include "KestruneKit/Lan/LANDialer.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

using namespace kestrune;
using namespace kestrune::testing;
using namespace std::chrono_literals;

namespace {

// Pairings kept in memory whose removal can be refused, as a full disk refuses a rewrite.
class RefusablePairingStore final : public PairingStore {
public:
    bool refuseRemoval = false;
    std::optional<PairingRecord> record(ByteView key) override { return inner.record(key); }
    std::vector<PairingRecord> allRecords() override { return inner.allRecords(); }
    void save(const PairingRecord& record) override { inner.save(record); }
    void remove(ByteView key) override {
        if (refuseRemoval) throw std::runtime_error("disk full");
        inner.remove(key);
    }
    void touch(ByteView key, WallDate at) override { inner.touch(key, at); }
    InMemoryPairingStore inner;
};

class HostModelLoopback : public HostModelFixture {
protected:
    void SetUp() override {
        HostModelFixture::SetUp();
        realListener = true;
        threaded = true;
        pairings = store;
    }
    void TearDown() override {
        for (auto& stream : clientStreams)
            stream->close();
        if (panel->finish) panel->decide(PairingDecision::timedOut);
        for (auto& client : clients)
            client.wait();
        model.reset();
        auto until = std::chrono::steady_clock::now() + 30s;
        while (runner.running() > 0 && std::chrono::steady_clock::now() < until) {
            queue->runUntilIdle();
            std::this_thread::yield();
        }
        HostModelFixture::TearDown();
    }

    void launchReady() {
        launch();
        ASSERT_TRUE(pump([&] { return model->listenerStatus().starts_with("Listening on port "); }));
    }

    // Runs the main queue until `done` holds; real threads (handshakes, the listener) make progress meanwhile.
    bool pump(const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            queue->runUntilIdle();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // Waits, without running anything, until `count` more tasks are queued (the listener's accepts).
    bool waitForPosts(size_t before, size_t count) {
        auto until = std::chrono::steady_clock::now() + 20s;
        while (queue->pendingCount() < before + count)
            if (std::chrono::steady_clock::now() > until) return false;
            else std::this_thread::sleep_for(1ms);
        return true;
    }

    std::shared_ptr<TransportStream> dial() {
        auto stream = LANDialer(registry).connect(TransportEndpoint{
            TransportEndpoint::HostPort{"127.0.0.1", *realListeners.back()->port()}, "loopback", std::nullopt,
            TransportPathKind::lan});
        clientStreams.push_back(stream);
        return stream;
    }
    // The iPad's half: a first pairing (no pinned key) or a reconnection pinned to the host's key.
    std::shared_future<SecureSession> handshake(const std::shared_ptr<TransportStream>& stream,
                                                const DeviceIdentity& ipad, bool pinned) {
        std::optional<Bytes> pin;
        if (pinned) pin = model->identity()->publicKey();
        auto future = std::async(std::launch::async, [stream, &ipad, pin] {
                          return SecureSessionClient::handshake(stream, ipad, "Anna's iPad", pin, "Studio", nullptr,
                                                                [](const std::string&, const Bytes&) {}, 30s);
                      }).share();
        clients.push_back(future);
        return future;
    }
    // Dials for both iPads and lets the model take both connections before either iPad starts its handshake.
    bool acceptBothThenHandshake(bool pinned) {
        size_t before = queue->pendingCount();
        auto streamA = dial();
        auto streamB = dial();
        if (!waitForPosts(before, 2)) return false;
        queue->runUntilIdle();
        if (model->handshakesRunning() != 2) return false;
        handshake(streamA, ipadA, pinned);
        handshake(streamB, ipadB, pinned);
        return true;
    }
    PairingRecord remember(const DeviceIdentity& ipad) {
        PairingRecord record(ipad.publicKey(), "Anna's iPad", WallDate::now(), WallDate::now());
        store->save(record);
        return record;
    }
    std::shared_ptr<FakeSession> connectPaired(const DeviceIdentity& ipad) {
        size_t count = sessions.size();
        handshake(dial(), ipad, true);
        if (!pump([&] { return sessions.size() > count; })) return nullptr;
        return sessions.back();
    }
    size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    std::shared_ptr<RefusablePairingStore> store = std::make_shared<RefusablePairingStore>();
    DeviceIdentity ipadA{X25519PrivateKey::generate()};
    DeviceIdentity ipadB{X25519PrivateKey::generate()};
    std::vector<std::shared_ptr<TransportStream>> clientStreams;
    std::vector<std::shared_future<SecureSession>> clients;
};

}  // namespace

TEST_F(HostModelLoopback, PairingThroughThePanelWithASecondRequestAnsweredBusy) {
    defaults->set("codec", "h264");
    defaults->set("bitrateMbps", Json(INT64_MAX));  // clamped before it is multiplied
    launchReady();
    model->openPairingWindow();
    size_t mark = logMark();

    // Both connections are taken before either handshake asks for a decision.
    ASSERT_TRUE(acceptBothThenHandshake(false));

    ASSERT_TRUE(pump([&] { return panel->requests.size() == 1 && model->handshakesRunning() == 1; }));
    EXPECT_TRUE(contains(logSince(mark), "host: refusing a second pairing request while a panel is open"));
    EXPECT_EQ(model->sessionStatus(), "Pairing declined");
    EXPECT_DOUBLE_EQ(panel->timeouts.at(0), model->gate()->windowRemaining(MonotonicClock::now()));

    // A new connection while the panel is open is closed at once.
    dial();
    ASSERT_TRUE(pump([&] { return contains(logSince(mark), "host: refusing a connection while a pairing decision is open"); }));
    EXPECT_EQ(model->handshakesRunning(), 1);

    PairingRequest request = panel->requests[0];
    panel->decide(PairingDecision::accepted);
    ASSERT_TRUE(pump([&] { return sessions.size() == 1; }));
    auto session = sessions[0];
    EXPECT_EQ(session->peer().fingerprint, request.fingerprint);
    EXPECT_TRUE(session->peer().isPaired);
    EXPECT_TRUE(session->started);
    EXPECT_EQ(session->settings, (HostSessionSettings{VideoCodec::h264, 200'000'000, 60, true}));
    EXPECT_EQ(model->session(), session);
    auto lines = logSince(mark);
    EXPECT_TRUE(contains(lines, "host: pairing accepted for " + DeviceIdentity::formatted(request.fingerprint)));
    EXPECT_TRUE(contains(lines, "host: session with " + request.fingerprint + " over xx"));
    EXPECT_TRUE(store->isPaired(request.publicKey));

    // The recorded pairing closes the window at the next tick, and the advertisement says so.
    queue->advance(500ms);
    EXPECT_TRUE(contains(logSince(mark), "host: pairing window closed"));
    EXPECT_FALSE(model->pairingOpen());
    EXPECT_FALSE(realListeners.back()->advertisement().pairingOpen);
}

TEST_F(HostModelLoopback, APairingThatCannotBeSavedSaysWhichFileAndWhatToDo) {
    kestrune::testing::TemporaryFolder folder{"pairings"};
    auto file = folder.path() / "Kestrune" / "pairings.json";
    std::filesystem::create_directories(file.parent_path());
    pairings = std::make_shared<FilePairingStore>(file);
    // Then the folder becomes a regular file, as on a disk set up wrong.
    std::filesystem::remove_all(file.parent_path());
    std::ofstream(file.parent_path()) << "not a folder";
    launchReady();
    model->openPairingWindow();
    size_t mark = logMark();
    handshake(dial(), ipadA, false);
    ASSERT_TRUE(pump([&] { return panel->finish != nullptr; }));
    panel->decide(PairingDecision::accepted);
    ASSERT_TRUE(pump([&] { return model->handshakesRunning() == 0; }));
    EXPECT_EQ(model->sessionStatus(), "Connection refused: the pairings could not be saved — the folder " +
                                          file.parent_path().string() +
                                          " could not be created (Not a directory). Free some disk space or fix the "
                                          "folder, then try again");
    EXPECT_TRUE(contains(logSince(mark),
                         "host: handshake from 127.0.0.1 failed — FilePairingStore.Error.folderCreationFailed"));
    EXPECT_TRUE(sessions.empty());
}

TEST_F(HostModelLoopback, DeclinedTimedOutAndClosedWindowFailuresSetTheirTexts) {
    launchReady();
    model->openPairingWindow();
    size_t mark = logMark();
    handshake(dial(), ipadA, false);
    ASSERT_TRUE(pump([&] { return panel->finish != nullptr; }));
    EXPECT_EQ(model->state(), HostState::pairing);
    panel->decide(PairingDecision::declined);
    ASSERT_TRUE(pump([&] { return model->handshakesRunning() == 0; }));
    EXPECT_EQ(model->sessionStatus(), "Pairing declined");
    auto lines = logSince(mark);
    EXPECT_TRUE(contains(lines, "host: pairing declined for " + DeviceIdentity::formatted(ipadA.fingerprint())));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("host: handshake from 127.0.0.1 failed — ");
    }));

    mark = logMark();
    handshake(dial(), ipadA, false);
    ASSERT_TRUE(pump([&] { return panel->finish != nullptr; }));
    panel->decide(PairingDecision::timedOut);
    ASSERT_TRUE(pump([&] { return model->handshakesRunning() == 0; }));
    EXPECT_TRUE(contains(logSince(mark), "host: pairing timedOut for " + DeviceIdentity::formatted(ipadA.fingerprint())));

    model->closePairingWindow();
    auto closed = handshake(dial(), ipadB, false);
    ASSERT_TRUE(pump([&] { return model->handshakesRunning() == 0 && closed.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(model->sessionStatus(), "An iPad tried to pair — choose “Allow a New iPad to Pair” first");
    EXPECT_TRUE(sessions.empty());
}

TEST_F(HostModelLoopback, ANewConnectionReplacesTheStreamingSessionAndTheOldOneChangesNothing) {
    remember(ipadA);
    remember(ipadB);
    launchReady();
    auto first = connectPaired(ipadA);
    ASSERT_TRUE(first);
    first->onStreaming(true);
    queue->runUntilIdle();
    EXPECT_TRUE(model->isStreaming());
    EXPECT_EQ(model->state(), HostState::streaming);
    probe->grants.screenRecording = false;
    model->permissions()->refresh();
    EXPECT_EQ(model->state(), HostState::failed);  // even while streaming
    probe->grants.screenRecording = true;
    model->permissions()->refresh();

    size_t mark = logMark();
    auto stream = dial();
    ASSERT_TRUE(pump([&] { return !first->stops.empty(); }));
    EXPECT_EQ(sessions.size(), 1u);  // stopped before the new iPad authenticated
    EXPECT_EQ(first->stops, std::vector<GoodbyeReason>{GoodbyeReason::userQuit});
    EXPECT_TRUE(contains(logSince(mark), "host: replacing the existing session"));
    handshake(stream, ipadB, true);
    ASSERT_TRUE(pump([&] { return sessions.size() == 2; }));
    auto second = sessions[1];
    EXPECT_EQ(model->session(), second);
    EXPECT_TRUE(contains(logSince(mark), "host: session with " + ipadB.fingerprint() + " over ik"));
    second->onStatus("Streaming to Ben");
    queue->runUntilIdle();

    // Late reports of the replaced session touch nothing.
    first->onStatus("Streaming to Anna");
    first->onStreaming(false);
    first->onDegraded("capture failed: gone");
    first->onEnded();
    queue->runUntilIdle();
    EXPECT_EQ(model->session(), second);
    EXPECT_EQ(model->sessionStatus(), "Streaming to Ben");
    EXPECT_TRUE(model->isStreaming());
    EXPECT_FALSE(model->degraded());

    second->onEnded();
    queue->runUntilIdle();
    EXPECT_EQ(model->session(), nullptr);
    EXPECT_FALSE(model->isStreaming());
    EXPECT_EQ(model->sessionStatus(), "No iPad connected");
}

TEST_F(HostModelLoopback, TwoOverlappingHandshakesThatBothSucceedLeaveOneSessionRunning) {
    remember(ipadA);
    remember(ipadB);
    launchReady();
    size_t mark = logMark();
    ASSERT_TRUE(acceptBothThenHandshake(true));
    ASSERT_TRUE(pump([&] { return sessions.size() == 2; }));
    EXPECT_EQ(sessions[0]->stops, std::vector<GoodbyeReason>{GoodbyeReason::userQuit});
    EXPECT_TRUE(sessions[1]->stops.empty());
    EXPECT_EQ(model->session(), sessions[1]);
    EXPECT_EQ(countOf(logSince(mark), "host: replacing the existing session"), 1u);
}

// A silent peer from its own loopback address: the kit bounds handshakes per source, the model in total.
struct SilentPeer {
    int fd = -1;
    SilentPeer(const std::string& source, uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~SilentPeer() {
        if (fd >= 0) close(fd);
    }
    // True once the host has closed its end.
    bool closedByHost() const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        char byte;
        return recv(fd, &byte, 1, 0) <= 0;
    }
};

TEST_F(HostModelLoopback, ConnectionsBeyondEightHandshakesAreClosedWithoutTouchingTheSession) {
    remember(ipadA);
    launchReady();
    auto session = connectPaired(ipadA);
    ASSERT_TRUE(session);
    size_t mark = logMark();
    const uint16_t port = *realListeners.back()->port();
    std::vector<std::unique_ptr<SilentPeer>> peers;
    for (int i = 0; i < 8; ++i) {
        peers.push_back(std::make_unique<SilentPeer>("127.0.0." + std::to_string(2 + i), port));
        ASSERT_GE(peers.back()->fd, 0);
    }
    ASSERT_TRUE(pump([&] { return model->handshakesRunning() == 8; }));
    EXPECT_EQ(session->stops.size(), 1u);  // the first admitted one replaced the session, as any admitted one does

    SilentPeer ninth("127.0.0.10", port);
    ASSERT_GE(ninth.fd, 0);
    ASSERT_TRUE(pump([&] {
        return contains(logSince(mark), "host: refusing a connection from 127.0.0.10 — 8 handshakes are already running");
    }));
    EXPECT_EQ(model->handshakesRunning(), 8);
    EXPECT_EQ(session->stops.size(), 1u);
    EXPECT_EQ(countOf(logSince(mark), "host: replacing the existing session"), 1u);
    EXPECT_TRUE(ninth.closedByHost());

    peers.clear();
    ASSERT_TRUE(pump([&] { return model->handshakesRunning() == 0; }));
}

TEST_F(HostModelLoopback, UnpairingTheStreamingIPadEndsItsSessionAndAnotherIPadLeavesItAlone) {
    PairingRecord a = remember(ipadA);
    PairingRecord b = remember(ipadB);
    launchReady();
    auto session = connectPaired(ipadA);
    ASSERT_TRUE(session);

    size_t mark = logMark();
    model->unpair(b);
    EXPECT_TRUE(session->stops.empty());
    EXPECT_FALSE(store->isPaired(b.publicKey));
    model->unpair(a);
    EXPECT_EQ(session->stops, std::vector<GoodbyeReason>{GoodbyeReason::unpaired});
    EXPECT_FALSE(store->isPaired(a.publicKey));
    EXPECT_EQ(logSince(mark), (std::vector<std::string>{"host: unpaired " + DeviceIdentity::formatted(b.fingerprint),
                                                        "host: unpaired " + DeviceIdentity::formatted(a.fingerprint)}));
}

TEST_F(HostModelLoopback, ARefusedUnpairIsLoggedAndShownNotReportedAsDone) {
    PairingRecord a = remember(ipadA);
    launchReady();
    auto session = connectPaired(ipadA);
    ASSERT_TRUE(session);
    store->refuseRemoval = true;
    size_t mark = logMark();
    int before = notifications;
    model->unpair(a);
    EXPECT_TRUE(store->isPaired(a.publicKey));
    EXPECT_EQ(model->sessionStatus(), "Could not unpair that iPad: disk full");
    EXPECT_EQ(logSince(mark),
              std::vector<std::string>{"host: could not unpair " + DeviceIdentity::formatted(a.fingerprint) + " — disk full"});
    EXPECT_TRUE(session->stops.empty());
    EXPECT_EQ(notifications, before + 1);
}

TEST_F(HostModelLoopback, SessionReportsAndTheCoexistenceNoticeLastForOneSession) {
    remember(ipadA);
    displays->online = {{1, "B"}, {2, "A"}, {3, ""}};
    launchReady();
    displays->changed();
    queue->runUntilIdle();
    EXPECT_FALSE(model->coexistenceNotice());  // no session yet
    EXPECT_EQ(model->displayNames(), (std::map<uint32_t, std::string>{{1, "B"}, {2, "A"}, {3, "display 3"}}));

    auto session = connectPaired(ipadA);
    ASSERT_TRUE(session);
    LatencyReport report;
    report.framesShown = 60;
    session->onStatus("Streaming to Anna's iPad");
    session->onReport(report);
    session->onDegraded("mirroring refused");
    size_t mark = logMark();
    queue->runUntilIdle();
    EXPECT_EQ(model->sessionStatus(), "Streaming to Anna's iPad");
    EXPECT_EQ(model->lastReport(), report);
    EXPECT_TRUE(model->degraded());
    EXPECT_EQ(model->state(), HostState::degraded);

    displays->online = {{3, ""}, {9, "Kestrune"}};
    displays->changed();
    queue->runUntilIdle();
    EXPECT_EQ(model->coexistenceNotice(), "A, B");
    displays->online = {{9, "Kestrune"}};
    displays->changed();
    queue->runUntilIdle();
    EXPECT_EQ(model->coexistenceNotice(), "display 3");
    displays->changed();
    queue->runUntilIdle();
    EXPECT_EQ(model->coexistenceNotice(), "display 3");
    EXPECT_EQ(logSince(mark),
              (std::vector<std::string>{"host: degraded — mirroring refused",
                                        "host: display(s) A, B went away when ours appeared — their session follows "
                                        "onto ours; expect one desktop, not two",
                                        "host: display(s) display 3 went away when ours appeared — their session "
                                        "follows onto ours; expect one desktop, not two"}));

    model->disconnect();
    EXPECT_EQ(session->stops, std::vector<GoodbyeReason>{GoodbyeReason::userQuit});
    EXPECT_EQ(model->session(), session);  // fields change only when the end is reported
    session->onEnded();
    queue->runUntilIdle();
    EXPECT_FALSE(model->coexistenceNotice());
    EXPECT_FALSE(model->degraded());
    EXPECT_FALSE(model->lastReport());
    EXPECT_EQ(model->sessionStatus(), "No iPad connected");
    EXPECT_EQ(model->state(), HostState::idle);
}

TEST_F(HostModelLoopback, FiveFailuresFromAnAddressRateLimitItsNextConnection) {
    remember(ipadA);
    launchReady();
    for (int i = 0; i < 5; ++i)
        dial()->send(Bytes{0x07});  // no such handshake pattern
    ASSERT_TRUE(pump([&] { return model->handshakesRunning() == 0 && model->sessionStatus().starts_with("Connection refused: "); }));
    handshake(dial(), ipadA, true);
    ASSERT_TRUE(pump([&] {
        return model->sessionStatus() == "Too many failed attempts from that address; ignoring it for a minute";
    }));
    EXPECT_TRUE(sessions.empty());
}
