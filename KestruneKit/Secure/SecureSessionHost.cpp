/*
 * Runs the responder's side of a Noise handshake on one connection and turns it into a
 * SecureSession. Both public entries meet in runHostHandshake, which puts the run under a timed
 * race. HostHandshake then takes a place at the gate, reads the pattern byte, exchanges that
 * pattern's frames and ends with a store lookup (IK) or the user's decision (XX). Failures are
 * counted through the attempt, so run() has to set it before the first step that can record one.
 */
#include "KestruneKit/Secure/SecureSessionHost.hpp"

#include "KestruneKit/Secure/HandshakeReader.hpp"
#include "KestruneKit/Secure/SecureSessionError.hpp"
#include "KestruneKit/Secure/ShortAuthenticationString.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"

#include <algorithm>

namespace kestrune {

namespace {

// Picks the reason word for the client. An acceptance can still become a refusal: accepted with a
// closed window gives "pairing-closed". The empty text is not sent by finishPairing, which has
// returned by then.
const char* refusalText(PairingDecision decision, bool windowOpen) {
    switch (decision) {
    case PairingDecision::accepted:
        return windowOpen ? "" : "pairing-closed";
    case PairingDecision::declined:
        return "pairing-declined";
    case PairingDecision::timedOut:
        return "pairing-timeout";
    case PairingDecision::busy:
        return "busy";
    }
    return "pairing-declined";
}

// Serves a single run: it keeps references to the caller's arguments, and attempt_ points to a
// local of run(), so neither may be used once the blocking handshake has returned.
class HostHandshake {
public:
    HostHandshake(const std::shared_ptr<TransportStream>& stream, const DeviceIdentity& identity,
                  const std::string& hostName, const std::string& source, const std::shared_ptr<PairingStore>& store,
                  const std::shared_ptr<PairingGate>& gate, const SecureSessionHost::ConfirmPairing& confirmPairing,
                  std::chrono::nanoseconds timeout, HandshakeRace& race)
        : stream_(stream), identity_(identity), hostName_(hostName), source_(source), store_(store), gate_(gate),
          confirmPairing_(confirmPairing), timeout_(timeout), race_(race), reader_(stream) {}

