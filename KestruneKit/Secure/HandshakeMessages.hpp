#pragma once

#include "KestruneKit/Support/Bytes.hpp"

#include <optional>
#include <string>

namespace kestrune {

// What the host asks its user to confirm for a first pairing.
struct PairingRequest {
    std::string shortAuthenticationString; // six digits
    std::string clientName;                // peer-chosen text, possibly ""; see printableName()
    std::string fingerprint;               // of publicKey, unformatted
    Bytes publicKey;

    std::string formattedDigits() const;
    std::string formattedFingerprint() const;

    friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};

// The answer of the host's confirmation callback.
enum class PairingDecision { accepted, declined, timedOut, busy };

// The sender's display name inside a Noise payload: {"name":"..."}.
struct HandshakePayload {
    std::string name;

    // Compact JSON; empty when the name cannot be encoded (not valid UTF-8).
    Bytes encoded() const;
    // Absent unless the bytes are a JSON object whose "name" is a string; other keys are ignored.
    static std::optional<HandshakePayload> decode(ByteView bytes);

    friend bool operator==(const HandshakePayload&, const HandshakePayload&) = default;
};

} // namespace kestrune
