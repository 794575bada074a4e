/*
 * Encrypts and decrypts with ChaChaPoly under a counter nonce that moves on by one after each
 * success. The append and buffer variants do the work, and encrypt and decrypt wrap them with a
 * fresh buffer. Without a key, bytes are copied and the counter stays at its value.
 */
#include "KestruneKit/Secure/NoiseCipherState.hpp"

#include "KestruneKit/Secure/NoiseError.hpp"

#include <algorithm>
#include <array>

namespace kestrune {

NoiseCipherState::NoiseCipherState(std::optional<SymmetricKey> key) {
    if (key) aead_.emplace(*key);
}

std::optional<SymmetricKey> NoiseCipherState::key() const {
    if (!aead_) return std::nullopt;
    return aead_->key();
}

ChaChaPoly::Nonce NoiseCipherState::makeNonce(uint64_t counter) {
    ChaChaPoly::Nonce nonce{};
    // The lowest byte goes first: counter 0x0102 puts 02 in nonce[4] and 01 in nonce[5], with the
    // rest zero.
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
    return nonce;
}

void NoiseCipherState::encryptAppending(ByteView ad, ByteView plaintext, Bytes& out) {
    encryptAppending(ad, plaintext, {}, out);
}

void NoiseCipherState::encryptAppending(ByteView ad, ByteView first, ByteView second, Bytes& out) {
    if (!aead_) {
        appendBytes(out, first);
        appendBytes(out, second);
        return;
    }
    // The last counter usable for data is UINT64_MAX - 1; the increment after it lands on the
    // reserved value and later calls stop here.
    if (nonce_ == reservedNonce) throw NoiseError(NoiseError::Case::nonceExhausted);
    const size_t oldSize = out.size();
    // Grown once so that seal writes in place. The input views must not point into out, since the
    // resize may move its storage.
    out.resize(oldSize + first.size() + second.size() + tagLength);
    try {
        aead_->seal(makeNonce(nonce_), ad, first, second, out.data() + oldSize);
    } catch (...) {
        out.resize(oldSize);
        throw;
    }
    ++nonce_;
}

size_t NoiseCipherState::decryptInto(ByteView ad, ByteView ciphertext, uint8_t* out) {
    if (!aead_) {
        std::copy(ciphertext.begin(), ciphertext.end(), out);
        return ciphertext.size();
    }
    if (nonce_ == reservedNonce) throw NoiseError(NoiseError::Case::nonceExhausted);
    // Also keeps the subtraction in the return value from wrapping below zero.
    if (ciphertext.size() < tagLength) throw NoiseError(NoiseError::Case::ciphertextTooShort);
    if (!aead_->open(makeNonce(nonce_), ad, ciphertext, out)) throw NoiseError(NoiseError::Case::decryptionFailed);
    // Reached only after the tag has been verified, so a rejected message does not use up the
    // nonce and the genuine one can still be decrypted.
    ++nonce_;
    return ciphertext.size() - tagLength;
}

void NoiseCipherState::decryptAppending(ByteView ad, ByteView ciphertext, Bytes& out) {
    const size_t oldSize = out.size();
    // The max stops the size from wrapping for input shorter than a tag: 20 bytes add 4, while 10
    // bytes add 0 and decryptInto then throws.
    out.resize(oldSize + (aead_ ? std::max(ciphertext.size(), tagLength) - tagLength : ciphertext.size()));
    try {
        decryptInto(ad, ciphertext, out.data() + oldSize);
    } catch (...) {
        out.resize(oldSize);
        throw;
    }
}

Bytes NoiseCipherState::encrypt(ByteView ad, ByteView plaintext) {
    Bytes out;
    encryptAppending(ad, plaintext, out);
    return out;
}

Bytes NoiseCipherState::decrypt(ByteView ad, ByteView ciphertext) {
    Bytes out;
    decryptAppending(ad, ciphertext, out);
    return out;
}

void NoiseCipherState::rekey() {
    if (!aead_) throw NoiseError(NoiseError::Case::noKey);
    const std::array<uint8_t, SymmetricKey::size> zeros{};
    std::array<uint8_t, SymmetricKey::size + tagLength> sealed;
    aead_->seal(makeNonce(reservedNonce), {}, zeros, sealed.data());
    const SymmetricKey next(ByteView(sealed).first(SymmetricKey::size));
    // The buffer holds the new key's bytes, so it is wiped once they are copied out; the 16 tag
    // bytes are not used.
    cleanseMemory(sealed.data(), sealed.size());
    aead_.emplace(next);
}

} // namespace kestrune