    SecureSession run(std::optional<PairingGate::Attempt> begun) {
        // Counted from before the first byte: a connection that sends nothing still holds a place.
        PairingGate::Attempt attempt = begun ? std::move(*begun) : refusedUnless([&] {
            // The gate's callback holds the stream weakly, so it does not keep a finished
            // connection alive; if the stream is already gone, the callback does nothing.
            std::weak_ptr<TransportStream> weak = stream_;
            try {
                return gate_->beginAttempt(source_, MonotonicClock::now(), [weak] {
                    if (auto stream = weak.lock()) stream->close();
                });
            } catch (const PairingGate::Rejection&) {
                // Answered once the client has written its first message, as it does before it reads: a stream
                // ended before then could fail the client's own write and hide the reason from it.
                try {
                    // One byte is enough to show that the client has begun to write. A failed read
                    // is ignored, because the rejection stands and refusedUnless still tries to
                    // send its reason.
                    reader_.readByte();
                } catch (const std::exception&) {
                }
                // The inner handler has ended, so this rethrows the gate's rejection and not a
                // read error.
                throw;
            }
        });
        // From here on recordFailure() may be called. The steps above do not use it, so a refused
        // place is not recorded as a failure here.
        attempt_ = &attempt;
        uint8_t selector;
        try {
            selector = reader_.readByte();
        } catch (...) {
            // A stream that simply ends here counts as nothing; one that stayed silent until the deadline does.
            if (race_.timedOut()) recordFailure();
            throw;
        }
        auto pattern = NoisePattern::fromRawValue(selector);
        if (!pattern) {
            // An unknown selector counts against the source, and the client gets no refusal
            // message for it.
            recordFailure();
            throw SecureSessionError::unknownPattern(selector);
        }
        // This second admission step needs the pattern, which is known only after the selector
        // byte. A rejection is answered to the client but not recorded as a failure here.
        refusedUnless([&] { gate_->admit(*pattern, attempt, MonotonicClock::now()); });

        // In Noise the responder learns the client's static key from the messages: from the third
        // in XX, from the first in IK. That is why remoteStaticPublicKey() is not read until the
        // exchange is over.
        NoiseHandshakeState state(*pattern, false, identity_.privateKey(), std::nullopt,
                                  NoiseHandshakeState::prologue());
        Bytes payload = HandshakePayload{hostName_}.encoded();
        std::string clientName;
        // XX takes three messages. The client's name is read from the third, which is also where
        // its static key arrives.
        if (*pattern == NoisePattern::xx) {
            Bytes message1 = counted([&] { return reader_.readFrame(); });
            // Called once a whole frame is in and before the Noise state looks at it, so a first
            // message that fails to decrypt has passed this point too.
            attempt.firstMessageRead();
            // Reading and answering form one counted step, so a failure in either is recorded
            // once.
            Bytes message2 = counted([&] {
                state.readMessage(message1); // empty by protocol
                return state.writeMessage(payload);
            });
            counted([&] { stream_->send(SecureSession::frame(message2)); });
            Bytes message3 = counted([&] { return reader_.readFrame(); });
            clientName = nameOf(counted([&] { return state.readMessage(message3); }));
        } else {
            // IK takes two messages, because the client already knows the host's key; its own key
            // and its name come in the first.
            Bytes message1 = counted([&] { return reader_.readFrame(); });
            attempt.firstMessageRead();
            Bytes message2 = counted([&] {
                clientName = nameOf(state.readMessage(message1));
                return state.writeMessage(payload);
            });
            counted([&] { stream_->send(SecureSession::frame(message2)); });
        }
        race_.extend(timeout_); // every message of the client is in: from here on only the user may take long
        // The hash and the client's key are dereferenced below without another test, so this check
        // has to come first.
        if (!state.isComplete() || !state.handshakeHash() || !state.remoteStaticPublicKey()) {
            recordFailure();
            throw SecureSessionError::unexpectedPattern();
        }

        SecureSession session;
        session.cipher = std::make_shared<NoiseRecordCipher>(state, RekeyPolicy(268'435'456, 900));
        session.pattern = *pattern;
        session.handshakeHash = *state.handshakeHash();
        // Derived from the handshake hash, which both ends share when they took part in the same
        // exchange. It is set for both patterns; finishPairing puts it in the request to the user.
        session.shortAuthenticationString = ShortAuthenticationString::digits(session.handshakeHash);
        const Bytes& clientKey = *state.remoteStaticPublicKey();
        // The peer starts as unpaired. Only a store lookup (IK) or a saved and sent pairing (XX)
        // changes that.
        session.peer = {clientKey, DeviceIdentity::fingerprint(clientKey), clientName, false};

        if (*pattern == NoisePattern::ik) {
            // The lookup stands outside the try block: if the store fails here the handshake
            // fails, as nothing else tells whether the client is known. Only the later date update
            // may fail without ending the session.
            session.peer.isPaired = store_->isPaired(clientKey);
            if (session.peer.isPaired) {
                try {
                    store_->touch(clientKey, WallDate::now());
                } catch (const std::exception& error) {
                    session.lastSeenUpdateFailure = error.what();
                }
            } else
                recordFailure(); // still a session: the streaming session refuses it as unpaired
        } else {
            finishPairing(session);
        }
        // Bytes still in the reader's buffer have left the stream and cannot be read from it
        // again, so the session must take them over.
        session.leftover = reader_.buffer();
        return session;
    }

private:
    void recordFailure() { attempt_->recordFailure(MonotonicClock::now()); }

    // Runs one step; a failure of it counts against the source.
    template <typename Step> auto counted(Step&& step) -> decltype(step()) {
        try {
            return step();
        } catch (...) {
            // Any exception counts, a transport error as much as a broken message, and it goes on
            // to the caller unchanged.
            recordFailure();
            throw;
        }
    }

    // A payload that does not decode gives an empty name instead of an error, so a bad name alone
    // does not end the handshake.
    static std::string nameOf(const Bytes& payload) {
        auto decoded = HandshakePayload::decode(payload);
        return decoded ? decoded->name : std::string();
    }

    // Runs an admission step; a refusal is sent to the client (a failure of that send is ignored: the gate's
    // answer stands either way) and rethrown.
    template <typename Step> auto refusedUnless(Step&& step) -> decltype(step()) {
        try {
            return step();
        } catch (const PairingGate::Rejection& rejection) {
            // Rate limiting keeps its own reason; every other rejection reaches the client as
            // pairingClosed.
            auto reason = rejection.kind == PairingGate::Rejection::Case::rateLimited ? RejectionReason::rateLimited
                                                                                      : RejectionReason::pairingClosed;
            try {
                stream_->send(SecureSession::refusal(reason));
            } catch (const std::exception&) {
            }
            throw;
        }
    }

