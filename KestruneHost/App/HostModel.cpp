/*
 * Ties the host's parts together on the main queue and holds the state its menu shows. create
 * builds the model and wires the callbacks; start watches permissions and the system, then loads
 * identity and pairings on a detached task, and identityLoaded opens the way for the listener.
 * From there a connection goes from the supervisor to the handshake runner and, once
 * authenticated, to startSession, whose session reports back until sessionEnded clears its state.
 * One session is current at a time, and whileCurrent drops the reports of a replaced one.
 * Callbacks hold the model weakly, so work that outlives it finds nothing to change.
 */
#include "KestruneHost/App/HostModel.hpp"

#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneKit/Secure/FilePairingStore.hpp"
#include "KestruneKit/Secure/InMemoryPairingStore.hpp"
#include "KestruneKit/Secure/SecretServiceIdentityStore.hpp"
#include "KestruneKit/Support/ErrorText.hpp"
#include "KestruneKit/Support/QueueAssert.hpp"
#include "KestruneKit/Support/ThreadAnnotations.hpp"
#include "KestruneKit/Transport/SessionConnection.hpp"
#include "KestruneKit/Wire/NullRecordCipher.hpp"
#include "KestrunePlatform/Desktop/ComputerName.hpp"
#include "KestrunePlatform/Desktop/LogindWakeMonitor.hpp"
#include "KestrunePlatform/Desktop/NetlinkPathMonitor.hpp"
#include "KestrunePlatform/Desktop/X11PermissionProbe.hpp"
#include "KestrunePlatform/Desktop/XdgFiles.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrune {

namespace {

// Runs each task at once on a thread of its own, reusing an idle one when there is one; threads idle for a while
// end. Blocking tasks (handshakes wait on the network) never wait for each other, and a flood of short ones does
// not pay for a new thread each.
class ReusingRunner {
public:
    void operator()(std::function<void()> work) const {
        // The queue is changed and the idle threads compared with it under one lock, so the choice
        // between waking a thread and starting one rests on a consistent count.
        MutexLock guard(state_->lock);
        state_->tasks.push_back(std::move(work));
        // A woken thread counts as idle until it has the lock again, so tasks not yet picked up
        // are set against the idle threads. With 1 idle and this task alone queued, 1 > 0 wakes
        // that thread; with 1 idle and 2 queued, 1 > 1 fails and a new thread starts.
        if (state_->idle > static_cast<int64_t>(state_->tasks.size()) - 1) {
            state_->wake.notify_one();
            return;
        }
        // The thread is detached and owns the state together with the runner, so it can finish its
        // task after the runner is gone. If another thread took the task first, it waits as an
        // idle one.
        std::thread([state = state_] { state->serve(); }).detach();
    }

private:
    struct State {
        Mutex lock;
        ConditionVariable wake;
        std::deque<std::function<void()>> tasks KESTRUNE_GUARDED_BY(lock);
        int64_t idle KESTRUNE_GUARDED_BY(lock) = 0;

        void serve() {
            MutexLock guard(lock);
            for (;;) {
                if (tasks.empty()) {
                    idle += 1;
                    // wait_for returns the predicate's value, read under the lock. False therefore
                    // means that 30 s passed and the queue is still empty, and the thread can end
                    // without leaving a task behind.
                    bool woken = wake.wait_for(guard, std::chrono::seconds(30),
                                               [&]() KESTRUNE_REQUIRES(lock) { return !tasks.empty(); });
                    idle -= 1;
                    if (!woken) return;
                }
                auto task = std::move(tasks.front());
                tasks.pop_front();
                // The lock is released while the task runs, so others can queue work meanwhile.
                // Tasks must catch their own exceptions: one that escapes a thread's function ends
                // the process.
                guard.unlock();
                task();
                task = nullptr; // released before the thread looks for more
                guard.lock();
            }
        }
    };
    // Copies of the runner share this state, so the std::function copies handed to the supervisor
    // and the handshakes draw on one set of threads.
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
        // The lock is held while the file is opened, so callers on several threads try one after
        // the other, and those that come after a success get the store already opened.
        MutexLock guard(lock_);
        if (store_) return store_;
        try {
            store_ = open_();
            hostLog("host: opened the pairing store after " + std::to_string(failures_) + " failed attempt(s)");
        } catch (const std::exception&) {
            failures_ += 1;
            // Replaces the error of the previous try, so a refused change is explained by the
            // latest failure.
            failure_ = std::current_exception();
        }
        return store_;
    }
    std::shared_ptr<PairingStore> required() {
        // opened has released the lock by the time it returns, so taking it again below does not
        // deadlock.
        if (auto store = opened()) return store;
        MutexLock guard(lock_);
        // failure_ is set from construction on, which rethrow_exception needs: it must not be
        // given a null pointer.
        std::rethrow_exception(failure_);
    }

