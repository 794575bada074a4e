#include "KestruneKit/Secure/NoiseSymmetricState.hpp"

#include <stdexcept>

namespace kestrune {

namespace {

Bytes initialHash(std::string_view protocolName) {
    const ByteView name(reinterpret_cast<const uint8_t*>(protocolName.data()), protocolName.size());
    if (name.size() > Crypto::digestLength) return Crypto::sha256(name);
    Bytes hash(name.begin(), name.end());
    hash.resize(Crypto::digestLength, 0);
    return hash;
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
    auto outputs = hkdf(chainingKey_.bytes(), {}, 2);
    return {NoiseCipherState(outputs[0]), NoiseCipherState(outputs[1])};
}

std::vector<SymmetricKey> NoiseSymmetricState::hkdf(ByteView chainingKey, ByteView inputKeyMaterial, int outputs) {
    // The block counter is one byte.
    if (outputs < 1 || outputs > 255) throw std::invalid_argument("hkdf takes 1 to 255 outputs");
    const SymmetricKey tempKey = Crypto::hmacSha256(chainingKey, {inputKeyMaterial});
    std::vector<SymmetricKey> result;
    result.reserve(size_t(outputs));
    for (int i = 1; i <= outputs; ++i) {
        const uint8_t counter = static_cast<uint8_t>(i);
        const ByteView previous = result.empty() ? ByteView() : result.back().bytes();
        result.push_back(Crypto::hmacSha256(tempKey.bytes(), {previous, ByteView(&counter, 1)}));
    }
    return result;
}

} // namespace kestrune
