#pragma once

#include "KestruneKit/Secure/NoiseCipherState.hpp"
#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Support/Crypto.hpp"

#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

// A Noise SymmetricState with SHA256. A plain value owned by one handshake state.
class NoiseSymmetricState {
public:
    // InitializeSymmetric: a name of up to 32 bytes is zero-padded, a longer one hashed.
    explicit NoiseSymmetricState(std::string_view protocolName);

    const SymmetricKey& chainingKey() const { return chainingKey_; }
    const Bytes& handshakeHash() const { return handshakeHash_; }
    NoiseCipherState& cipher() { return cipher_; }
    const NoiseCipherState& cipher() const { return cipher_; }

    void mixHash(ByteView data);
    void mixKey(ByteView inputKeyMaterial);
    // (initiator's sending direction, responder's sending direction); this state is not changed.
    std::pair<NoiseCipherState, NoiseCipherState> split() const;

    // HKDF on HMAC-SHA-256 as Noise defines it: `outputs` (1 or more) outputs of 32 bytes.
    static std::vector<SymmetricKey> hkdf(ByteView chainingKey, ByteView inputKeyMaterial, int outputs);

private:
    SymmetricKey chainingKey_;
    Bytes handshakeHash_;
    NoiseCipherState cipher_;
};

} // namespace kestrune
