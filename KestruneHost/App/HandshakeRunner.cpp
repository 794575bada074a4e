/*
 * Decides what becomes of an incoming connection: closed on the spot, refused with an answer, or
 * taken through a handshake whose result reaches the host through callbacks. Control enters at
 * accept on the main thread; past its checks the work moves to runDetached_, or to the refusals
 * queue when the gate rejects the source, and a handshake's outcome comes back as a post to the
 * main queue. Work off the main thread holds the runner weakly and counts through shared atomics,
 * so the runner may be destroyed while it goes on. Until ready has been called, accept closes what
 * it is given.
 */
#include "KestruneHost/App/HandshakeRunner.hpp"

#include "KestruneKit/Secure/FilePairingStore.hpp"
#include "KestruneKit/Secure/SecureSessionError.hpp"
#include "KestruneKit/Secure/SecureSessionHost.hpp"
#include "KestruneKit/Support/ErrorText.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Support/QueueAssert.hpp"
#include "KestrunePlatform/Desktop/DescribedError.hpp"
#include "KestrunePlatform/Desktop/XdgFiles.hpp"

namespace kestrune {

namespace {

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
    // The switch has no default, so a compiler that checks enum switches can point out a new
    // decision. A value outside the enum is logged as declined.
    return "declined";
}

} // namespace

HandshakeRunner::HandshakeRunner(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<PairingGate> gate,
                                 std::shared_ptr<PairingPanelPresenter> pairingPanel, Runner runDetached,
                                 Callbacks callbacks)
    : mainQueue_(std::move(mainQueue)), gate_(std::move(gate)), pairingPanel_(std::move(pairingPanel)),
      runDetached_(std::move(runDetached)), callbacks_(std::move(callbacks)) {}

HandshakeRunner::~HandshakeRunner() {
    // The timer's callback holds the runner weakly and would do nothing after this; cancelling
    // spares the queue a pointless wake-up.
    if (strangerLogFlush_) mainQueue_->cancel(*strangerLogFlush_);
}

void HandshakeRunner::ready(DeviceIdentity identity, std::string hostName, std::shared_ptr<PairingStore> pairings) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    // Handshakes take copies of these three when they begin, so a later call changes nothing for
    // those already running.
    identity_ = std::move(identity);
    hostName_ = std::move(hostName);
    pairings_ = std::move(pairings);
}

void HandshakeRunner::accept(const std::shared_ptr<TransportStream>& stream) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    std::string remote = stream->remoteDescription();
    logAboutStranger(remote, "host: connection from " + remote);
    // runHandshake dereferences identity_ without a check of its own, so this test has to stay
    // ahead of it.
    if (!identity_ || !pairings_) {
        stream->close();
        return;
    }
    // Checked before the gate is asked, so a connection turned away here uses up no attempt.
    if (pairingPanel_ && pairingPanel_->isOpen()) {
        hostLog("host: refusing a connection while a pairing decision is open");
        stream->close();
        return;
    }
    // Unauthenticated peers must not grow threads and memory without bound. The running session is left alone
    // until the new peer has authenticated.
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
        // The gate gets a way to cut this attempt by closing its stream. The reference is weak, so
        // the gate's callback does not keep a finished connection alive.
        attempt.emplace(gate_->beginAttempt(remote, MonotonicClock::now(), [weak] {
            if (auto cut = weak.lock()) cut->close();
        }));
    } catch (const PairingGate::Rejection&) {
        refuseAtOnce(stream, remote, std::current_exception());
        return;
    }
    runHandshake(stream, std::move(*attempt));
}

