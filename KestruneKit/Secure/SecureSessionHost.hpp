#pragma once

#include "KestruneKit/Secure/DeviceIdentity.hpp"
#include "KestruneKit/Secure/HandshakeMessages.hpp"
#include "KestruneKit/Secure/PairingGate.hpp"
#include "KestruneKit/Secure/PairingStore.hpp"
#include "KestruneKit/Secure/SecureSession.hpp"
#include "KestruneKit/Support/Completion.hpp"
#include "KestruneKit/Transport/TransportStream.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kestrune {

// The host's side of the handshake: the Noise responder behind the pairing gate.
struct SecureSessionHost {
    // Asks the host's user about a first pairing; called on the handshake's thread, answered from anywhere.
    using ConfirmPairing = std::function<Completion<PairingDecision>(const PairingRequest& request)>;

    // How long the client has for its handshake messages, from the start: a real client sends them at once,
    // and a connection that stays silent must not hold a place for the whole pairing decision.
    static constexpr std::chrono::nanoseconds messageDeadline = std::chrono::seconds(10);

    // Blocks the calling task thread until the handshake ends: the client's messages must arrive within
    // min(messageDeadline, timeout), the whole handshake ends within `timeout` (a pending pairing decision keeps
    // it open until answered). Never closes the stream, except when a time-out fires. The time-outs run on
    // `timer` (the process's shared timer when null); the handshake starts no thread of its own.
    // Throws SecureSessionError, PairingGate::Rejection, NoiseError, TransportError or the store's error; a known
    // peer whose last-seen date cannot be saved still gets its session, with lastSeenUpdateFailure set.
    static SecureSession handshake(const std::shared_ptr<TransportStream>& over, const DeviceIdentity& identity,
                                   const std::string& hostName, const std::string& source,
                                   const std::shared_ptr<PairingStore>& pairingStore,
                                   const std::shared_ptr<PairingGate>& gate, const ConfirmPairing& confirmPairing,
                                   std::chrono::nanoseconds timeout, std::shared_ptr<HandshakeTimer> timer = {});
    // The same for a connection whose place the caller took with the gate's beginAttempt when it accepted it (so
    // that a refused source was answered without a task); the attempt's source is the source.
    static SecureSession handshake(PairingGate::Attempt attempt, const std::shared_ptr<TransportStream>& over,
                                   const DeviceIdentity& identity, const std::string& hostName,
                                   const std::shared_ptr<PairingStore>& pairingStore,
                                   const std::shared_ptr<PairingGate>& gate, const ConfirmPairing& confirmPairing,
                                   std::chrono::nanoseconds timeout, std::shared_ptr<HandshakeTimer> timer = {});
};

} // namespace kestrune
