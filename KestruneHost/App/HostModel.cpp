#include "KestruneHost/App/HostModel.hpp"

#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneKit/Secure/FilePairingStore.hpp"
#include "KestruneKit/Secure/InMemoryPairingStore.hpp"
#include "KestruneKit/Secure/SecretServiceIdentityStore.hpp"
#include "KestruneKit/Secure/SecureSessionError.hpp"
#include "KestruneKit/Secure/SecureSessionHost.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Transport/SessionConnection.hpp"
#include "KestruneKit/Wire/NullRecordCipher.hpp"
#include "KestrunePlatform/Desktop/ComputerName.hpp"
#include "KestrunePlatform/Desktop/DescribedError.hpp"
#include "KestrunePlatform/Desktop/LogindWakeMonitor.hpp"
#include "KestrunePlatform/Desktop/NetlinkPathMonitor.hpp"
#include "KestrunePlatform/Desktop/X11PermissionProbe.hpp"
#include "KestrunePlatform/Desktop/XdgFiles.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrune {

namespace {

std::string describe(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

const char* decisionName(PairingDecision decision) {
    switch (decision) {
    case PairingDecision::accepted:
        return "accepted";
    case PairingDecision::declined:
        return "declined";
    case PairingDecision::timedOut:
        return "timedOut";
    case PairingDecision::busy:
        return "busy";
    }
    return "declined";
}

std::chrono::nanoseconds seconds(double value) {
    return std::chrono::nanoseconds(MonotonicClock::nanoseconds(value));
}

// Runs each task at once on a thread of its own, reusing an idle one when there is one; threads idle for a while
// end. Blocking tasks (handshakes wait on the network) never wait for each other, and a flood of short ones does
// not pay for a new thread each.
class ReusingRunner {
public:
    void operator()(std::function<void()> work) const {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->tasks.push_back(std::move(work));
        if (state_->idle > static_cast<int64_t>(state_->tasks.size()) - 1) {
            state_->wake.notify_one();
            return;
        }
        std::thread([state = state_] { state->serve(); }).detach();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        int64_t idle = 0;

        void serve() {
            std::unique_lock<std::mutex> guard(lock);
            for (;;) {
                if (tasks.empty()) {
                    idle += 1;
                    bool woken = wake.wait_for(guard, std::chrono::seconds(30), [&] { return !tasks.empty(); });
                    idle -= 1;
                    if (!woken) return;
                }
                auto task = std::move(tasks.front());
                tasks.pop_front();
                guard.unlock();
                task();
                task = nullptr; // released before the thread looks for more
                guard.lock();
            }
        }
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The pairing store of a file that failed to open: opened again at each use until it opens. Until then it knows
// no tablet and refuses every change with the error of the last try.
class ReopeningPairingStore final : public PairingStore {
public:
    ReopeningPairingStore(std::function<std::shared_ptr<PairingStore>()> open, std::exception_ptr failure)
        // NOLINTNEXTLINE(bugprone-throw-keyword-missing): the failure is kept to be rethrown at each refused change
        : open_(std::move(open)), failure_(std::move(failure)) {}

    std::optional<PairingRecord> record(ByteView key) override {
        auto store = opened();
        return store ? store->record(key) : std::nullopt;
    }
    std::vector<PairingRecord> allRecords() override {
        auto store = opened();
        return store ? store->allRecords() : std::vector<PairingRecord>{};
    }
    void save(const PairingRecord& record) override { required()->save(record); }
    void remove(ByteView key) override { required()->remove(key); }
    void touch(ByteView key, WallDate at) override { required()->touch(key, at); }

private:
    std::shared_ptr<PairingStore> opened() {
        std::lock_guard<std::mutex> guard(lock_);
        if (store_) return store_;
        try {
            store_ = open_();
            hostLog("host: opened the pairing store after " + std::to_string(failures_) + " failed attempt(s)");
        } catch (const std::exception&) {
            failures_ += 1;
            failure_ = std::current_exception();
        }
        return store_;
    }
    std::shared_ptr<PairingStore> required() {
        if (auto store = opened()) return store;
        std::lock_guard<std::mutex> guard(lock_);
        std::rethrow_exception(failure_);
    }

    const std::function<std::shared_ptr<PairingStore>()> open_;
    std::mutex lock_;
    std::shared_ptr<PairingStore> store_;
    std::exception_ptr failure_;
    int64_t failures_ = 1;
};

} // namespace

std::filesystem::path HostModel::pairingsPath() {
    std::filesystem::path base = xdgDataHome();
    std::filesystem::create_directories(base);
    std::filesystem::path folder = base / "Kestrune";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::filesystem::filesystem_error("cannot create the pairings folder", folder,
                                                std::error_code(errno, std::generic_category()));
    return folder / "pairings.json";
}

HostModel::Dependencies HostModel::standardDependencies(Dependencies given) {
    auto log = [](const std::string& line) { hostLog(line); };
    if (given.computerName.empty()) given.computerName = ComputerName::localizedName();
    if (!given.settings) given.settings = std::make_shared<HostSettings>(HostSettings::standard());
    if (!given.permissionProbe) given.permissionProbe = std::make_shared<X11PermissionProbe>();
    if (!given.wakeMonitor) given.wakeMonitor = std::make_shared<LogindWakeMonitor>(log);
    if (!given.pathMonitor) given.pathMonitor = std::make_shared<NetlinkPathMonitor>(log);
    if (!given.identityStore)
        given.identityStore = [] {
            return std::make_shared<SecretServiceIdentityStore>(keychainService, keychainAccount);
        };
    if (!given.openPairingStore)
        given.openPairingStore = []() -> std::shared_ptr<PairingStore> {
            return std::make_shared<FilePairingStore>(pairingsPath());
        };
    if (!given.makeListener)
        given.makeListener = [](uint16_t port, LANListener::Advertisement advertisement) {
            return std::make_shared<LANHostListener>(std::make_shared<LANListener>(port, std::move(advertisement)));
        };
    if (!given.runDetached) given.runDetached = ReusingRunner();
    return given;
}

std::shared_ptr<HostModel> HostModel::create(Dependencies dependencies) {
    return std::shared_ptr<HostModel>(new HostModel(std::move(dependencies)));
}

HostModel::HostModel(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), mainQueue_(dependencies_.mainQueue) {
    showTestPattern_ = dependencies_.settings->showTestPattern();
    hostName_ = dependencies_.computerName.empty() ? "Mac" : dependencies_.computerName;
    permissions_ = std::make_shared<PermissionMonitor>(mainQueue_, dependencies_.permissionProbe);

    // Read once: a change of the window applies at the next launch.
    auto window = static_cast<double>(dependencies_.settings->pairingWindowSeconds());
    gate_ = std::make_shared<PairingGate>(PairingGate::Configuration{window, 1, 5, 60});

    if (NullRecordCipher::isEnabled()) {
        listenerFailed_ = true;
        listenerStatus_ = "Refusing to start: KESTRUNEKIT_INSECURE is set in this environment";
        hostLog("host: " + listenerStatus_);
        refusedToStart_ = true;
    } else {
        hostLog("host: launching");
    }
}

HostModel::~HostModel() {
    if (pairingWindowTimer_) mainQueue_->cancel(*pairingWindowTimer_);
    if (strangerLogFlush_) mainQueue_->cancel(*strangerLogFlush_);
    if (listenerRestart_) mainQueue_->cancel(*listenerRestart_);
    if (listener_) listener_->stop();
}

void HostModel::notify() {
    if (onChange) onChange();
}

HostState HostModel::state() const {
    HostState result = HostState::idle;
    auto raise = [&](bool applies, HostState to) {
        if (applies && to > result) result = to;
    };
    raise(pairingOpen_, HostState::pairing);
    raise(isStreaming_, HostState::streaming);
    raise(degraded_, HostState::degraded);
    raise(listenerFailed_ || permissions_->granted(HostPermission::screenRecording) == false, HostState::failed);
    return result;
}

// start-up

void HostModel::start() {
    if (refusedToStart_ || started_) return;
    started_ = true;
    std::weak_ptr<HostModel> weak = weak_from_this();
    permissions_->onChange = [weak](const PermissionMonitor::State&) {
        if (auto self = weak.lock()) self->notify();
    };
    permissions_->start();
    if (permissions_->granted(HostPermission::screenRecording) == false) {
        hostLog("host: no Screen Recording permission yet, explaining before asking");
        if (dependencies_.explainer)
            dependencies_.explainer->present([weak] {
                if (auto self = weak.lock()) self->notify();
            });
    }
    observeSystem();
    mainQueue_->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        auto queue = self->mainQueue_;
        // The load holds only the two store factories, never the model, which may go while it runs.
        self->dependencies_.runDetached([weak, queue, identityStore = self->dependencies_.identityStore,
                                         openPairingStore = self->dependencies_.openPairingStore] {
            LoadResult result = loadIdentityAndPairings(identityStore, openPairingStore);
            // Moved whole, as every error handed to the main thread: no reference is dropped here while it reads.
            queue->post([weak, result = std::move(result)] {
                if (auto self = weak.lock()) self->identityLoaded(result);
            });
        });
    });
}

void HostModel::observeSystem() {
    std::weak_ptr<HostModel> weak = weak_from_this();
    auto queue = mainQueue_;
    if (dependencies_.wakeMonitor)
        dependencies_.wakeMonitor->start([weak, queue] {
            queue->post([weak] {
                if (auto self = weak.lock()) self->checkListener("woke from sleep");
            });
        });
    if (dependencies_.pathMonitor)
        dependencies_.pathMonitor->start([weak, queue](bool satisfied) {
            queue->post([weak, satisfied] {
                if (auto self = weak.lock()) self->pathUpdated(satisfied);
            });
        });
    if (dependencies_.displays)
        screenObserver_ = dependencies_.displays->observeReconfiguration([weak, queue] {
            queue->post([weak] {
                if (auto self = weak.lock()) self->screenParametersChanged();
            });
        });
}

HostModel::LoadResult
HostModel::loadIdentityAndPairings(const std::function<std::shared_ptr<DeviceIdentityStore>()>& identityStore,
                                   const std::function<std::shared_ptr<PairingStore>()>& openPairingStore) {
    LoadResult result;
    try {
        auto store = identityStore();
        result.identity = DeviceIdentity::loadOrCreate(*store);
    } catch (...) {
        result.error = std::current_exception(); // reported by identityLoaded
        return result;
    }
    try {
        result.pairings = openPairingStore();
    } catch (const FilePairingStore::Error& error) {
        // The file is there but could not be read now (no descriptor left, an I/O error): a passing fault must
        // not leave every tablet unpaired for the whole run.
        hostLog("host: could not open the pairing store (" + std::string(error.what()) + " " +
                std::generic_category().message(error.code) + "); trying again when it is next needed");
        result.pairings = std::make_shared<ReopeningPairingStore>(openPairingStore, std::current_exception());
    } catch (...) {
        hostLog("host: could not open the pairing store (" + describe(std::current_exception()) + "); " +
                "pairings will not persist");
    }
    if (!result.pairings) result.pairings = std::make_shared<InMemoryPairingStore>();
    return result;
}

void HostModel::identityLoaded(LoadResult result) {
    if (!result.identity) {
        listenerFailed_ = true;
        listenerStatus_ = identityFailureText(result.error);
        // The log keeps the keyring's own code.
        hostLog("host: No device identity — the keychain refused: " + describe(result.error));
        notify();
        return;
    }
    identity_ = std::move(result.identity);
    pairings_ = std::move(result.pairings);
    hostFingerprint_ = identity_->fingerprint();
    hostLog("host: identity loaded, fingerprint " + DeviceIdentity::formatted(hostFingerprint_));
    startListener();
}

// listener

void HostModel::cancelListenerRestart() {
    if (listenerRestart_) mainQueue_->cancel(*listenerRestart_);
    listenerRestart_.reset();
}

void HostModel::startListener() {
    if (!identity_) return;
    cancelListenerRestart();
    if (listener_) listener_->stop();
    listenerReadySince_.reset();
    auto port = static_cast<uint16_t>(dependencies_.settings->port());
    auto listener =
        dependencies_.makeListener(port, LANListener::Advertisement(hostName_, identity_->fingerprint(), pairingOpen_));

    std::weak_ptr<HostModel> weak = weak_from_this();
    std::weak_ptr<HostListener> weakListener = listener;
    auto queue = mainQueue_;
    listener->setOnConnection([weak, queue](const std::shared_ptr<TransportStream>& stream) {
        queue->post([weak, stream] {
            if (auto self = weak.lock())
                self->accept(stream);
            else
                stream->close();
        });
    });
    listener->setOnFailure([weak, weakListener, queue](const std::exception_ptr& error) {
        queue->post([weak, weakListener, error] {
            auto self = weak.lock();
            auto listener = weakListener.lock();
            if (self && listener) self->listenerDied(listener, error);
        });
    });
    listener_ = listener;

    dependencies_.runDetached([weak, queue, listener, port] {
        std::exception_ptr error;
        try {
            listener->start();
        } catch (...) {
            error = std::current_exception(); // reported by listenerStarted
        }
        queue->post([weak, listener, port, error = std::move(error)] {
            if (auto self = weak.lock()) self->listenerStarted(listener, port, error);
        });
    });
}

void HostModel::listenerStarted(const std::shared_ptr<HostListener>& listener, uint16_t configuredPort,
                                const std::exception_ptr& error) {
    if (listener != listener_) return;
    if (!error) {
        listenerFailed_ = false;
        listenerReadySince_ = MonotonicClock::now();
        listenerStatus_ = "Listening on port " + std::to_string(listener->port().value_or(configuredPort));
    } else {
        listenerFailed_ = true;
        listenerStatus_ = "Listener failed: " + describe(error);
    }
    hostLog("host: " + listenerStatus_);
    notify();
}

void HostModel::listenerDied(const std::shared_ptr<HostListener>& listener, const std::exception_ptr& error) {
    if (!listener_ || listener != listener_) return;
    // Monotonic: a wall-clock step must not make a short-lived listener look long-lived (or the reverse).
    uint64_t now = MonotonicClock::now();
    double uptime =
        listenerReadySince_ && now > *listenerReadySince_ ? static_cast<double>(now - *listenerReadySince_) / 1e9 : 0;
    listenerReadySince_.reset();
    if (uptime >= 60) listenerFlaps_ = 0;
    listenerFailed_ = true;
    listenerStatus_ = "Listener stopped: " + describe(error);
    hostLog("host: listener died after " + std::to_string(static_cast<int64_t>(uptime)) + " s — " + describe(error));
    scheduleListenerRestart();
    notify();
}

void HostModel::scheduleListenerRestart() {
    double delay = listenerFlaps_ >= 5 ? 30.0 : std::min(30.0, std::pow(2.0, static_cast<double>(listenerFlaps_)));
    listenerFlaps_ += 1;
    listenerStatus_ += ". Retrying in " + std::to_string(static_cast<int64_t>(delay)) + " s…";
    cancelListenerRestart();
    std::weak_ptr<HostModel> weak = weak_from_this();
    listenerRestart_ = mainQueue_->postAfter(seconds(delay), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->listenerRestart_.reset();
        if (!self->listener_ || !self->listener_->isReady()) {
            hostLog("host: retrying the listener");
            self->startListener();
        }
    });
}

