/*
 * Defines one exception type that carries a case and, for an unknown pattern, the byte that was
 * received. Callers tell failures apart by the case.
 */
#pragma once

#include <cstdint>
#include <exception>

namespace kestrune {

// The one error of the Noise layer: cipher, symmetric and handshake state and the record cipher.
struct NoiseError : std::exception {
    enum class Case {
        unknownPattern,
        ciphertextTooShort,
        decryptionFailed,
        nonceExhausted,
        noKey,
        handshakeMessageTruncated,
        handshakeAlreadyComplete,
        handshakeNotComplete,
        invalidPublicKey,
        missingRemoteStatic,
    };
    Case kind = Case::decryptionFailed;
    uint8_t patternByte = 0; // unknownPattern

    NoiseError() = default;
    // Not explicit, so a bare Case converts to a NoiseError, for instance in a comparison.
    NoiseError(Case kind) : kind(kind) {}
    static NoiseError unknownPattern(uint8_t byte) {
        NoiseError error(Case::unknownPattern);
        error.patternByte = byte;
        return error;
    }

    const char* what() const noexcept override;
    friend bool operator==(const NoiseError& a, const NoiseError& b) {
        // The byte counts only for unknownPattern: bytes 1 and 2 make two different errors there,
        // but are ignored for the other cases.
        return a.kind == b.kind && (a.kind != Case::unknownPattern || a.patternByte == b.patternByte);
    }
};

} // namespace kestrune
