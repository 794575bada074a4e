#pragma once

#include "KestruneKit/Wire/Reasons.hpp"

#include <cstdint>
#include <exception>
#include <string>

namespace kestrune {

// Failures of the handshake drivers, their reader and their messages.
struct SecureSessionError : std::exception {
    enum class Case {
        handshakeMessageTooLong, // length
        unknownPattern,          // byte
        pairingDeclined,         // text
        refusedBeforeHandshake,  // reason
        streamClosed,
        handshakeTimedOut,
        malformedPairingResult,
        unexpectedPattern,
        pinnedKeyRejected,
        malformedRefusal,
        resourcesUnavailable, // the process could not start the handshakes' timer thread
    };
    Case kind = Case::streamClosed;
    int64_t length = 0;
    uint8_t byte = 0;
    std::string text; // the peer's or the host's reason word: never secret
    RejectionReason reason = RejectionReason::internal;

    static SecureSessionError handshakeMessageTooLong(int64_t length);
    static SecureSessionError unknownPattern(uint8_t byte);
    static SecureSessionError pairingDeclined(std::string text);
    static SecureSessionError refusedBeforeHandshake(RejectionReason reason);
    static SecureSessionError streamClosed() { return SecureSessionError(Case::streamClosed); }
    static SecureSessionError handshakeTimedOut() { return SecureSessionError(Case::handshakeTimedOut); }
    static SecureSessionError malformedPairingResult() { return SecureSessionError(Case::malformedPairingResult); }
    static SecureSessionError unexpectedPattern() { return SecureSessionError(Case::unexpectedPattern); }
    static SecureSessionError pinnedKeyRejected() { return SecureSessionError(Case::pinnedKeyRejected); }
    static SecureSessionError malformedRefusal() { return SecureSessionError(Case::malformedRefusal); }
    static SecureSessionError resourcesUnavailable() { return SecureSessionError(Case::resourcesUnavailable); }

    SecureSessionError() = default;
    explicit SecureSessionError(Case kind) : kind(kind) {}

    const char* what() const noexcept override;
    // Compares the case and that case's payload only.
    friend bool operator==(const SecureSessionError& a, const SecureSessionError& b);
};

} // namespace kestrune