void HostModel::checkListener(const std::string& reason) {
    if (!identity_) return;
    if (listener_ && listener_->isReady()) {
        auto port = listener_->port();
        hostLog("host: " + reason + ", listener still ready on port " + (port ? std::to_string(*port) : "—"));
        return;
    }
    hostLog("host: " + reason + ", listener is down — restarting");
    listenerFlaps_ = 0;
    startListener();
}

void HostModel::pathUpdated(bool satisfied) {
    bool was = pathIsSatisfied_;
    pathIsSatisfied_ = satisfied;
    if (satisfied && !was) checkListener("network came back");
}

// displays

std::map<uint32_t, std::string> HostModel::displayNames() const {
    std::map<uint32_t, std::string> names;
    if (!dependencies_.displays) return names;
    for (const auto& display : dependencies_.displays->onlineDisplays())
        names.emplace(display.id, display.name.empty() ? "display " + std::to_string(display.id) : display.name);
    return names;
}

void HostModel::screenParametersChanged() {
    if (displaysBeforeSession_.empty() || !dependencies_.displays) return;
    std::set<uint32_t> current;
    for (const auto& display : dependencies_.displays->onlineDisplays())
        current.insert(display.id);
    std::vector<std::string> vanished;
    for (auto entry = displaysBeforeSession_.begin(); entry != displaysBeforeSession_.end();) {
        if (current.count(entry->first)) {
            ++entry;
            continue;
        }
        vanished.push_back(entry->second);
        entry = displaysBeforeSession_.erase(entry);
    }
    if (vanished.empty()) return;
    std::sort(vanished.begin(), vanished.end());
    std::string names;
    for (const auto& name : vanished)
        names += (names.empty() ? "" : ", ") + name;
    coexistenceNotice_ = names;
    hostLog("host: display(s) " + names + " went away when ours appeared — " +
            "their session follows onto ours; expect one desktop, not two");
    notify();
}