void HandshakeRunner::refuseAtOnce(const std::shared_ptr<TransportStream>& stream, const std::string& source,
                                   const std::exception_ptr& rejection) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    logAboutStranger(source, "host: handshake from " + source + " failed — " + errorText(rejection));
    // The host's line and the log entry are made here on the main thread, whether or not the peer
    // can still be sent an answer below.
    callbacks_.failed(failureText(rejection));
    // Sending blocks, so refusals are written off the main thread, one after the other on a queue of their own: a
    // flood of refused peers costs no thread each. Beyond a backlog they are closed without the answer.
    if (refusalsQueued_->load() >= maxQueuedRefusals) {
        stream->close();
    } else {
        // The queue is made at the first refusal, so a host that refuses nobody has none.
        if (!refusals_) refusals_ = std::make_shared<SerialQueue>("refusals");
        *refusalsQueued_ += 1;
        // The task waits in this very queue: a strong reference in it would keep the queue alive
        // through its own backlog.
        std::weak_ptr<SerialQueue> queue = refusals_;
        refusals_->async([stream, queue, queued = refusalsQueued_] {
            try {
                // The peer is told rateLimited whichever kind of rejection the gate threw; the
                // kind shows in the host's own text, through failureText.
                stream->send(SecureSession::refusal(RejectionReason::rateLimited));
            } catch (const std::exception&) {
                // The peer is gone already; closing is all that is left.
            }
            // Closed once the peer has written its first bytes, or after a moment: a client still writing its first
            // message would find the stream ended and lose the answer. Until then it counts as queued.
            auto closed = std::make_shared<std::atomic<bool>>(false);
            // The chunk handler, the timer and the direct call below may all get here, on
            // different threads. The exchange lets the first one through, so the stream is closed
            // and refusalsQueued_ lowered once per refusal; lowering it twice would let the
            // backlog grow past its bound.
            auto closeOnce = [closed, queued](const std::shared_ptr<TransportStream>& open) {
                if (closed->exchange(true)) return;
                open->close();
                *queued -= 1;
            };
            auto later = queue.lock();
            // The handler holds the stream weakly: its last reference must not go on the stream's own thread.
            std::weak_ptr<TransportStream> weak = stream;
            // Without the queue there is no timer, and without a chunk handler no sign of the
            // peer's first bytes, so the stream is closed now.
            if (!later || !stream->deliverChunks(
                              [weak, closeOnce](std::optional<ByteView>, const std::optional<TransportError>&) {
                                  if (auto open = weak.lock()) closeOnce(open);
                              })) {
                closeOnce(stream);
                return;
            }
            // This strong reference keeps the stream open for the grace period. If the peer's
            // bytes came first, closeOnce returns at the exchange and the timer merely drops the
            // reference.
            later->asyncAfter(refusalGrace, [stream, closeOnce] { closeOnce(stream); });
        });
    }
    callbacks_.changed();
}

void HandshakeRunner::runHandshake(const std::shared_ptr<TransportStream>& stream, PairingGate::Attempt attempt) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    // This counter and handshakeTasks_ fall at different moments: the task lowers handshakeTasks_
    // when its work is done, while this one waits for the main thread to take up the result.
    ++handshakesRunning_;
    std::weak_ptr<HandshakeRunner> weak = weak_from_this();
    auto queue = mainQueue_;
    std::string source = stream->remoteDescription();
    auto timeout = handshakeTimeout();
    // Hands the question to the main thread and returns an unresolved Completion that shares its
    // state with the posted copy. Where the runner is gone, before or after the post, the answer
    // is timedOut, so the handshake is not left waiting for a decision nobody will make.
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
    // Everything the handshake needs is captured by value, and the counter by shared pointer, so
    // the task does not touch the runner from its own thread.
    runDetached_([weak, queue, stream, source, timeout, confirmPairing, identity = *identity_, hostName = hostName_,
                  store = pairings_, gate = gate_, place, tasks = handshakeTasks_] {
        std::optional<SecureSession> secure;
        std::exception_ptr error;
        try {
            // A std::function must be copyable, so the attempt travels in a shared optional and is
            // moved out here; the task can therefore run once.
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
            // Lowered before the outcome is handled, so a callback that reads handshakesRunning()
            // no longer counts this handshake.
            self->handshakesRunning_ -= 1;
            if (secure && secure->lastSeenUpdateFailure)
                hostLog("host: could not record when " + DeviceIdentity::formatted(secure->peer.fingerprint) +
                        " was last seen (" + *secure->lastSeenUpdateFailure + "); the session goes on");
            // Asked now and not in accept, because a session may have begun or ended while the
            // handshake ran. A paired peer goes on to authenticated even during a session.
            if (secure && !secure->peer.isPaired && self->callbacks_.sessionRunning()) {
                // An unknown key proves nothing: it must not end the session of a paired iPad.
                self->logAboutStranger(
                    source, "host: an unpaired iPad " + DeviceIdentity::formatted(secure->peer.fingerprint) +
                                " connected from " + source + " while a session runs; closing its connection");
                stream->close();
            } else if (secure) {
                self->callbacks_.authenticated(stream, *secure);
            } else {
                self->handshakeFailed(stream, source, error);
            }
        });
    });
}

