/*
 * Builds listeners, runs their blocking start through the detached runner and takes the outcome
 * back on the main queue. start(), the restart timer and checkListener() all lead to
 * startListener(), which replaces the current listener. Because reports are posted, one can arrive
 * after its listener was replaced, so the result handlers compare it with listener_ first. A death
 * leads to scheduleRestart(), whose delay grows with flaps_.
 */
#include "KestruneHost/App/ListenerSupervisor.hpp"

#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneKit/Support/ErrorText.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Support/QueueAssert.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune {

ListenerSupervisor::ListenerSupervisor(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<HostSettings> settings,
                                       ListenerFactory makeListener, Runner runDetached)
    : mainQueue_(std::move(mainQueue)), settings_(std::move(settings)), makeListener_(std::move(makeListener)),
      runDetached_(std::move(runDetached)) {}

ListenerSupervisor::~ListenerSupervisor() {
    // The timer and the posted closures hold this object weakly, so a late one does nothing;
    // cancelling just spares the queue a useless wake-up.
    if (restart_) mainQueue_->cancel(*restart_);
    if (listener_) listener_->stop();
}

void ListenerSupervisor::changed() {
    if (onChange) onChange();
}

void ListenerSupervisor::start(std::string hostName, std::string fingerprint) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    advertisement_.emplace(std::move(hostName), std::move(fingerprint), pairingOpen_);
    startListener();
}

void ListenerSupervisor::refuse(std::string status) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    failed_ = true;
    status_ = std::move(status);
}

void ListenerSupervisor::setPairingOpen(bool open) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    pairingOpen_ = open;
    if (listener_) listener_->setPairingOpen(open);
}

void ListenerSupervisor::cancelRestart() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    if (restart_) mainQueue_->cancel(*restart_);
    restart_.reset();
}

void ListenerSupervisor::startListener() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    // Empty until start() has run, so there is no name or fingerprint to advertise yet.
    if (!advertisement_) return;
    cancelRestart();
    // The old listener is stopped before its successor is made, since both normally want the same
    // port.
    if (listener_) listener_->stop();
    readySince_.reset();
    auto port = static_cast<uint16_t>(settings_->port());
    advertisement_->pairingOpen = pairingOpen_;
    auto listener = makeListener_(port, *advertisement_);

    std::weak_ptr<ListenerSupervisor> weak = weak_from_this();
    // The listener keeps this handler, so a strong pointer to itself would form a cycle and it
    // would not be freed.
    std::weak_ptr<HostListener> weakListener = listener;
    auto queue = mainQueue_;
    // Runs wherever the listener reports, so it touches no member and only posts. If the
    // supervisor or its handler is gone by then, the stream is closed so that the peer is not left
    // hanging.
    listener->setOnConnection([weak, queue](const std::shared_ptr<TransportStream>& stream) {
        queue->post([weak, stream] {
            auto self = weak.lock();
            if (self && self->onConnection)
                self->onConnection(stream);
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
    // Set before the start is launched, so that the outcome posted back matches listener_ in
    // listenerStarted().
    listener_ = listener;

    // The closure owns the listener, which therefore outlives its own start() even if it is
    // replaced meanwhile.
    runDetached_([weak, queue, listener, port] {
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

void ListenerSupervisor::listenerStarted(const std::shared_ptr<HostListener>& listener, uint16_t configuredPort,
                                         const std::exception_ptr& error) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    // A newer listener has taken over; this late outcome must not overwrite its status.
    if (listener != listener_) return;
    if (!error) {
        failed_ = false;
        readySince_ = MonotonicClock::now();
        // The listener's own port is preferred, with the configured one as the fallback when it
        // reports none.
        status_ = "Listening on port " + std::to_string(listener->port().value_or(configuredPort));
    } else {
        failed_ = true;
        status_ = "Listener failed: " + errorText(error);
    }
    hostLog("host: " + status_);
    changed();
}

void ListenerSupervisor::listenerDied(const std::shared_ptr<HostListener>& listener, const std::exception_ptr& error) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    if (!listener_ || listener != listener_) return;
    // Monotonic: a wall-clock step must not make a short-lived listener look long-lived (or the reverse).
    uint64_t now = MonotonicClock::now();
    // Zero when the listener was not recorded as ready. The comparison also keeps the unsigned
    // subtraction from wrapping.
    double uptime = readySince_ && now > *readySince_ ? static_cast<double>(now - *readySince_) / 1e9 : 0;
    readySince_.reset();
    // A listener that lasted a minute ends the run of flaps, so the delay chosen below is 1 s
    // again.
    if (uptime >= 60) flaps_ = 0;
    failed_ = true;
    status_ = "Listener stopped: " + errorText(error);
    hostLog("host: listener died after " + std::to_string(static_cast<int64_t>(uptime)) + " s — " + errorText(error));
    scheduleRestart();
    changed();
}

void ListenerSupervisor::scheduleRestart() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    // Flaps 0 to 4 wait 1, 2, 4, 8 and 16 s; from 5 on the wait is 30 s, and the power is no
    // longer computed for a growing count.
    double delay = flaps_ >= 5 ? 30.0 : std::min(30.0, std::pow(2.0, static_cast<double>(flaps_)));
    flaps_ += 1;
    status_ += ". Retrying in " + std::to_string(static_cast<int64_t>(delay)) + " s…";
    cancelRestart();
    std::weak_ptr<ListenerSupervisor> weak = weak_from_this();
    restart_ = mainQueue_->postAfter(std::chrono::nanoseconds(MonotonicClock::nanoseconds(delay)), [weak] {
        auto self = weak.lock();
        if (!self) return;
        // The timer has fired, so its id is dropped before startListener() could try to cancel it.
        self->restart_.reset();
        if (!self->listener_ || !self->listener_->isReady()) {
            hostLog("host: retrying the listener");
            self->startListener();
        }
    });
}

void ListenerSupervisor::checkListener(const std::string& reason) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    if (!advertisement_) return;
    if (listener_ && listener_->isReady()) {
        auto port = listener_->port();
        hostLog("host: " + reason + ", listener still ready on port " + (port ? std::to_string(*port) : "—"));
        return;
    }
    hostLog("host: " + reason + ", listener is down — restarting");
    // A wake or a returning network is a fresh chance, so earlier flaps must not lengthen the next
    // wait. startListener() also cancels a pending retry.
    flaps_ = 0;
    startListener();
}

void ListenerSupervisor::pathUpdated(bool satisfied) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    bool was = pathIsSatisfied_;
    pathIsSatisfied_ = satisfied;
    // Acts only on the change from down to up. The flag starts true, so a first report of a
    // working network triggers no check.
    if (satisfied && !was) checkListener("network came back");
}

} // namespace kestrune