// pairing window

void HostModel::openPairingWindow() {
    uint64_t now = MonotonicClock::now();
    gate_->openWindow(now);
    pairingOpen_ = true;
    pairingRemaining_ = gate_->windowRemaining(now);
    if (listener_) listener_->setPairingOpen(true);
    hostLog("host: pairing window open for " +
            std::to_string(static_cast<int64_t>(gate_->configuration().windowDuration)) + " s");
    if (pairingWindowTimer_) mainQueue_->cancel(*pairingWindowTimer_);
    schedulePairingTick();
    notify();
}

void HostModel::schedulePairingTick() {
    std::weak_ptr<HostModel> weak = weak_from_this();
    pairingWindowTimer_ = mainQueue_->postAfter(std::chrono::milliseconds(500), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->schedulePairingTick();
        self->pairingTick();
    });
}

void HostModel::pairingTick() {
    uint64_t now = MonotonicClock::now();
    pairingRemaining_ = gate_->windowRemaining(now);
    if (gate_->isWindowOpen(now)) {
        notify();
        return;
    }
    hostLog("host: pairing window closed");
    closePairingWindow();
}

void HostModel::closePairingWindow() {
    if (pairingWindowTimer_) mainQueue_->cancel(*pairingWindowTimer_);
    pairingWindowTimer_.reset();
    gate_->closeWindow();
    pairingOpen_ = false;
    pairingRemaining_ = 0;
    if (listener_) listener_->setPairingOpen(false);
    notify();
}