void HandshakeRunner::logAboutStranger(const std::string& source, const std::string& line) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    uint64_t now = MonotonicClock::now();
    // A flush is scheduled when log() returns true and no timer is waiting, so at most one timer
    // is pending.
    if (!strangerLog_.log(source, line, now) || strangerLogFlush_) return;
    scheduleStrangerLogFlush(now);
}

void HandshakeRunner::scheduleStrangerLogFlush(uint64_t now) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    // flush returns the time at which it wants to be called again, or nothing, which ends the
    // chain of timers.
    auto due = strangerLog_.flush(now);
    if (!due) return;
    std::weak_ptr<HandshakeRunner> weak = weak_from_this();
    strangerLogFlush_ = mainQueue_->postAfter(std::chrono::nanoseconds(*due - now), [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the next flush: if that one schedules nothing, a leftover id would make
        // logAboutStranger believe a timer is pending and no summary would be scheduled again.
        self->strangerLogFlush_.reset();
        self->scheduleStrangerLogFlush(MonotonicClock::now());
    });
}

std::chrono::nanoseconds HandshakeRunner::handshakeTimeout() const {
    // The user's decision is part of the handshake and may take as long as the window stays open,
    // so the limit must be longer than the window: a window of 120 s gives 140 s.
    return std::chrono::nanoseconds(MonotonicClock::nanoseconds(gate_->configuration().windowDuration + 20));
}

void HandshakeRunner::confirm(const PairingRequest& request, Completion<PairingDecision> decision) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    // accept turns connections away while a panel is open, but two handshakes may have started
    // before it opened; the second one to ask ends here. Without a panel every request is answered
    // busy.
    if (!pairingPanel_ || pairingPanel_->isOpen()) {
        hostLog("host: refusing a second pairing request while a panel is open");
        decision.resume(PairingDecision::busy);
        return;
    }
    callbacks_.changed();
    // The window has been open for some time already, so the panel gets what is left of it and not
    // its full length.
    double remaining = gate_->windowRemaining(MonotonicClock::now());
    std::weak_ptr<HandshakeRunner> weak = weak_from_this();
    pairingPanel_->show(request, remaining, [weak, request, decision](PairingDecision made) mutable {
        // The decision is passed on even if the runner has gone meanwhile, since the handshake
        // still waits for it.
        if (auto self = weak.lock())
            self->pairingDecided(request, made, decision);
        else
            decision.resume(made);
    });
}

void HandshakeRunner::pairingDecided(const PairingRequest& request, PairingDecision decision,
                                     Completion<PairingDecision> answer) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    hostLog(std::string("host: pairing ") + decisionName(decision) + " for " +
            DeviceIdentity::formatted(request.fingerprint));
    if (decision == PairingDecision::accepted) {
        std::weak_ptr<HandshakeRunner> weak = weak_from_this();
        // Posted, so paired runs after the answer below has been resumed and this method has
        // returned.
        mainQueue_->post([weak] {
            if (auto self = weak.lock()) self->callbacks_.paired();
        });
    }
    callbacks_.changed();
    answer.resume(decision);
}

std::string HandshakeRunner::failureText(std::exception_ptr error, const std::filesystem::path& pairingsFile) {
    try {
        // Rethrowing lets the catch clauses pick the text by type. The specific types must stay
        // ahead of std::exception, which would take those that derive from it.
        std::rethrow_exception(std::move(error));
    } catch (const FilePairingStore::Error& failure) {
        // The same place that HostModel::pairingsPath returns, put together here without creating
        // any folder.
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
        // Any other kind of rejection is reported as a pairing attempt outside the window.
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

void HandshakeRunner::handshakeFailed(const std::shared_ptr<TransportStream>& stream, const std::string& source,
                                      const std::exception_ptr& error) {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    logAboutStranger(source, "host: handshake from " + source + " failed — " + errorText(error));
    // A store of another type, such as one kept in memory, gives no path, and failureText then
    // names the standard file.
    auto file = std::dynamic_pointer_cast<FilePairingStore>(pairings_);
    callbacks_.failed(failureText(error, file ? file->url() : std::filesystem::path()));
    stream->close();
    callbacks_.changed();
}

} // namespace kestrune
