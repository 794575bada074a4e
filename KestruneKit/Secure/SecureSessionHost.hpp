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

    // Blocks the calling task thread until the handshake ends, at most about `timeout` (a pending pairing
    // decision keeps it open until answered). Never closes the stream, except when the time-out fires.
    // Throws SecureSessionError, PairingGate::Rejection, NoiseError, TransportError or the store's error.
    static SecureSession handshake(const std::shared_ptr<TransportStream>& over, const DeviceIdentity& identity,
                                   const std::string& hostName, const std::string& source,
                                   const std::shared_ptr<PairingStore>& pairingStore,
                                   const std::shared_ptr<PairingGate>& gate, const ConfirmPairing& confirmPairing,
                                   std::chrono::nanoseconds timeout, const SecureSession::Sleep& sleep = {});
};

} // namespace kestrune