// connections

void HostModel::accept(const std::shared_ptr<TransportStream>& stream) {
    std::string remote = stream->remoteDescription();
    logAboutStranger(remote, "host: connection from " + remote);
    if (!identity_ || !pairings_) {
        stream->close();
        return;
    }
    if (dependencies_.pairingPanel && dependencies_.pairingPanel->isOpen()) {
        hostLog("host: refusing a connection while a pairing decision is open");
        stream->close();
        return;
    }
    // Unauthenticated peers must not grow threads and memory without bound. The running session is left alone
    // until the new peer has authenticated (startSession).
    if (handshakeTasks_->load() >= maxConcurrentHandshakes) {
        logAboutStranger(remote, "host: refusing a connection from " + remote + " — " +
                                     std::to_string(maxConcurrentHandshakes) + " handshakes are already running");
        stream->close();
        return;
    }
    // The gate's place is taken before anything is read, so a refused source is answered at once and holds none.
    std::optional<PairingGate::Attempt> attempt;
    try {
        std::weak_ptr<TransportStream> weak = stream;
        attempt.emplace(gate_->beginAttempt(remote, MonotonicClock::now(), [weak] {
            if (auto cut = weak.lock()) cut->close();
        }));
    } catch (const PairingGate::Rejection&) {
        refuseAtOnce(stream, remote, std::current_exception());
        return;
    }
    runHandshake(stream, std::move(*attempt));
}

