#pragma once

#include "KestruneKit/Secure/DeviceIdentity.hpp"
#include "KestruneKit/Secure/PairingStore.hpp"
#include "KestruneKit/Secure/SecureSession.hpp"
#include "KestruneKit/Transport/TransportStream.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrune {

// The client's side of the handshake: the Noise initiator. With a pinned host key it reconnects (IK) and
// accepts only that host; without one it pairs (XX) and waits for the host user's sealed decision.
struct SecureSessionClient {
    // Shows the six-digit code of a first pairing; called once, on the handshake's thread, before waiting.
    using DisplayPairingPrompt = std::function<void(const std::string& code, const Bytes& hostPublicKey)>;

    // Blocks the calling task thread; the time-out runs on `timer` (the process's shared timer when null), so the
    // handshake starts no thread of its own. Never closes the stream, except when the time-out fires. A null store
    // stores and touches nothing. Throws SecureSessionError, NoiseError, TransportError or the store's error.
    static SecureSession handshake(const std::shared_ptr<TransportStream>& over, const DeviceIdentity& identity,
                                   const std::string& deviceName, const std::optional<Bytes>& pinnedHostKey,
                                   const std::string& hostDisplayName,
                                   const std::shared_ptr<PairingStore>& pairingStore,
                                   const DisplayPairingPrompt& displayPairingPrompt, std::chrono::nanoseconds timeout,
                                   std::shared_ptr<HandshakeTimer> timer = {});
};

} // namespace kestrune
