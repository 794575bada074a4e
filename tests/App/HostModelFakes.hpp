#pragma once

#include "KestruneHost/App/HostModel.hpp"
#include "Fakes/Kit/FakeIdentityStore.hpp"
#include "KestruneKit/Secure/InMemoryPairingStore.hpp"
#include "Fakes/Kit/ManualQueue.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Transport/SessionConnection.hpp"
#include "KestruneKit/Transport/TransportTypes.hpp"
#include "Fakes/Platform/FakeSettingsStore.hpp"
#include "Fakes/Platform/FakeLoginItem.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune::testing {

class FakeListener final : public HostListener {
public:
    std::optional<uint16_t> boundPort = 40000;
    std::exception_ptr startError;
    bool ready = false;
    int stops = 0;
    std::vector<bool> pairingOpenCalls;
    TransportListener::ConnectionHandler onConnection;
    TransportListener::FailureHandler onFailure;

    std::optional<uint16_t> port() const override { return ready ? boundPort : std::nullopt; }
    bool isReady() const override { return ready; }
    void start() override {
        if (startError) std::rethrow_exception(startError);
        ready = true;
    }
    void stop() override {
        ++stops;
        ready = false;
    }
    void setPairingOpen(bool open) override { pairingOpenCalls.push_back(open); }
    void setOnConnection(TransportListener::ConnectionHandler handler) override { onConnection = std::move(handler); }
    void setOnFailure(TransportListener::FailureHandler handler) override { onFailure = std::move(handler); }
    // The listener's queue reports its end.
    void die(TransportError error) {
        ready = false;
        onFailure(std::make_exception_ptr(error));
    }
};

class FakeSession final : public HostSessionControl {
public:
    FakeSession(std::shared_ptr<SessionConnection> connection, SessionPeer peer, HostSessionSettings settings)
        : connection(std::move(connection)), peerValue(std::move(peer)), settings(settings) {}

    void start() override { started = true; }
    void stop(GoodbyeReason reason) override { stops.push_back(reason); }
    const SessionPeer& peer() const override { return peerValue; }

    std::shared_ptr<SessionConnection> connection;
    SessionPeer peerValue;
    HostSessionSettings settings;
    bool started = false;
    std::vector<GoodbyeReason> stops;
};

class FakePanel final : public PairingPanelPresenter {
public:
    bool isOpen() const override { return finish != nullptr; }
    void show(const PairingRequest& request, double timeoutSeconds,
              std::function<void(PairingDecision)> done) override {
        requests.push_back(request);
        timeouts.push_back(timeoutSeconds);
        finish = std::move(done);
    }
    void decide(PairingDecision decision) {
        auto done = std::move(finish);
        finish = nullptr;
        done(decision);
    }
    std::vector<PairingRequest> requests;
    std::vector<double> timeouts;
    std::function<void(PairingDecision)> finish;
};

class FakeExplainer final : public ScreenRecordingExplainer {
public:
    void present(std::function<void()> onResolved) override { resolutions.push_back(std::move(onResolved)); }
    std::vector<std::function<void()>> resolutions;
};

class FakeDisplays final : public HostDisplays {
public:
    std::vector<OnlineDisplay> online;
    std::function<void()> changed;
    std::vector<OnlineDisplay> onlineDisplays() override { return online; }
    Token observeReconfiguration(std::function<void()> handler) override {
        changed = std::move(handler);
        return std::make_shared<int>(0);
    }
};

// Runs each piece of work on a thread of its own, joined at the end of the test.
class ThreadRunner {
public:
    ~ThreadRunner() { joinAll(); }
    void run(std::function<void()> work) {
        std::lock_guard<std::mutex> guard(lock_);
        running_ += 1;
        threads_.emplace_back([this, work = std::move(work)] {
            work();
            running_ -= 1;
        });
    }
    int running() const { return running_.load(); }
    void joinAll() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> guard(lock_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) thread.join();
    }

private:
    std::mutex lock_;
    std::atomic<int> running_{0};
    std::vector<std::thread> threads_;
};

}  // namespace kestrune::testing