void HostModel::refuseAtOnce(const std::shared_ptr<TransportStream>& stream, const std::string& source,
                             const std::exception_ptr& rejection) {
    logAboutStranger(source, "host: handshake from " + source + " failed — " + describe(rejection));
    if (!session_) sessionStatus_ = failureText(rejection);
    // Sending blocks, so refusals are written off the main thread, one after the other on a queue of their own: a
    // flood of refused peers costs no thread each. Beyond a backlog they are closed without the answer.
    if (refusalsQueued_->load() >= maxQueuedRefusals) {
        stream->close();
    } else {
        if (!refusals_) refusals_ = std::make_shared<SerialQueue>("refusals");
        *refusalsQueued_ += 1;
        std::weak_ptr<SerialQueue> queue = refusals_;
        refusals_->async([stream, queue, queued = refusalsQueued_] {
            try {
                stream->send(SecureSession::refusal(RejectionReason::rateLimited));
            } catch (const std::exception&) {
                // The peer is gone already; closing is all that is left.
            }
            // Closed once the peer has written its first bytes, or after a moment: a client still writing its first
            // message would find the stream ended and lose the answer. Until then it counts as queued.
            auto closed = std::make_shared<std::atomic<bool>>(false);
            auto closeOnce = [closed, queued](const std::shared_ptr<TransportStream>& open) {
                if (closed->exchange(true)) return;
                open->close();
                *queued -= 1;
            };
            auto later = queue.lock();
            // The handler holds the stream weakly: its last reference must not go on the stream's own thread.
            std::weak_ptr<TransportStream> weak = stream;
            if (!later || !stream->deliverChunks(
                              [weak, closeOnce](std::optional<ByteView>, const std::optional<TransportError>&) {
                                  if (auto open = weak.lock()) closeOnce(open);
                              })) {
                closeOnce(stream);
                return;
            }
            later->asyncAfter(refusalGrace, [stream, closeOnce] { closeOnce(stream); });
        });
    }
    notify();
}