    // Blocks until the decision is there, then either saves and reports the pairing or reports the
    // refusal and throws. Returning normally therefore means that the client is paired.
    void finishPairing(SecureSession& session) {
        PairingRequest request{session.shortAuthenticationString, session.peer.name, session.peer.fingerprint,
                               session.peer.publicKey};
        PairingDecision decision = confirmPairing_(request).wait();
        // An acceptance claims the outcome against the time-out in one step: a pairing is either saved and sent,
        // or the time-out has closed the stream and nothing is saved or counted.
        if (decision == PairingDecision::accepted && !race_.claim()) throw SecureSessionError::handshakeTimedOut();
        // Checked after the wait, because the window may have closed while the user was deciding.
        bool windowOpen = gate_->isWindowOpen(MonotonicClock::now());

        if (decision == PairingDecision::accepted && windowOpen) {
            gate_->recordPairing();
            WallDate now = WallDate::now();
            // Saved before the result is sent, so the client is not told of a pairing that the
            // store failed to keep. If the send fails afterwards, the record stays and the error
            // goes to the caller.
            store_->save(PairingRecord(session.peer.publicKey, session.peer.name, now, now));
            Bytes sealed = session.cipher->seal(SecureSession::pairingResult(true, ""));
            stream_->send(SecureSession::frame(sealed));
            session.peer.isPaired = true;
            session.didPair = true;
            return;
        }

        std::string reason = refusalText(decision, windowOpen);
        try {
            // The refusal travels under the new session's cipher as well, in the same form as an
            // acceptance but with false and the reason.
            Bytes sealed = session.cipher->seal(SecureSession::pairingResult(false, reason));
            stream_->send(SecureSession::frame(sealed));
        } catch (const std::exception&) {
            // The client learns nothing more; the refusal below is the outcome either way.
        }
        // A busy answer is not held against the source. A decline, a decision time-out and an
        // acceptance after the window closed are.
        if (decision != PairingDecision::busy) recordFailure();
        throw SecureSessionError::pairingDeclined(reason);
    }

    const std::shared_ptr<TransportStream>& stream_;
    const DeviceIdentity& identity_;
    const std::string& hostName_;
    const std::string& source_;
    const std::shared_ptr<PairingStore>& store_;
    const std::shared_ptr<PairingGate>& gate_;
    const SecureSessionHost::ConfirmPairing& confirmPairing_;
    // The full time-out, not the shorter message deadline; run() passes it to the race once the
    // client's messages are in.
    const std::chrono::nanoseconds timeout_;
    HandshakeRace& race_;
    HandshakeReader reader_;
    PairingGate::Attempt* attempt_ = nullptr; // set first thing in run()
};

} // namespace

namespace {

SecureSession runHostHandshake(std::optional<PairingGate::Attempt> attempt,
                               const std::shared_ptr<TransportStream>& over, const DeviceIdentity& identity,
                               const std::string& hostName, const std::string& source,
                               const std::shared_ptr<PairingStore>& pairingStore,
                               const std::shared_ptr<PairingGate>& gate,
                               const SecureSessionHost::ConfirmPairing& confirmPairing,
                               std::chrono::nanoseconds timeout, std::shared_ptr<HandshakeTimer> timer) {
    // The race starts with the shorter limit: a time-out of 60 seconds leaves the client 10 for
    // its messages, one of 5 seconds leaves it 5.
    return SecureSession::withTimeout(
        std::min(timeout, SecureSessionHost::messageDeadline), over,
        [&](HandshakeRace& race) {
            // The attempt is moved out of the captured variable, so this action can run only once.
            return HostHandshake(over, identity, hostName, source, pairingStore, gate, confirmPairing, timeout, race)
                .run(std::move(attempt));
        },
        std::move(timer));
}

} // namespace

SecureSession SecureSessionHost::handshake(const std::shared_ptr<TransportStream>& over, const DeviceIdentity& identity,
                                           const std::string& hostName, const std::string& source,
                                           const std::shared_ptr<PairingStore>& pairingStore,
                                           const std::shared_ptr<PairingGate>& gate,
                                           const ConfirmPairing& confirmPairing, std::chrono::nanoseconds timeout,
                                           std::shared_ptr<HandshakeTimer> timer) {
    // No attempt is passed, so run() asks the gate for a place under the given source.
    return runHostHandshake(std::nullopt, over, identity, hostName, source, pairingStore, gate, confirmPairing, timeout,
                            std::move(timer));
}

SecureSession SecureSessionHost::handshake(PairingGate::Attempt attempt, const std::shared_ptr<TransportStream>& over,
                                           const DeviceIdentity& identity, const std::string& hostName,
                                           const std::shared_ptr<PairingStore>& pairingStore,
                                           const std::shared_ptr<PairingGate>& gate,
                                           const ConfirmPairing& confirmPairing, std::chrono::nanoseconds timeout,
                                           std::shared_ptr<HandshakeTimer> timer) {
    // Copied before the next statement moves the attempt away. HostHandshake keeps a reference to
    // this string, which lives until the blocking call returns.
    const std::string source = attempt.source();
    return runHostHandshake(std::move(attempt), over, identity, hostName, source, pairingStore, gate, confirmPairing,
                            timeout, std::move(timer));
}

} // namespace kestrune
