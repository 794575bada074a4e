#include "KestruneKit/Secure/SecureSessionHost.hpp"

#include "KestruneKit/Secure/HandshakeReader.hpp"
#include "KestruneKit/Secure/SecureSessionError.hpp"
#include "KestruneKit/Secure/ShortAuthenticationString.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"

namespace kestrune {

namespace {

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

class HostHandshake {
public:
    HostHandshake(const std::shared_ptr<TransportStream>& stream, const DeviceIdentity& identity,
                  const std::string& hostName, const std::string& source, const std::shared_ptr<PairingStore>& store,
                  const std::shared_ptr<PairingGate>& gate, const SecureSessionHost::ConfirmPairing& confirmPairing,
                  std::stop_token timedOut)
        : stream_(stream), identity_(identity), hostName_(hostName), source_(source), store_(store), gate_(gate),
          confirmPairing_(confirmPairing), timedOut_(std::move(timedOut)), reader_(stream) {}

    SecureSession run() {
        uint8_t selector = reader_.readByte(); // a stream that ends here counts as nothing
        auto pattern = NoisePattern::fromRawValue(selector);
        if (!pattern) {
            recordFailure();
            throw SecureSessionError::unknownPattern(selector);
        }
        admit(*pattern);

        NoiseHandshakeState state(*pattern, false, identity_.privateKey(), std::nullopt,
                                  NoiseHandshakeState::prologue());
        Bytes payload = HandshakePayload{hostName_}.encoded();
        std::string clientName;
        if (*pattern == NoisePattern::xx) {
            Bytes message1 = counted([&] { return reader_.readFrame(); });
            Bytes message2 = counted([&] {
                state.readMessage(message1); // empty by protocol
                return state.writeMessage(payload);
            });
            counted([&] { stream_->send(SecureSession::frame(message2)); });
            Bytes message3 = counted([&] { return reader_.readFrame(); });
            clientName = nameOf(counted([&] { return state.readMessage(message3); }));
        } else {
            Bytes message1 = counted([&] { return reader_.readFrame(); });
            Bytes message2 = counted([&] {
                clientName = nameOf(state.readMessage(message1));
                return state.writeMessage(payload);
            });
            counted([&] { stream_->send(SecureSession::frame(message2)); });
        }
        if (!state.isComplete() || !state.handshakeHash() || !state.remoteStaticPublicKey()) {
            recordFailure();
            throw SecureSessionError::unexpectedPattern();
        }

        SecureSession session;
        session.cipher = std::make_shared<NoiseRecordCipher>(state, RekeyPolicy(268'435'456, 900));
        session.pattern = *pattern;
        session.handshakeHash = *state.handshakeHash();
        session.shortAuthenticationString = ShortAuthenticationString::digits(session.handshakeHash);
        const Bytes& clientKey = *state.remoteStaticPublicKey();
        session.peer = {clientKey, DeviceIdentity::fingerprint(clientKey), clientName, false};

        if (*pattern == NoisePattern::ik) {
            session.peer.isPaired = store_->isPaired(clientKey);
            if (session.peer.isPaired)
                store_->touch(clientKey, WallDate::now());
            else
                recordFailure(); // still a session: the streaming session refuses it as unpaired
        } else {
            finishPairing(session);
        }
        session.leftover = reader_.buffer();
        return session;
    }

private:
    void recordFailure() { gate_->recordFailure(source_, MonotonicClock::now()); }

    // Runs one step; a failure of it counts against the source.
    template <typename Step> auto counted(Step&& step) -> decltype(step()) {
        try {
            return step();
        } catch (...) {
            recordFailure();
            throw;
        }
    }

    static std::string nameOf(const Bytes& payload) {
        auto decoded = HandshakePayload::decode(payload);
        return decoded ? decoded->name : std::string();
    }

    void admit(NoisePattern pattern) {
        try {
            gate_->admit(pattern, source_, MonotonicClock::now());
        } catch (const PairingGate::Rejection& rejection) {
            auto reason = rejection.kind == PairingGate::Rejection::Case::rateLimited ? RejectionReason::rateLimited
                                                                                      : RejectionReason::pairingClosed;
            try {
                stream_->send(SecureSession::refusal(reason));
            } catch (const std::exception&) {
                // The refusal is a courtesy; the gate's answer stands either way.
            }
            throw;
        }
    }

    void finishPairing(SecureSession& session) {
        PairingRequest request{session.shortAuthenticationString, session.peer.name, session.peer.fingerprint,
                               session.peer.publicKey};
        PairingDecision decision = confirmPairing_(request).wait();
        // A decision that arrives after the time-out closed the stream must not leave a pairing behind whose
        // peer never learns of it.
        bool late = timedOut_.stop_requested();
        bool windowOpen = gate_->isWindowOpen(MonotonicClock::now());

        if (decision == PairingDecision::accepted && late) throw SecureSessionError::handshakeTimedOut();
        if (decision == PairingDecision::accepted && windowOpen) {
            gate_->recordPairing();
            WallDate now = WallDate::now();
            store_->save(PairingRecord(session.peer.publicKey, session.peer.name, now, now));
            Bytes sealed = session.cipher->seal(SecureSession::pairingResult(true, ""));
            stream_->send(SecureSession::frame(sealed));
            session.peer.isPaired = true;
            session.didPair = true;
            return;
        }

        std::string reason = refusalText(decision, windowOpen);
        try {
            Bytes sealed = session.cipher->seal(SecureSession::pairingResult(false, reason));
            stream_->send(SecureSession::frame(sealed));
        } catch (const std::exception&) {
            // The client learns nothing more; the refusal below is the outcome either way.
        }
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
    std::stop_token timedOut_;
    HandshakeReader reader_;
};

} // namespace

SecureSession SecureSessionHost::handshake(const std::shared_ptr<TransportStream>& over, const DeviceIdentity& identity,
                                           const std::string& hostName, const std::string& source,
                                           const std::shared_ptr<PairingStore>& pairingStore,
                                           const std::shared_ptr<PairingGate>& gate,
                                           const ConfirmPairing& confirmPairing, std::chrono::nanoseconds timeout,
                                           const SecureSession::Sleep& sleep) {
    return SecureSession::withTimeout(
        timeout, over,
        [&](std::stop_token timedOut) {
            return HostHandshake(over, identity, hostName, source, pairingStore, gate, confirmPairing,
                                 std::move(timedOut))
                .run();
        },
        sleep);
}

} // namespace kestrune