void HostModel::runHandshake(const std::shared_ptr<TransportStream>& stream, PairingGate::Attempt attempt) {
    ++handshakesRunning_;
    std::weak_ptr<HostModel> weak = weak_from_this();
    auto queue = mainQueue_;
    std::string source = stream->remoteDescription();
    auto timeout = handshakeTimeout();
    SecureSessionHost::ConfirmPairing confirmPairing = [weak, queue](const PairingRequest& request) {
        Completion<PairingDecision> decision;
        if (weak.expired()) {
            decision.resume(PairingDecision::timedOut);
            return decision;
        }
        queue->post([weak, request, decision]() mutable {
            if (auto self = weak.lock())
                self->confirm(request, decision);
            else
                decision.resume(PairingDecision::timedOut);
        });
        return decision;
    };
    // The task holds the attempt; it frees its place when the handshake ends, before the main thread hears of it.
    auto place = std::make_shared<std::optional<PairingGate::Attempt>>(std::move(attempt));
    *handshakeTasks_ += 1;
    dependencies_.runDetached([weak, queue, stream, source, timeout, confirmPairing, identity = *identity_,
                               hostName = hostName_, store = pairings_, gate = gate_, place, tasks = handshakeTasks_] {
        std::optional<SecureSession> secure;
        std::exception_ptr error;
        try {
            secure = SecureSessionHost::handshake(std::move(**place), stream, identity, hostName, store, gate,
                                                  confirmPairing, timeout);
        } catch (...) {
            error = std::current_exception(); // reported by handshakeFailed
        }
        *tasks -= 1; // counted by the task itself: a busy main thread must not make finished tasks look running
        // The error moves to the main thread whole: this thread must not drop a reference to it while that one
        // reads it.
        queue->post([weak, stream, source, secure = std::move(secure), error = std::move(error)]() mutable {
            auto self = weak.lock();
            if (!self) {
                stream->close();
                return;
            }
            self->handshakesRunning_ -= 1;
            if (secure && secure->lastSeenUpdateFailure)
                hostLog("host: could not record when " + DeviceIdentity::formatted(secure->peer.fingerprint) +
                        " was last seen (" + *secure->lastSeenUpdateFailure + "); the session goes on");
            if (secure && !secure->peer.isPaired && self->session_ && !self->sessionStopRequested_) {
                // An unknown key proves nothing: it must not end the session of a paired iPad.
                self->logAboutStranger(
                    source, "host: an unpaired iPad " + DeviceIdentity::formatted(secure->peer.fingerprint) +
                                " connected from " + source + " while a session runs; closing its connection");
                stream->close();
            } else if (secure) {
                self->startSession(stream, *secure);
            } else {
                self->handshakeFailed(stream, source, error);
            }
        });
    });
}

void HostModel::logAboutStranger(const std::string& source, const std::string& line) {
    uint64_t now = MonotonicClock::now();
    if (!strangerLog_.log(source, line, now) || strangerLogFlush_) return;
    scheduleStrangerLogFlush(now);
}

void HostModel::scheduleStrangerLogFlush(uint64_t now) {
    auto due = strangerLog_.flush(now);
    if (!due) return;
    std::weak_ptr<HostModel> weak = weak_from_this();
    strangerLogFlush_ = mainQueue_->postAfter(std::chrono::nanoseconds(*due - now), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->strangerLogFlush_.reset();
        self->scheduleStrangerLogFlush(MonotonicClock::now());
    });
}

std::chrono::nanoseconds HostModel::handshakeTimeout() const {
    return seconds(gate_->configuration().windowDuration + 20);
}

void HostModel::confirm(const PairingRequest& request, Completion<PairingDecision> decision) {
    auto& panel = dependencies_.pairingPanel;
    if (!panel || panel->isOpen()) {
        hostLog("host: refusing a second pairing request while a panel is open");
        decision.resume(PairingDecision::busy);
        return;
    }
    notify();
    double remaining = gate_->windowRemaining(MonotonicClock::now());
    std::weak_ptr<HostModel> weak = weak_from_this();
    panel->show(request, remaining, [weak, request, decision](PairingDecision made) mutable {
        if (auto self = weak.lock())
            self->pairingDecided(request, made, decision);
        else
            decision.resume(made);
    });
}

