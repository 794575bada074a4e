/*
 * Builds the handshake errors that carry a payload, gives each case a fixed text and compares
 * errors. The factories start from the constructor that takes a case, which leaves the payload
 * fields at their defaults, and then fill in the one field that belongs to that case. The equality
 * relies on this pairing, since it reads just the field of the case that both errors share.
 */
#include "KestruneKit/Secure/SecureSessionError.hpp"

namespace kestrune {

SecureSessionError SecureSessionError::handshakeMessageTooLong(int64_t length) {
    SecureSessionError error(Case::handshakeMessageTooLong);
    error.length = length;
    return error;
}

SecureSessionError SecureSessionError::unknownPattern(uint8_t byte) {
    SecureSessionError error(Case::unknownPattern);
    error.byte = byte;
    return error;
}

SecureSessionError SecureSessionError::pairingDeclined(std::string text) {
    SecureSessionError error(Case::pairingDeclined);
    error.text = std::move(text);
    return error;
}

SecureSessionError SecureSessionError::refusedBeforeHandshake(RejectionReason reason) {
    SecureSessionError error(Case::refusedBeforeHandshake);
    error.reason = reason;
    return error;
}

// Returns string literals, so nothing is allocated and the pointer outlives the error. The payload
// is not in the text: a caller that needs the length, byte, text or reason reads the field.
const char* SecureSessionError::what() const noexcept {
    switch (kind) {
    case Case::handshakeMessageTooLong:
        return "SecureSessionError.handshakeMessageTooLong";
    case Case::unknownPattern:
        return "SecureSessionError.unknownPattern";
    case Case::pairingDeclined:
        return "SecureSessionError.pairingDeclined";
    case Case::refusedBeforeHandshake:
        return "SecureSessionError.refusedBeforeHandshake";
    case Case::streamClosed:
        return "SecureSessionError.streamClosed";
    case Case::handshakeTimedOut:
        return "SecureSessionError.handshakeTimedOut";
    case Case::malformedPairingResult:
        return "SecureSessionError.malformedPairingResult";
    case Case::unexpectedPattern:
        return "SecureSessionError.unexpectedPattern";
    case Case::pinnedKeyRejected:
        return "SecureSessionError.pinnedKeyRejected";
    case Case::malformedRefusal:
        return "SecureSessionError.malformedRefusal";
    case Case::resourcesUnavailable:
        return "SecureSessionError.resourcesUnavailable";
    }
    // Reached only if kind holds a value outside the enum.
    return "SecureSessionError";
}

bool operator==(const SecureSessionError& a, const SecureSessionError& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case SecureSessionError::Case::handshakeMessageTooLong:
        return a.length == b.length;
    case SecureSessionError::Case::unknownPattern:
        return a.byte == b.byte;
    case SecureSessionError::Case::pairingDeclined:
        return a.text == b.text;
    case SecureSessionError::Case::refusedBeforeHandshake:
        return a.reason == b.reason;
    // These cases have no payload, so equal kinds are enough. A new case with a payload needs its
    // own branch above, or errors with different payloads would compare equal.
    default:
        return true;
    }
}

} // namespace kestrune
