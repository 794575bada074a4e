/*
 * Builds a host model whose surroundings a test controls, and takes it down in a safe order. A
 * test sets the switches and fakes, calls launch(), then acts through the recorded listeners,
 * sessions and panel and runs the queue to let the model respond. The factories given to the model
 * read the switches when they are called, so a switch changed later affects the next listener,
 * store or piece of detached work.
 */
#pragma once

#include "App/HostLogCapture.hpp"
#include "App/HostModelFakes.hpp"
#include "Fakes/Kit/FakeServiceRegistry.hpp"
#include "Fakes/Platform/FakeSystemMonitors.hpp"
#include "KestruneKit/Secure/SecretServiceIdentityStore.hpp"

#include <gtest/gtest.h>

namespace kestrune::testing {

// A keychain that refuses, as a locked Secret Service does.
class RefusingIdentityStore final : public DeviceIdentityStore {
public:
    std::optional<SecretBytes> loadPrivateKey() override {
        throw SecretServiceIdentityStore::Error(SecretServiceIdentityStore::statusInteractionNotAllowed);
    }
    // Saving and deleting silently do nothing; only reading the key fails.
    void savePrivateKey(ByteView) override {}
    void deletePrivateKey() override {}
};

// A host model on virtual time: the main queue and the monotonic clock are one ManualQueue. Work the model runs
// off the main thread runs inline (fake listener) or on real threads (real listener and handshakes).
class HostModelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock source holds its own reference to the queue, so it does not depend on the
        // fixture's member.
        auto q = queue;
        // The offset keeps the clock well above zero: at queue time 0 it reads 1'000'000'000, and
        // it moves only as the queue's time does.
        MonotonicClock::setSourceForTesting([q] { return 1'000'000'000 + static_cast<uint64_t>(q->now().count()); });
    }
    void TearDown() override {
        // The order matters: the fixture lets go of the model, detached work finishes, and then
        // the queue runs whatever that work posted. The clock is restored last, since those tasks
        // may still read it; left in place, the source would carry over into later tests.
        model.reset();
        runner.joinAll();
        queue->runUntilIdle();
        MonotonicClock::resetSourceForTesting();
    }

    // The fakes are handed over as they are at this call, so replace one before make(). The
    // lambdas capture the fixture, which therefore has to outlive their use.
    HostModel::Dependencies dependencies() {
        HostModel::Dependencies d;
        d.mainQueue = queue;
        // New settings over the same defaults, so a second make() reads what the first one stored
        // there.
        d.settings = std::make_shared<HostSettings>(defaults, std::make_shared<FakeLoginItem>());
        d.computerName = computerName;
        d.permissionProbe = probe;
        d.explainer = explainer;
        d.pairingPanel = panel;
        d.displays = displays;
        d.wakeMonitor = wake;
        d.pathMonitor = path;
        d.identityStore = [this]() -> std::shared_ptr<DeviceIdentityStore> {
            if (keychainRefuses) return std::make_shared<RefusingIdentityStore>();
            return identityStore;
        };
        d.openPairingStore = [this]() -> std::shared_ptr<PairingStore> {
            if (pairingStoreFails) throw std::runtime_error("no data folder");
            return pairings;
        };
        d.makeListener = [this](uint16_t port,
                                LANListener::Advertisement advertisement) -> std::shared_ptr<HostListener> {
            // Noted for both kinds of listener, while listeners and realListeners each hold only
            // their own kind.
            listenerPorts.push_back(port);
            advertisements.push_back(advertisement);
            if (realListener) {
                // The requested port is only recorded; the real listener is given none, so tests
                // ask it for the port it got.
                auto lan = std::make_shared<LANListener>(std::nullopt, advertisement, registry);
                realListeners.push_back(lan);
                return std::make_shared<LANHostListener>(lan);
            }
            auto fake = std::make_shared<FakeListener>();
            fake->startError = nextStartError;
            // Used up by one listener, so the next attempt to start succeeds unless a test sets
            // another error.
            nextStartError = nullptr;
            listeners.push_back(fake);
            return fake;
        };
        d.makeSession = [this](std::shared_ptr<SessionConnection> connection, SessionPeer peer, std::string,
                               std::string, HostSessionSettings settings) -> std::shared_ptr<HostSessionControl> {
            auto session = std::make_shared<FakeSession>(std::move(connection), std::move(peer), settings);
            sessions.push_back(session);
            return session;
        };
        d.runDetached = [this](std::function<void()> work) {
            // Inline work has finished by the time the model's call returns; threaded work may
            // still be running, so tests wait for its effects.
            if (threaded)
                runner.run(std::move(work));
            else
                work();
        };
        return d;
    }

    void make() {
        model = HostModel::create(dependencies());
        // Attached after creation, so notifications does not count changes made while the model
        // was being built.
        model->onChange = [this] { ++notifications; };
    }
    void launch() {
        make();
        model->start();
        // Runs what start() posted, so a test begins with the model settled as far as the queue
        // alone can take it.
        queue->runUntilIdle();
    }
    std::vector<std::string> logSince(size_t mark) const { return HostLogCapture::shared().since(mark); }
    size_t logMark() const { return HostLogCapture::shared().mark(); }
    // Matches a whole line, without its time stamp, not a part of one.
    static bool contains(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
    std::shared_ptr<FakeSettingsStore> defaults = std::make_shared<FakeSettingsStore>();
    std::shared_ptr<FixedPermissionProbe> probe = std::make_shared<FixedPermissionProbe>();
    std::shared_ptr<FakeExplainer> explainer = std::make_shared<FakeExplainer>();
    std::shared_ptr<FakePanel> panel = std::make_shared<FakePanel>();
    std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>();
    std::shared_ptr<FakeWakeMonitor> wake = std::make_shared<FakeWakeMonitor>();
    std::shared_ptr<FakePathMonitor> path = std::make_shared<FakePathMonitor>();
    std::shared_ptr<FakeIdentityStore> identityStore = std::make_shared<FakeIdentityStore>();
    // Held as the interface so that a test can put in another store before the model opens it.
    std::shared_ptr<PairingStore> pairings = std::make_shared<InMemoryPairingStore>();
    std::shared_ptr<FakeServiceRegistry> registry = std::make_shared<FakeServiceRegistry>();
    std::string computerName = "Studio";
    bool keychainRefuses = false;
    bool pairingStoreFails = false;
    bool realListener = false;
    bool threaded = false;
    std::exception_ptr nextStartError;

    std::vector<std::shared_ptr<FakeListener>> listeners;
    std::vector<std::shared_ptr<LANListener>> realListeners;
    std::vector<uint16_t> listenerPorts;
    std::vector<LANListener::Advertisement> advertisements;
    std::vector<std::shared_ptr<FakeSession>> sessions;
    int notifications = 0;
    // Declared before model and so destroyed after it, while the queue and the recorded objects
    // that tasks may use still exist.
    ThreadRunner runner;
    std::shared_ptr<HostModel> model;
};

} // namespace kestrune::testing