void HostModel::pairingDecided(const PairingRequest& request, PairingDecision decision,
                               Completion<PairingDecision> answer) {
    hostLog(std::string("host: pairing ") + decisionName(decision) + " for " +
            DeviceIdentity::formatted(request.fingerprint));
    if (decision == PairingDecision::accepted) {
        std::weak_ptr<HostModel> weak = weak_from_this();
        mainQueue_->post([weak] {
            auto self = weak.lock();
            if (!self) return;
            uint64_t now = MonotonicClock::now();
            self->pairingOpen_ = self->gate_->isWindowOpen(now);
            self->pairingRemaining_ = self->gate_->windowRemaining(now);
            if (self->listener_) self->listener_->setPairingOpen(self->pairingOpen_);
            self->notify();
        });
    }
    notify();
    answer.resume(decision);
}

std::string HostModel::identityFailureText(const std::exception_ptr& error) {
    const std::string lead = "No device identity — ";
    try {
        std::rethrow_exception(error);
    } catch (const SecretServiceIdentityStore::Error& refusal) {
        switch (refusal.status) {
        case SecretServiceIdentityStore::statusNotAvailable:
            return lead + "no keyring (Secret Service) runs on this desktop: start the desktop's keyring, then restart "
                          "Kestrune Host";
        case SecretServiceIdentityStore::statusInteractionNotAllowed:
        case SecretServiceIdentityStore::statusUserCanceled:
            return lead + "the desktop's keyring is locked: unlock it, then restart Kestrune Host";
        case SecretServiceIdentityStore::statusNoDefaultKeychain:
            return lead + "the desktop's keyring has no default collection: create one in the keyring's settings, "
                          "then restart Kestrune Host";
        default:
            return lead + "the desktop's keyring refused the host's key (status " + std::to_string(refusal.status) +
                   "): check that the keyring runs and is unlocked, then restart Kestrune Host";
        }
    } catch (...) {
        return lead + "the keychain refused: " + describe(error);
    }
}

std::string HostModel::failureText(std::exception_ptr error, const std::filesystem::path& pairingsFile) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const FilePairingStore::Error& failure) {
        const std::filesystem::path file =
            pairingsFile.empty() ? xdgDataHome() / "Kestrune" / "pairings.json" : pairingsFile;
        std::string step;
        switch (failure.kind) {
        case FilePairingStore::Error::Case::folderCreationFailed:
            step = failedStep("the folder", file.parent_path(), "created", failure.code);
            break;
        case FilePairingStore::Error::Case::writeFailed:
            step = failedStep("the file", file, "written", failure.code);
            break;
        case FilePairingStore::Error::Case::setAsideFailed:
            step = failedStep("the unreadable file", file, "moved aside", failure.code);
            break;
        case FilePairingStore::Error::Case::readFailed:
            step = failedStep("the file", file, "read", failure.code);
            break;
        }
        return "Connection refused: the pairings could not be saved — " + step +
               ". Free some disk space or fix the folder, then try again";
    } catch (const PairingGate::Rejection& rejection) {
        if (rejection.kind == PairingGate::Rejection::Case::rateLimited)
            return "Too many failed attempts from that address; ignoring it for a minute";
        return "An iPad tried to pair — choose “Allow a New iPad to Pair” first";
    } catch (const SecureSessionError& failure) {
        if (failure.kind == SecureSessionError::Case::pairingDeclined) return "Pairing declined";
        if (failure.kind == SecureSessionError::Case::handshakeTimedOut)
            return "An iPad started connecting and stopped responding";
        return std::string("Connection refused: ") + failure.what();
    } catch (const std::exception& other) {
        return std::string("Connection refused: ") + other.what();
    } catch (...) {
        return "Connection refused: unknown error";
    }
}

void HostModel::handshakeFailed(const std::shared_ptr<TransportStream>& stream, const std::string& source,
                                const std::exception_ptr& error) {
    logAboutStranger(source, "host: handshake from " + source + " failed — " + describe(error));
    // The running session's line stays: a stranger's failed attempt changes nothing for it.
    if (!session_) {
        auto file = std::dynamic_pointer_cast<FilePairingStore>(pairings_);
        sessionStatus_ = failureText(error, file ? file->url() : std::filesystem::path());
    }
    stream->close();
    notify();
}