    const std::function<std::shared_ptr<PairingStore>()> open_;
    Mutex lock_;
    std::shared_ptr<PairingStore> store_ KESTRUNE_GUARDED_BY(lock_);
    std::exception_ptr failure_ KESTRUNE_GUARDED_BY(lock_);
    // Starts at 1 because the store is made after an open has failed. Two more failures make the
    // log say 3 failed attempts.
    int64_t failures_ KESTRUNE_GUARDED_BY(lock_) = 1;
};

} // namespace

std::filesystem::path HostModel::pairingsPath() {
    std::filesystem::path base = xdgDataHome();
    // Creates the missing parents with the usual mode and throws if it cannot, so mkdir below has
    // one level left to make.
    std::filesystem::create_directories(base);
    std::filesystem::path folder = base / "Kestrune";
    // mkdir sets the mode as it creates the folder, so there is no moment when other users can
    // read it. A folder that exists already is accepted with the mode it has.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::filesystem::filesystem_error("cannot create the pairings folder", folder,
                                                std::error_code(errno, std::generic_category()));
    return folder / "pairings.json";
}

// Fills in what the caller left empty and keeps the rest, so a test can replace single parts. The
// queue, the session factory, the pairing panel, the explainer and the displays get no default
// here. create does not call this, so a caller who wants the defaults must do so first.
HostModel::Dependencies HostModel::standardDependencies(Dependencies given) {
    auto log = [](const std::string& line) { hostLog(line); };
    if (given.computerName.empty()) given.computerName = ComputerName::localizedName();
    if (!given.settings) given.settings = std::make_shared<HostSettings>(HostSettings::standard());
    if (!given.permissionProbe) given.permissionProbe = std::make_shared<X11PermissionProbe>();
    if (!given.wakeMonitor) given.wakeMonitor = std::make_shared<LogindWakeMonitor>(log);
    if (!given.pathMonitor) given.pathMonitor = std::make_shared<NetlinkPathMonitor>(log);
    // This store and the pairing store are given as factories: nothing is opened here, but later
    // on the load task, off the main thread.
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
    // weak_from_this yields nothing until a shared_ptr owns the model, so the callbacks are wired
    // in a second step and not in the constructor.
    auto model = std::shared_ptr<HostModel>(new HostModel(std::move(dependencies)));
    model->wire();
    return model;
}

HostModel::HostModel(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), mainQueue_(dependencies_.mainQueue) {
    showTestPattern_ = dependencies_.settings->showTestPattern();
    hostName_ = dependencies_.computerName.empty() ? "this computer" : dependencies_.computerName;
    permissions_ = std::make_shared<PermissionMonitor>(mainQueue_, dependencies_.permissionProbe);

    supervisor_ = std::make_shared<ListenerSupervisor>(mainQueue_, dependencies_.settings, dependencies_.makeListener,
                                                       dependencies_.runDetached);
    // Read once: a change of the window applies at the next launch.
    auto window = static_cast<double>(dependencies_.settings->pairingWindowSeconds());
    // The window's callback holds the supervisor weakly and passes on whether pairing is open, so
    // the listener can follow it without the two owning each other.
    pairingWindow_ = std::make_shared<PairingWindow>(
        mainQueue_, window, [supervisor = std::weak_ptr<ListenerSupervisor>(supervisor_)](bool open) {
            if (auto listener = supervisor.lock()) listener->setPairingOpen(open);
        });

    if (NullRecordCipher::isEnabled()) {
        std::string status = "Refusing to start: KESTRUNEKIT_INSECURE is set in this environment";
        hostLog("host: " + status);
        supervisor_->refuse(std::move(status));
        // start returns at once when this is set, so no identity is loaded and the listener is not
        // started.
        refusedToStart_ = true;
    } else {
        hostLog("host: launching");
    }
}

