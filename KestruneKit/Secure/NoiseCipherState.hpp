#pragma once

#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Support/Crypto.hpp"

#include <cstdint>
#include <optional>

namespace kestrune {

// A Noise CipherState with ChaChaPoly. Without a key, data passes through unchanged in both directions.
// A plain value with one owner; no lock.
class NoiseCipherState {
public:
    static constexpr size_t tagLength = ChaChaPoly::tagLength;
    // Reserved for rekey; never used to encrypt or decrypt data.
    static constexpr uint64_t reservedNonce = UINT64_MAX;

    NoiseCipherState() = default;
    explicit NoiseCipherState(std::optional<SymmetricKey> key);

    std::optional<SymmetricKey> key() const;
    uint64_t nonce() const { return nonce_; }
    bool hasKey() const { return aead_.has_value(); }

    // Ciphertext then the 16-byte tag. Throws NoiseError::nonceExhausted.
    Bytes encrypt(ByteView ad, ByteView plaintext);
    // Throws NoiseError: nonceExhausted, ciphertextTooShort, decryptionFailed; the nonce then stays.
    Bytes decrypt(ByteView ad, ByteView ciphertext);

    // The same, writing straight after the end of `out`; on error `out` keeps its old size.
    void encryptAppending(ByteView ad, ByteView plaintext, Bytes& out);
    void decryptAppending(ByteView ad, ByteView ciphertext, Bytes& out);
    // Decrypts into `out`, which has room for ciphertext.size() - 16 bytes (nothing is zero-filled first); returns
    // the plaintext length. Throws as decrypt(); `out` then holds no usable bytes.
    size_t decryptInto(ByteView ad, ByteView ciphertext, uint8_t* out);
    // Encrypts `first` followed by `second` as one plaintext, without joining them.
    void encryptAppending(ByteView ad, ByteView first, ByteView second, Bytes& out);

    // The new key is the first 32 bytes of encrypting 32 zero bytes at the reserved nonce; the nonce stays.
    // Throws NoiseError::noKey.
    void rekey();

    // 4 zero bytes, then the counter as 8 little-endian bytes.
    static ChaChaPoly::Nonce makeNonce(uint64_t counter);

private:
    friend struct NoiseTestingAccess;

    std::optional<ChaChaPoly> aead_;
    uint64_t nonce_ = 0;
};

} // namespace kestrune
