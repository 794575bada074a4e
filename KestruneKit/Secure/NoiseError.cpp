/*
 * Maps each error case to a string literal, so what() allocates nothing and its pointer outlives
 * the error object. The pattern byte is not part of the text.
 */
#include "KestruneKit/Secure/NoiseError.hpp"

namespace kestrune {

const char* NoiseError::what() const noexcept {
    switch (kind) {
    case Case::unknownPattern:
        return "NoiseError.unknownPattern";
    case Case::ciphertextTooShort:
        return "NoiseError.ciphertextTooShort";
    case Case::decryptionFailed:
        return "NoiseError.decryptionFailed";
    case Case::nonceExhausted:
        return "NoiseError.nonceExhausted";
    case Case::noKey:
        return "NoiseError.noKey";
    case Case::handshakeMessageTruncated:
        return "NoiseError.handshakeMessageTruncated";
    case Case::handshakeAlreadyComplete:
        return "NoiseError.handshakeAlreadyComplete";
    case Case::handshakeNotComplete:
        return "NoiseError.handshakeNotComplete";
    case Case::invalidPublicKey:
        return "NoiseError.invalidPublicKey";
    case Case::missingRemoteStatic:
        return "NoiseError.missingRemoteStatic";
    }
    // Reached only for a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new case lacks its text.
    return "NoiseError";
}

} // namespace kestrune