HostModel::~HostModel() = default;

void HostModel::wire() {
    // The model owns the supervisor, the window and the runner, and these own the callbacks; a
    // strong reference here would be a cycle that keeps the model alive for good.
    std::weak_ptr<HostModel> weak = weak_from_this();
    auto changed = [weak] {
        if (auto self = weak.lock()) self->notify();
    };
    supervisor_->onChange = changed;
    pairingWindow_->onChange = changed;

    HandshakeRunner::Callbacks callbacks;
    callbacks.changed = changed;
    callbacks.sessionRunning = [weak] {
        auto self = weak.lock();
        // False as soon as a stop has been asked for, so a newcomer need not wait until the old
        // session has wound down.
        return self && self->session_ && !self->sessionStopRequested_;
    };
    callbacks.failed = [weak](std::string text) {
        // The running session's line stays: a stranger's failed attempt changes nothing for it.
        auto self = weak.lock();
        // There is no notify here: the runner calls changed after failed, and that updates the
        // menu.
        if (self && !self->session_) self->sessionStatus_ = std::move(text);
    };
    callbacks.authenticated = [weak](const std::shared_ptr<TransportStream>& stream, const SecureSession& secure) {
        if (auto self = weak.lock())
            self->startSession(stream, secure);
        else
            stream->close();
    };
    callbacks.paired = [weak] {
        if (auto self = weak.lock()) self->pairingWindow_->refresh();
    };
    // The runner uses the window's own gate, so the window the user opens is the one connections
    // are measured against.
    handshakes_ = std::make_shared<HandshakeRunner>(mainQueue_, pairingWindow_->gate(), dependencies_.pairingPanel,
                                                    dependencies_.runDetached, std::move(callbacks));
    supervisor_->onConnection = [weak](const std::shared_ptr<TransportStream>& stream) {
        if (auto self = weak.lock())
            self->handshakes_->accept(stream);
        else
            stream->close();
    };
}

void HostModel::notify() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    if (onChange) onChange();
}

HostState HostModel::state() const {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    HostState result = HostState::idle;
    // The highest state that applies wins. This rests on the order of the HostState enumerators
    // and not on the order of the calls below, so a new state must be placed in the enum by its
    // weight.
    auto raise = [&](bool applies, HostState to) {
        if (applies && to > result) result = to;
    };
    raise(pairingWindow_->isOpen(), HostState::pairing);
    raise(isStreaming_, HostState::streaming);
    raise(degraded_, HostState::degraded);
    raise(supervisor_->failed() || permissions_->granted(HostPermission::screenRecording) == false, HostState::failed);
    return result;
}

// start-up

void HostModel::start() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    // A second call would start the monitors and the load again, so it does nothing.
    if (refusedToStart_ || started_) return;
    started_ = true;
    std::weak_ptr<HostModel> weak = weak_from_this();
    permissions_->onChange = [weak](const PermissionMonitor::State&) {
        if (auto self = weak.lock()) self->notify();
    };
    permissions_->start();
    if (permissions_->granted(HostPermission::screenRecording) == false) {
        hostLog("host: no Screen Recording permission yet, explaining before asking");
        // Start-up goes on without waiting for the explainer; closing it just refreshes the menu.
        if (dependencies_.explainer)
            dependencies_.explainer->present([weak] {
                if (auto self = weak.lock()) self->notify();
            });
    }
    observeSystem();
    // Posted, so the load begins after start has returned to its caller.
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
    KESTRUNE_ASSERT_ON(*mainQueue_);
    std::weak_ptr<HostModel> weak = weak_from_this();
    // Captured beside the weak model, so a monitor's thread can post without locking the model and
    // perhaps dropping its last reference there.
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

