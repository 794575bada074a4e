/*
 * Drives the client's side of the handshake, from the pattern selector to a finished session. With
 * a pinned host key it runs IK and only refreshes the stored last-seen date; without one it runs
 * XX, shows the short authentication string, waits for the host's decision and saves a new record.
 * The whole exchange runs inside SecureSession::withTimeout, so a closed stream is how a time-out
 * interrupts it. Both the store and the prompt may be null.
 */
#include "KestruneKit/Secure/SecureSessionClient.hpp"

#include "KestruneKit/Secure/HandshakeMessages.hpp"
#include "KestruneKit/Secure/HandshakeReader.hpp"
#include "KestruneKit/Secure/SecureSessionError.hpp"
#include "KestruneKit/Secure/ShortAuthenticationString.hpp"

namespace kestrune {

namespace {

SecureSession runClient(const std::shared_ptr<TransportStream>& stream, const DeviceIdentity& identity,
                        const std::string& deviceName, const std::optional<Bytes>& pinnedHostKey,
                        const std::string& hostDisplayName, const std::shared_ptr<PairingStore>& store,
                        const SecureSessionClient::DisplayPairingPrompt& displayPairingPrompt) {
    NoisePattern pattern = pinnedHostKey ? NoisePattern::ik : NoisePattern::xx;
    HandshakeReader reader(stream);
    NoiseHandshakeState state(pattern, true, identity.privateKey(), pinnedHostKey, NoiseHandshakeState::prologue());
    Bytes payload = HandshakePayload{deviceName}.encoded();

    // IK can carry the device name in message 1, already encrypted to the pinned key. In XX that
    // message has no encryption yet, so its payload stays empty and the name travels in message 3.
    Bytes first{pattern.rawValue()};
    appendBytes(first,
                SecureSession::frame(state.writeMessage(pattern == NoisePattern::ik ? ByteView(payload) : ByteView())));
    stream->send(first); // selector and message 1 in one send

    Bytes answer = reader.readFrame();
    // Must precede readMessage: a refusal is no Noise message, and under IK the failed read would
    // be reported as pinnedKeyRejected.
    std::optional<RejectionReason> refusal = SecureSession::parseRefusal(answer);
    if (refusal) throw SecureSessionError::refusedBeforeHandshake(*refusal);

    if (pattern == NoisePattern::xx) {
        state.readMessage(answer); // the host's name is not used: the caller names the host
        stream->send(SecureSession::frame(state.writeMessage(payload)));
    } else {
        try {
            state.readMessage(answer);
        } catch (const std::exception&) {
            throw SecureSessionError::pinnedKeyRejected(); // only the pinned host can write a readable reply
        }
    }
    if (!state.isComplete() || !state.handshakeHash() || !state.remoteStaticPublicKey())
        throw SecureSessionError::unexpectedPattern();
    const Bytes& hostKey = *state.remoteStaticPublicKey();
    if (pinnedHostKey && *pinnedHostKey != hostKey) throw SecureSessionError::pinnedKeyRejected();

    SecureSession session;
    // Sets the rekey limits to 2^28 records or 900 seconds, whichever RekeyPolicy bound is met
    // first.
    session.cipher = std::make_shared<NoiseRecordCipher>(state, RekeyPolicy(268'435'456, 900));
    session.pattern = pattern;
    session.handshakeHash = *state.handshakeHash();
    session.shortAuthenticationString = ShortAuthenticationString::digits(session.handshakeHash);
    session.peer = {hostKey, DeviceIdentity::fingerprint(hostKey), hostDisplayName, true};

    if (pinnedHostKey) {
        if (store) store->touch(hostKey, WallDate::now());
    } else {
        // Shown before the blocking read below, so the user can compare the digits while the
        // host's user is still deciding.
        if (displayPairingPrompt) displayPairingPrompt(session.shortAuthenticationString, hostKey);
        Bytes sealed = reader.readFrame(); // arrives once the host's user has decided
        auto [accepted, text] = SecureSession::parsePairingResult(session.cipher->open(sealed));
        // Leaves before the save, so a declined pairing adds no record.
        if (!accepted) throw SecureSessionError::pairingDeclined(text);
        if (store) {
            WallDate now = WallDate::now();
            // The stored name falls back to the fingerprint, while session.peer keeps the empty
            // display name.
            std::string name = hostDisplayName.empty() ? session.peer.fingerprint : hostDisplayName;
            store->save(PairingRecord(hostKey, name, now, now));
        }
        session.didPair = true;
    }
    // Taken after the last readFrame, since the reader may have received bytes beyond that frame,
    // and they belong to the secured connection.
    session.leftover = reader.buffer();
    return session;
}

} // namespace

SecureSession SecureSessionClient::handshake(const std::shared_ptr<TransportStream>& over,
                                             const DeviceIdentity& identity, const std::string& deviceName,
                                             const std::optional<Bytes>& pinnedHostKey,
                                             const std::string& hostDisplayName,
                                             const std::shared_ptr<PairingStore>& pairingStore,
                                             const DisplayPairingPrompt& displayPairingPrompt,
                                             std::chrono::nanoseconds timeout, std::shared_ptr<HandshakeTimer> timer) {
    // Capturing by reference works because withTimeout runs the lambda on this thread before it
    // returns. The race is left unused: nothing extends the time-out, so waiting for the host's
    // decision counts against it, and finish() settles the outcome.
    return SecureSession::withTimeout(
        timeout, over,
        [&](HandshakeRace&) {
            return runClient(over, identity, deviceName, pinnedHostKey, hostDisplayName, pairingStore,
                             displayPairingPrompt);
        },
        std::move(timer));
}

} // namespace kestrune