// sessions

void HostModel::stopCurrentSession(GoodbyeReason reason) {
    if (!session_) return;
    sessionStopRequested_ = true;
    session_->stop(reason);
}

template <typename Apply>
auto HostModel::whileCurrent(const std::shared_ptr<HostSessionControl>& session, Apply apply) {
    std::weak_ptr<HostModel> weakModel = weak_from_this();
    std::weak_ptr<HostSessionControl> weakSession = session;
    auto queue = mainQueue_;
    return [weakModel, weakSession, queue, apply](auto... arguments) {
        queue->post([weakModel, weakSession, apply, arguments...] {
            auto self = weakModel.lock();
            auto session = weakSession.lock();
            // A replaced session's late reports must not touch the current session's fields.
            if (self && session && session == self->session_) apply(*self, arguments...);
        });
    };
}

void HostModel::startSession(const std::shared_ptr<TransportStream>& stream, const SecureSession& secure) {
    // Two overlapping handshakes can both succeed: never leave a session running beside the new one.
    if (session_ && !sessionStopRequested_) {
        hostLog("host: replacing the existing session");
        stopCurrentSession(GoodbyeReason::userQuit);
    }
    HostSessionSettings settings;
    settings.codec = dependencies_.settings->codec();
    settings.bitsPerSecond = dependencies_.settings->bitsPerSecond();
    settings.framesPerSecond = 60;
    settings.showTestPattern = showTestPattern_;

    displaysBeforeSession_ = displayNames();
    auto connection =
        std::make_shared<SessionConnection>(stream, secure.cipher, Channel::Direction::clientToHost, secure.leftover);
    std::shared_ptr<HostSessionControl> session;
    try {
        session = dependencies_.makeSession(connection, secure.peer, hostName_, hostFingerprint_, settings);
    } catch (const std::exception& error) {
        hostLog(std::string("host: could not create the session — ") + error.what());
    }
    if (!session) {
        connection->close();
        displaysBeforeSession_.clear();
        sessionStatus_ = "Connection refused: the session could not be created";
        notify();
        return;
    }

    session->onStatus = whileCurrent(session, [](HostModel& model, std::string text) {
        model.sessionStatus_ = std::move(text);
        model.notify();
    });
    session->onReport = whileCurrent(session, [](HostModel& model, LatencyReport report) {
        model.lastReport_ = report;
        model.notify();
    });
    session->onStreaming = whileCurrent(session, [](HostModel& model, bool streaming) {
        model.isStreaming_ = streaming;
        model.notify();
    });
    session->onDegraded = whileCurrent(session, [](HostModel& model, const std::string& text) {
        model.degraded_ = true;
        hostLog("host: degraded — " + text);
        model.notify();
    });
    session->onEnded = whileCurrent(session, [](HostModel& model) { model.sessionEnded(); });

    session_ = session;
    sessionStopRequested_ = false;
    hostLog("host: session with " + secure.peer.fingerprint + " over " +
            (secure.pattern == NoisePattern::xx ? "xx" : "ik"));
    session->start();
    notify();
}

void HostModel::sessionEnded() {
    session_.reset();
    sessionStopRequested_ = false;
    isStreaming_ = false;
    degraded_ = false;
    lastReport_.reset();
    coexistenceNotice_.reset();
    displaysBeforeSession_.clear();
    sessionStatus_ = "No iPad connected";
    notify();
}

void HostModel::unpair(const PairingRecord& record) {
    std::string formatted = DeviceIdentity::formatted(record.fingerprint);
    if (pairings_) {
        try {
            pairings_->remove(record.publicKey);
        } catch (const std::exception& error) {
            // The record is still stored: saying it was unpaired would be false.
            hostLog("host: could not unpair " + formatted + " — " + error.what());
            sessionStatus_ = std::string("Could not unpair that iPad: ") + error.what();
            notify();
            return;
        }
    }
    if (session_ && session_->peer().publicKey == record.publicKey) stopCurrentSession(GoodbyeReason::unpaired);
    hostLog("host: unpaired " + formatted);
    notify();
}

void HostModel::disconnect() {
    stopCurrentSession(GoodbyeReason::userQuit);
}

void HostModel::setShowTestPattern(bool show) {
    showTestPattern_ = show;
    notify();
}

} // namespace kestrune
