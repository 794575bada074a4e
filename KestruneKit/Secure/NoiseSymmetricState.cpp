/*
 * Holds the evolving secrets of a handshake: a chaining key fed by key material, a running hash
 * fed by data, and a cipher keyed by the latest mixKey. mixKey and split both derive keys through
 * hkdf, which chains HMAC calls. Each mix builds on the result of the one before, so both peers
 * must mix the same values in the same order to reach equal keys.
 */
#include "KestruneKit/Secure/NoiseSymmetricState.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace kestrune {

namespace {

Bytes initialHash(std::string_view protocolName) {
    const ByteView name(reinterpret_cast<const uint8_t*>(protocolName.data()), protocolName.size());
    // Both handshake pattern names are exactly 32 characters, so they are used unpadded and
    // unhashed; 33 would be hashed.
    if (name.size() > Crypto::digestLength) return Crypto::sha256(name);
    Bytes hash(name.begin(), name.end());
    hash.resize(Crypto::digestLength, 0);
    return hash;
}

// HMAC-SHA256 (RFC 2104) with a key of at most one block, over the kit's SHA-256: a handshake runs two dozen
// of these, and a fresh MAC context for each costs more than its two hashes.
SymmetricKey hmacSha256(ByteView key, ByteView first, ByteView second = {}) {
    constexpr size_t block = 64;
    std::array<uint8_t, block> inner{}, outer{};
    // The copy has no bound of its own and relies on hkdf refusing chaining keys over 64 bytes.
    // Shorter keys keep the zero fill as their padding.
    std::copy(key.begin(), key.end(), inner.begin()); // keys here are 32 bytes
    outer = inner;
    for (size_t i = 0; i < block; ++i) {
        inner[i] ^= 0x36;
        outer[i] ^= 0x5c;
    }
    Bytes innerHash = Crypto::sha256({inner, first, second});
    Bytes mac = Crypto::sha256({outer, innerHash});
    SymmetricKey result(mac);
    // Each pad is the key XORed with a constant, so it reveals the key and is wiped too.
    cleanseMemory(inner.data(), inner.size());
    cleanseMemory(outer.data(), outer.size());
    cleanseMemory(innerHash.data(), innerHash.size());
    cleanseMemory(mac.data(), mac.size());
    return result;
}

} // namespace

NoiseSymmetricState::NoiseSymmetricState(std::string_view protocolName)
    : chainingKey_(initialHash(protocolName)),
      handshakeHash_(chainingKey_.bytes().begin(), chainingKey_.bytes().end()) {}

void NoiseSymmetricState::mixHash(ByteView data) {
    handshakeHash_ = Crypto::sha256({handshakeHash_, data});
}

void NoiseSymmetricState::mixKey(ByteView inputKeyMaterial) {
    auto outputs = hkdf(chainingKey_.bytes(), inputKeyMaterial, 2);
    chainingKey_ = outputs[0];
    cipher_ = NoiseCipherState(outputs[1]);
}

std::pair<NoiseCipherState, NoiseCipherState> NoiseSymmetricState::split() const {
    // With empty input the two keys depend on the chaining key alone.
    auto outputs = hkdf(chainingKey_.bytes(), {}, 2);
    return {NoiseCipherState(outputs[0]), NoiseCipherState(outputs[1])};
}

std::vector<SymmetricKey> NoiseSymmetricState::hkdf(ByteView chainingKey, ByteView inputKeyMaterial, int outputs) {
    // The block counter is one byte.
    if (outputs < 1 || outputs > 255) throw std::invalid_argument("hkdf takes 1 to 255 outputs");
    if (chainingKey.size() > 64) throw std::invalid_argument("hkdf takes a chaining key of at most 64 bytes");
    const SymmetricKey tempKey = hmacSha256(chainingKey, inputKeyMaterial);
    std::vector<SymmetricKey> result;
    result.reserve(size_t(outputs));
    for (int i = 1; i <= outputs; ++i) {
        const uint8_t counter = static_cast<uint8_t>(i);
        // Each output feeds the next: the first is the HMAC of byte 1, the second the HMAC of the
        // first output followed by byte 2.
        const ByteView previous = result.empty() ? ByteView() : result.back().bytes();
        result.push_back(hmacSha256(tempKey.bytes(), previous, ByteView(&counter, 1)));
    }
    return result;
}

} // namespace kestrune