// Runs off the main thread and reports failure in its result instead of throwing. Without an
// identity it stops early with the error. A pairing store that fails to open is no such obstacle:
// the result then carries a substitute, so pairings is set whenever identity is.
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
        // The factory goes along so that the store can try again, and the current error so that it
        // has one to give before the first retry.
        result.pairings = std::make_shared<ReopeningPairingStore>(openPairingStore, std::current_exception());
    } catch (...) {
        hostLog("host: could not open the pairing store (" + errorText(std::current_exception()) + "); " +
                "pairings will not persist");
    }
    // Reached with no store after an error of another kind or when the factory returned null.
    // Pairings then last until the host quits.
    if (!result.pairings) result.pairings = std::make_shared<InMemoryPairingStore>();
    return result;
}

void HostModel::identityLoaded(LoadResult result) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    if (!result.identity) {
        // The listener shows the reason and is not started; the host stays up without accepting
        // connections.
        supervisor_->refuse(identityFailureText(result.error));
        // The log keeps the keyring's own code.
        hostLog("host: No device identity — the keychain refused: " + errorText(result.error));
        notify();
        return;
    }
    identity_ = std::move(result.identity);
    pairings_ = std::move(result.pairings);
    hostFingerprint_ = identity_->fingerprint();
    hostLog("host: identity loaded, fingerprint " + DeviceIdentity::formatted(hostFingerprint_));
    // The runner must be ready before the listener starts, or the first connections would be
    // closed for want of an identity.
    handshakes_->ready(*identity_, hostName_, pairings_);
    supervisor_->start(hostName_, identity_->fingerprint());
}

void HostModel::checkListener(const std::string& reason) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    supervisor_->checkListener(reason);
}

void HostModel::pathUpdated(bool satisfied) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    supervisor_->pathUpdated(satisfied);
}

// displays

std::map<uint32_t, std::string> HostModel::displayNames() const {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    std::map<uint32_t, std::string> names;
    if (!dependencies_.displays) return names;
    for (const auto& display : dependencies_.displays->onlineDisplays())
        names.emplace(display.id, display.name.empty() ? "display " + std::to_string(display.id) : display.name);
    return names;
}

void HostModel::screenParametersChanged() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    // The list is filled in startSession and cleared in sessionEnded, so changes outside a session
    // end here.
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
        // Erased so that a display is reported once, however many changes follow. With 1 “A” and 2
        // “B” remembered and 1 still online, B is reported and 1 “A” stays on the list.
        entry = displaysBeforeSession_.erase(entry);
    }
    if (vanished.empty()) return;
    // The map is ordered by id; sorting makes the text go by name.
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
    KESTRUNE_ASSERT_ON(*mainQueue_);
    pairingWindow_->open();
}

void HostModel::closePairingWindow() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    pairingWindow_->close();
}

std::chrono::nanoseconds HostModel::handshakeTimeout() const {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    return handshakes_->handshakeTimeout();
}

std::string HostModel::identityFailureText(const std::exception_ptr& error) {
    const std::string lead = "No device identity — ";
    try {
        // The error must not be null, as rethrowing a null pointer is undefined;
        // loadIdentityAndPairings fills it in when the identity fails to load.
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
        return lead + "the keychain refused: " + errorText(error);
    }
}

// sessions

void HostModel::stopCurrentSession(GoodbyeReason reason) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    if (!session_) return;
    // session_ stays set until the session reports its end. This flag marks the time between, in
    // which the session no longer counts as running.
    sessionStopRequested_ = true;
    session_->stop(reason);
}

