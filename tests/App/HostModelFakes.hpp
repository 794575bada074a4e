/*
 * Gives the host model collaborators that a test can steer and inspect. The fakes record what the
 * model asks of them and keep the callbacks it hands over, so a test plays the other side by
 * calling those: a listener dying, a user deciding, displays changing. They take no locks and call
 * back on the caller's thread. The thread runner is different: it executes detached work on real
 * threads and can wait until none is left.
 */
#pragma once

#include "Fakes/Kit/FakeIdentityStore.hpp"
#include "Fakes/Kit/ManualQueue.hpp"
#include "Fakes/Platform/FakeLoginItem.hpp"
#include "Fakes/Platform/FakeSettingsStore.hpp"
#include "KestruneHost/App/HostModel.hpp"
#include "KestruneKit/Secure/InMemoryPairingStore.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Transport/SessionConnection.hpp"
#include "KestruneKit/Transport/TransportTypes.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune::testing {

class FakeListener final : public HostListener {
public:
    // Reported by port() only while the listener is ready; empty it to get a ready listener
    // without a port.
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
        // Thrown before ready is set, so a failed start leaves isReady() false and port() empty.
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
        // Readiness drops first, so a handler that asks isReady() or port() already sees a dead
        // listener. The model must have set onFailure by now, as calling an empty std::function
        // throws.
        ready = false;
        onFailure(std::make_exception_ptr(error));
    }
};

class FakeSession final : public HostSessionControl {
public:
    FakeSession(std::shared_ptr<SessionConnection> connection, SessionPeer peer, HostSessionSettings settings)
        : connection(std::move(connection)), peerValue(std::move(peer)), settings(settings) {}

    void start() override { started = true; }
    // Only notes the reason. The end is not reported, so a test calls onEnded itself when the
    // session should be over.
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
    // Needs an open panel, that is, a show() not yet answered. The callback is moved out and
    // finish cleared before the call, so isOpen() is false while it runs and a show() made from
    // inside it is not wiped afterwards.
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
    // Nothing resolves by itself; a test calls the stored function when the user would have
    // answered.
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
        // A placeholder that is merely non-null: dropping it does not clear changed, so a test can
        // still call the handler.
        return std::make_shared<int>(0);
    }
};

// Runs each piece of work on a thread of its own, joined at the end of the test.
class ThreadRunner {
public:
    ~ThreadRunner() {
        // Draining first means no task is left that could call run() and add to workers_ during
        // the loop below. The joins happen without the lock, which the workers need in order to
        // wake and leave.
        joinAll();
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            state_->stopping = true;
        }
        state_->wake.notify_all();
        for (auto& worker : workers_)
            worker.join();
    }
    // Reuses idle threads, as the host's own runner does, so a flood of short handshakes does not pay for a
    // thread each; a task never waits for another to end.
    void run(std::function<void()> work) {
        std::lock_guard<std::mutex> guard(state_->lock);
        // Counted when queued, not when started, so joinAll() cannot see zero while a task still
        // waits for a thread.
        state_->running += 1;
        state_->tasks.push_back(std::move(work));
        // An idle thread for every queued task, those woken but not yet running included, or one more thread.
        if (state_->idle >= static_cast<int>(state_->tasks.size())) {
            state_->wake.notify_one();
            return;
        }
        workers_.emplace_back([state = state_] {
            std::unique_lock<std::mutex> guard(state->lock);
            for (;;) {
                state->idle += 1;
                state->wake.wait(guard, [&] { return state->stopping || !state->tasks.empty(); });
                state->idle -= 1;
                // Reached with an empty queue only when stopping, so queued work is still run
                // before a thread leaves.
                if (state->tasks.empty()) return;
                auto task = std::move(state->tasks.front());
                state->tasks.pop_front();
                // Released during the task so that others run beside it and the task itself may
                // call run().
                guard.unlock();
                task();
                task = nullptr; // what it holds is released before it counts as done
                guard.lock();
                state->running -= 1;
                state->done.notify_all();
            }
        });
    }
    int running() const { return state_->running.load(); }
    void joinAll() {
        std::unique_lock<std::mutex> guard(state_->lock);
        state_->done.wait(guard, [&] { return state_->running.load() == 0; });
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable wake;
        std::condition_variable done;
        std::deque<std::function<void()>> tasks;
        int idle = 0;
        bool stopping = false;
        std::atomic<int> running{0};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::vector<std::thread> workers_; // touched under state_->lock by run() only
};

} // namespace kestrune::testing
