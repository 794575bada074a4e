// The host model against real clients over loopback TCP: pairing through the panel, reconnections, replaced
// sessions, the handshake limit and unpairing. Handshakes run on real threads; the main queue and the monotonic
// clock stay virtual.
#include "App/HostModelFixture.hpp"
#include "KestruneKit/Lan/LANDialer.hpp"
#include "KestruneKit/Secure/FilePairingStore.hpp"
#include "KestruneKit/Secure/SecureSessionClient.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
    // Runs only what was queued at each step, so a flood that keeps the queue busy cannot starve the check.
    bool pump(const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            size_t ran = queue->runDue(queue->pendingCount());
            if (done()) return true;
            if (ran == 0) std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // Waits, without running anything, until `count` more tasks are queued (the listener's accepts).
    bool waitForPosts(size_t before, size_t count) {
        auto until = std::chrono::steady_clock::now() + 20s;
        while (queue->pendingCount() < before + count)
            if (std::chrono::steady_clock::now() > until)
                return false;
            else
                std::this_thread::sleep_for(1ms);
        return true;
    }

    std::shared_ptr<TransportStream> dial() {
        auto stream = LANDialer(registry).connect(
            TransportEndpoint{TransportEndpoint::HostPort{"127.0.0.1", *realListeners.back()->port()}, "loopback",
                              std::nullopt, TransportPathKind::lan});
        clientStreams.push_back(stream);
        return stream;
    }
    // The iPad's half: a first pairing (no pinned key) or a reconnection pinned to the host's key.
    std::shared_future<SecureSession> handshake(const std::shared_ptr<TransportStream>& stream,
                                                const DeviceIdentity& ipad, bool pinned) {
        std::optional<Bytes> pin;
        if (pinned) pin = model->identity()->publicKey();
        auto future =
            std::async(std::launch::async, [stream, &ipad, pin] {
                return SecureSessionClient::handshake(
                    stream, ipad, "Anna's iPad", pin, "Studio", nullptr, [](const std::string&, const Bytes&) {}, 30s);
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
    // Everything the host sends a raw peer until it closes its end; absent when it keeps the connection open.
    template <typename Peer> std::optional<Bytes> answerTo(const Peer& peer) {
        Bytes received;
        if (!pump([&] { return peer.readAvailable(received); })) return std::nullopt;
        return received;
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

} // namespace

TEST_F(HostModelLoopback, PairingThroughThePanelWithASecondRequestAnsweredBusy) {
    defaults->set("codec", "h264");
    defaults->set("bitrateMbps", Json(INT64_MAX)); // clamped before it is multiplied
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
    ASSERT_TRUE(
        pump([&] { return contains(logSince(mark), "host: refusing a connection while a pairing decision is open"); }));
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
    EXPECT_TRUE(
        contains(logSince(mark), "host: pairing timedOut for " + DeviceIdentity::formatted(ipadA.fingerprint())));

    model->closePairingWindow();
    auto closed = handshake(dial(), ipadB, false);
    ASSERT_TRUE(
        pump([&] { return model->handshakesRunning() == 0 && closed.wait_for(0s) == std::future_status::ready; }));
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
    EXPECT_EQ(model->state(), HostState::failed); // even while streaming
    probe->grants.screenRecording = true;
    model->permissions()->refresh();

    size_t mark = logMark();
    auto stream = dial();
    ASSERT_TRUE(pump([&] { return model->handshakesRunning() == 1; }));
    EXPECT_TRUE(first->stops.empty()); // nothing is stopped before the new iPad has authenticated
    handshake(stream, ipadB, true);
    ASSERT_TRUE(pump([&] { return sessions.size() == 2; }));
    EXPECT_EQ(first->stops, std::vector<GoodbyeReason>{GoodbyeReason::userQuit});
    EXPECT_TRUE(contains(logSince(mark), "host: replacing the existing session"));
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

// A TCP connection to the host from one of the loopback addresses, so that each stands for a source of its own;
// -1 when it cannot be made. One hung up `abortive`ly leaves no TIME_WAIT behind, as a flooder's would.
int connectFrom(const std::string& source, uint16_t port, bool abortive = false) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    linger abort{1, 0};
    if (abortive) setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A silent peer from its own loopback address.
struct SilentPeer {
    int fd = -1;
    SilentPeer(const std::string& source, uint16_t port) : fd(connectFrom(source, port)) {}
    ~SilentPeer() {
        if (fd >= 0) close(fd);
    }
    // Appends what has arrived without waiting; true once the host has closed its end.
    bool readAvailable(Bytes& received) const {
        for (;;) {
            uint8_t chunk[256];
            ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                received.insert(received.end(), chunk, chunk + n);
                continue;
            }
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
    }
    void say(const Bytes& bytes) const { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
};

// Nothing a stranger does before authenticating touches the streaming session: neither a connection that closes
// at once, nor garbage, nor a pairing attempt with the window closed, nor a known pattern with an unknown key.
// A paired iPad's reconnection then replaces it.
TEST_F(HostModelLoopback, StrangersLeaveTheStreamingSessionAloneAndAPairedReconnectReplacesIt) {
    remember(ipadA);
    remember(ipadB);
    launchReady();
    auto streaming = connectPaired(ipadA);
    ASSERT_TRUE(streaming);
    streaming->onStatus("Streaming to Anna's iPad");
    streaming->onStreaming(true);
    queue->runUntilIdle();
    const uint16_t port = *realListeners.back()->port();

    Bytes pairingFirstMessage{0x01, 0x00, 0x20};
    pairingFirstMessage.resize(35, 0x5a);
    struct Case {
        const char* what;
        std::optional<Bytes> says; // absent: an unpaired key's full handshake
    };
    const Case cases[] = {
        {"connect and close", Bytes{}},
        {"garbage", Bytes{0x07, 0xff, 0x00, 0x13}},
        {"a pairing attempt while the window is closed", pairingFirstMessage},
        {"a known pattern with a key nobody paired", std::nullopt},
    };
    DeviceIdentity stranger{X25519PrivateKey::generate()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t mark = logMark();
        if (c.says) {
            SilentPeer peer("127.0.0.3", port);
            ASSERT_GE(peer.fd, 0);
            peer.say(*c.says);
            if (c.says->empty()) shutdown(peer.fd, SHUT_WR);
            EXPECT_TRUE(answerTo(peer));
        } else {
            auto client = handshake(dial(), stranger, true);
            ASSERT_TRUE(pump([&] { return client.wait_for(0s) == std::future_status::ready; }));
        }
        ASSERT_TRUE(pump([&] { return model->handshakesRunning() == 0 && logSince(mark).size() >= 2; }));
        EXPECT_TRUE(streaming->stops.empty());
        EXPECT_EQ(model->session(), streaming);
        EXPECT_TRUE(model->isStreaming());
        EXPECT_EQ(model->sessionStatus(), "Streaming to Anna's iPad");
        EXPECT_FALSE(contains(logSince(mark), "host: replacing the existing session"));
    }
    EXPECT_EQ(sessions.size(), 1u);

    size_t mark = logMark();
    auto next = connectPaired(ipadB);
    ASSERT_TRUE(next);
    EXPECT_EQ(streaming->stops, std::vector<GoodbyeReason>{GoodbyeReason::userQuit});
    EXPECT_EQ(model->session(), next);
    EXPECT_EQ(countOf(logSince(mark), "host: replacing the existing session"), 1u);
}

// Hostile peers on their own loopback addresses: each source keeps silent connections open (reopening those the
// host closes), while two threads flood first pairing messages from the same sources and hang up at once.
class Siege {
public:
    Siege(uint16_t port, int sources, int silentPerSource) : port_(port) {
        for (int s = 0; s < sources; ++s) {
            std::string source = "127.0.0." + std::to_string(2 + s);
            sources_.push_back(source);
            threads_.emplace_back([this, source, silentPerSource] { holdSilent(source, silentPerSource); });
        }
        for (int t = 0; t < 2; ++t)
            threads_.emplace_back([this, t] { flood(t); });
    }
    ~Siege() {
        stop_ = true;
        for (auto& thread : threads_)
            thread.join();
    }
    int64_t floodConnections() const { return flooded_.load(); }
    int64_t silentOpened() const { return silentOpened_.load(); }

private:
    int connectFrom(const std::string& source) const { return ::connectFrom(source, port_, true); }
    void holdSilent(const std::string& source, int count) {
        std::vector<pollfd> held;
        while (!stop_) {
            while (static_cast<int>(held.size()) < count && !stop_) {
                int fd = connectFrom(source);
                if (fd < 0) break;
                held.push_back({fd, POLLIN, 0});
                silentOpened_ += 1;
            }
            poll(held.data(), held.size(), 10);
            std::erase_if(held, [](const pollfd& p) {
                char byte[64];
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR)) || recv(p.fd, byte, sizeof byte, MSG_DONTWAIT) > 0)
                    return false;
                close(p.fd);
                return true;
            });
        }
        for (auto& p : held)
            close(p.fd);
    }
    // Paced at the rate of the flood the host was measured under: 2,700 connections a second over both threads.
    void flood(int thread) {
        Bytes first{0x01, 0x00, 0x20}; // the pairing pattern, then a 32-byte first message
        first.resize(35, 0x5a);
        auto next = std::chrono::steady_clock::now();
        for (size_t i = static_cast<size_t>(thread); !stop_; ++i) {
            // At most that rate: a host that fell behind is not made up to with a burst.
            next = std::max(next + std::chrono::microseconds(2 * 1'000'000 / floodPerSecond),
                            std::chrono::steady_clock::now());
            std::this_thread::sleep_until(next);
            int fd = connectFrom(sources_[i % sources_.size()]);
            if (fd < 0) continue;
            send(fd, first.data(), first.size(), MSG_NOSIGNAL);
            close(fd);
            flooded_ += 1;
        }
    }

    static constexpr int floodPerSecond = 2700;
    const uint16_t port_;
    std::vector<std::string> sources_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> flooded_{0};
    std::atomic<int64_t> silentOpened_{0};
    std::vector<std::thread> threads_;
};

class HostModelSiege : public HostModelLoopback, public ::testing::WithParamInterface<bool> {};

// Eight sources each hold silent connections and flood first pairing messages; a paired tablet reconnecting through
// them gets in, every time but at most one, within a second.
TEST_P(HostModelSiege, APairedTabletReconnectsPastSilentConnectionsAndAFirstMessageFlood) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a timing probe: the thread sanitizer's slowdown, not the host's, would decide it";
#endif
    const bool windowOpen = GetParam();
    remember(ipadA);
    launchReady();
    if (windowOpen) model->openPairingWindow();
    hostLogFlush();
    const auto logBefore = std::filesystem::file_size(hostLogPath());
    Siege siege(*realListeners.back()->port(), 8, 6);
    ASSERT_TRUE(pump([&] { return siege.silentOpened() >= 48 && siege.floodConnections() >= 200; }));

    constexpr int tries = 30;
    int inTime = 0;
    double slowest = 0;
    for (int i = 0; i < tries; ++i) {
        size_t count = sessions.size();
        auto start = std::chrono::steady_clock::now();
        auto stream = dial();
        auto client = handshake(stream, ipadA, true);
        // The tablet has its answer before the host's main thread starts the session: wait for the session, or
        // for the tablet's failure, or for the second to pass.
        auto failed = [&] {
            if (client.wait_for(0s) != std::future_status::ready) return false;
            try {
                client.get();
                return false;
            } catch (const std::exception&) {
                return true;
            }
        };
        pump([&] { return sessions.size() > count || failed() || std::chrono::steady_clock::now() - start > 1s; });
        double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (sessions.size() > count && elapsed <= 1000) {
            ++inTime;
            slowest = std::max(slowest, elapsed);
        }
        stream->close();
        ASSERT_TRUE(pump([&] { return client.wait_for(0s) == std::future_status::ready; }));
        // One try each 100 ms, so the tries meet the siege over three seconds.
        pump([&] { return std::chrono::steady_clock::now() - start >= 100ms; });
    }
    hostLogFlush();
    std::printf("paired reconnects in time: %d of %d (slowest %.1f ms); flood %lld connections, %lld silent opened; "
                "host.log grew %lld bytes\n",
                inTime, tries, slowest, static_cast<long long>(siege.floodConnections()),
                static_cast<long long>(siege.silentOpened()),
                static_cast<long long>(std::filesystem::file_size(hostLogPath()) - logBefore));
    EXPECT_GE(inTime, 29);
}

INSTANTIATE_TEST_SUITE_P(PairingWindow, HostModelSiege, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Open" : "Closed"; });

// Silent connections hold a small share of the places each; with every place held, the newest silent one gives
// way to a paired iPad, whose reconnection alone ends the running session.
TEST_F(HostModelLoopback, SilentConnectionsHoldASmallShareEachAndGiveWayToAPairedIPad) {
    remember(ipadA);
    remember(ipadB);
    launchReady();
    auto session = connectPaired(ipadA);
    ASSERT_TRUE(session);
    const uint16_t port = *realListeners.back()->port();
    const int64_t places = model->gate()->configuration().maxPendingHandshakes;
    const int64_t share = model->gate()->configuration().maxFailuresPerSource;

    // One source gets its share and no more: the next is refused at once.
    std::vector<std::unique_ptr<SilentPeer>> peers;
    for (int64_t i = 0; i < share; ++i)
        peers.push_back(std::make_unique<SilentPeer>("127.0.0.2", port));
    ASSERT_TRUE(pump([&] { return model->gate()->pendingAttemptCount() == share; }));
    SilentPeer beyondShare("127.0.0.2", port);
    EXPECT_EQ(answerTo(beyondShare), SecureSession::refusal(RejectionReason::rateLimited));

    // Other sources fill every place, and one more arrives: the newest silent connection gave way to it.
    for (int64_t i = share; i <= places; ++i)
        peers.push_back(std::make_unique<SilentPeer>("127.0.1." + std::to_string(i / share), port));
    ASSERT_TRUE(
        pump([&] { return model->gate()->pendingAttemptCount() == places && model->handshakesRunning() == places; }));
    EXPECT_TRUE(answerTo(*peers[static_cast<size_t>(places) - 1]));
    EXPECT_TRUE(session->stops.empty());

    auto next = connectPaired(ipadB);
    ASSERT_TRUE(next);
    EXPECT_EQ(session->stops, std::vector<GoodbyeReason>{GoodbyeReason::userQuit});
    EXPECT_EQ(model->session(), next);

    peers.clear();
    ASSERT_TRUE(pump([&] { return model->handshakesRunning() == 0 && model->gate()->pendingAttemptCount() == 0; }));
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
    EXPECT_EQ(logSince(mark), std::vector<std::string>{"host: could not unpair " +
                                                       DeviceIdentity::formatted(a.fingerprint) + " — disk full"});
    EXPECT_TRUE(session->stops.empty());
    EXPECT_EQ(notifications, before + 1);
}

TEST_F(HostModelLoopback, SessionReportsAndTheCoexistenceNoticeLastForOneSession) {
    remember(ipadA);
    displays->online = {{1, "B"}, {2, "A"}, {3, ""}};
    launchReady();
    displays->changed();
    queue->runUntilIdle();
    EXPECT_FALSE(model->coexistenceNotice()); // no session yet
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
    EXPECT_EQ(model->session(), session); // fields change only when the end is reported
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
        dial()->send(Bytes{0x07}); // no such handshake pattern
    ASSERT_TRUE(pump(
        [&] { return model->handshakesRunning() == 0 && model->sessionStatus().starts_with("Connection refused: "); }));
    handshake(dial(), ipadA, true);
    ASSERT_TRUE(pump([&] {
        return model->sessionStatus() == "Too many failed attempts from that address; ignoring it for a minute";
    }));
    EXPECT_TRUE(sessions.empty());

    // Refused before it says anything: the source holds no place while it stays silent.
    SilentPeer silent("127.0.0.1", *realListeners.back()->port());
    EXPECT_EQ(answerTo(silent), SecureSession::refusal(RejectionReason::rateLimited));
    EXPECT_EQ(model->gate()->pendingAttemptCount(), 0);
}