// Wraps a session's handler so that it runs on the main thread and for the current session alone.
// The session will own the result, so it is captured weakly to avoid a cycle. The return type is
// deduced, so the definition must come before its use in startSession.
template <typename Apply>
auto HostModel::whileCurrent(const std::shared_ptr<HostSessionControl>& session, Apply apply) {
    std::weak_ptr<HostModel> weakModel = weak_from_this();
    std::weak_ptr<HostSessionControl> weakSession = session;
    auto queue = mainQueue_;
    return [weakModel, weakSession, queue, apply](auto... arguments) {
        // The arguments are copied into the post, because the caller's own may be gone when the
        // main thread gets to it.
        queue->post([weakModel, weakSession, apply, arguments...] {
            auto self = weakModel.lock();
            auto session = weakSession.lock();
            // A replaced session's late reports must not touch the current session's fields.
            if (self && session && session == self->session_) apply(*self, arguments...);
        });
    };
}

void HostModel::startSession(const std::shared_ptr<TransportStream>& stream, const SecureSession& secure) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    // Two overlapping handshakes can both succeed: never leave a session running beside the new one.
    if (session_ && !sessionStopRequested_) {
        hostLog("host: replacing the existing session");
        // The old session is asked to stop but not waited for. Once session_ points to the new
        // one, whileCurrent drops the old one's onEnded, so it cannot clear the new session's
        // state.
        stopCurrentSession(GoodbyeReason::userQuit);
    }
    HostSessionSettings settings;
    // Read for each session, so a changed codec or bit rate applies from the next one. The frame
    // rate is fixed.
    settings.codec = dependencies_.settings->codec();
    settings.bitsPerSecond = dependencies_.settings->bitsPerSecond();
    settings.framesPerSecond = 60;
    settings.showTestPattern = showTestPattern_;

    // Taken before the session is made, so that screenParametersChanged can tell which displays
    // went away after it.
    displaysBeforeSession_ = displayNames();
    auto connection =
        std::make_shared<SessionConnection>(stream, secure.cipher, Channel::Direction::clientToHost, secure.leftover);
    std::shared_ptr<HostSessionControl> session;
    try {
        session = dependencies_.makeSession(connection, secure.peer, hostName_, hostFingerprint_, settings);
    } catch (const std::exception& error) {
        hostLog(std::string("host: could not create the session — ") + error.what());
    }
    // Covers both a factory that threw and one that returned null. The list of displays is emptied
    // again, as no session will follow to do so.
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
        // No report takes this back; it stays until sessionEnded.
        model.degraded_ = true;
        hostLog("host: degraded — " + text);
        model.notify();
    });
    session->onEnded = whileCurrent(session, [](HostModel& model) { model.sessionEnded(); });

    // The handlers are in place and the session is current before start runs; a report that
    // reached the main thread earlier would fail the comparison in whileCurrent and be lost.
    session_ = session;
    sessionStopRequested_ = false;
    hostLog("host: session with " + secure.peer.fingerprint + " over " +
            (secure.pattern == NoisePattern::xx ? "xx" : "ik"));
    session->start();
    notify();
}

void HostModel::sessionEnded() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    // whileCurrent still holds a reference while this runs, so the session is not destroyed in the
    // middle of its own report.
    session_.reset();
    sessionStopRequested_ = false;
    isStreaming_ = false;
    degraded_ = false;
    lastReport_.reset();
    coexistenceNotice_.reset();
    // An empty list also switches off screenParametersChanged, so later display changes raise no
    // notice.
    displaysBeforeSession_.clear();
    sessionStatus_ = "No iPad connected";
    notify();
}

void HostModel::unpair(const PairingRecord& record) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    std::string formatted = DeviceIdentity::formatted(record.fingerprint);
    // Before the load has finished there is no store, and nothing to remove.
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
    // The record is removed first, so a tablet that connects again after the stop is no longer
    // found in the store. The comparison uses the public key, so a session with another tablet
    // goes on.
    if (session_ && session_->peer().publicKey == record.publicKey) stopCurrentSession(GoodbyeReason::unpaired);
    hostLog("host: unpaired " + formatted);
    notify();
}

void HostModel::disconnect() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    stopCurrentSession(GoodbyeReason::userQuit);
}

void HostModel::setShowTestPattern(bool show) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    // startSession copies the flag into the next session's settings; a running session is not
    // told, and the stored settings are not written here.
    showTestPattern_ = show;
    notify();
}

} // namespace kestrune
