#pragma once

#include "KestruneKit/Secure/NoiseCipherState.hpp"
#include "KestruneKit/Secure/NoiseSymmetricState.hpp"
#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Support/Crypto.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrune {

// The handshake patterns. The raw value is the first byte the initiator sends.
class NoisePattern {
public:
    enum Case : uint8_t { xx = 1, ik = 2 };

    constexpr NoisePattern(Case value) : value_(value) {}

    static constexpr std::optional<NoisePattern> fromRawValue(uint8_t raw) {
        if (raw != xx && raw != ik) return std::nullopt;
        return NoisePattern(static_cast<Case>(raw));
    }
    static constexpr std::array<NoisePattern, 2> allCases() { return {xx, ik}; }

    constexpr uint8_t rawValue() const { return value_; }
    constexpr operator Case() const { return value_; }

    constexpr std::string_view protocolName() const {
        return value_ == xx ? "Noise_XX_25519_ChaChaPoly_SHA256" : "Noise_IK_25519_ChaChaPoly_SHA256";
    }

    friend constexpr bool operator==(NoisePattern a, NoisePattern b) { return a.value_ == b.value_; }
    friend constexpr bool operator==(NoisePattern a, Case b) { return a.value_ == b; }

private:
    Case value_;
};

enum class NoiseToken { e, s, ee, es, se, ss };

// This side's two transport directions after a completed handshake.
struct NoiseTransportStates {
    NoiseCipherState sending;
    NoiseCipherState receiving;
};

// One side of a Noise XX or IK handshake (25519, ChaChaPoly, SHA256). A plain value owned by the driver that
// runs it. After any error the state must be discarded: nothing is rolled back.
class NoiseHandshakeState {
public:
    // Throws NoiseError::missingRemoteStatic for an IK initiator without the responder's static key.
    NoiseHandshakeState(NoisePattern pattern, bool initiator, X25519PrivateKey staticKey,
                        std::optional<Bytes> remoteStaticPublicKey, ByteView prologue);

    // The 11 bytes of "Quorvalen/1".
    static const Bytes& prologue();

    NoisePattern pattern() const { return pattern_; }
    bool initiator() const { return initiator_; }
    int64_t messageIndex() const { return messageIndex_; }
    bool isComplete() const { return transport_.has_value(); }
    bool isMyTurnToWrite() const;

    // Both throw NoiseError (and a bad fixed ephemeral key gives its Crypto::Error).
    Bytes writeMessage(ByteView payload);
    Bytes readMessage(ByteView message);

    // Throws NoiseError::handshakeNotComplete until the last message; may be called again.
    NoiseTransportStates transportStates() const;

    const std::optional<Bytes>& remoteStaticPublicKey() const { return remoteStaticPublicKey_; }
    const std::optional<Bytes>& handshakeHash() const { return handshakeHash_; }

private:
    friend struct NoiseTestingAccess;

    const std::vector<NoiseToken>& currentTokens() const;
    bool isLastMessage() const;
    void finishMessage();
    void performDH(NoiseToken token);
    X25519PrivateKey nextEphemeral();

    NoiseSymmetricState symmetric_;
    NoisePattern pattern_;
    bool initiator_;
    X25519PrivateKey staticKey_;
    std::optional<X25519PrivateKey> ephemeral_;
    std::optional<Bytes> remoteEphemeral_;
    int64_t messageIndex_ = 0;
    std::optional<Bytes> remoteStaticPublicKey_;
    std::optional<Bytes> handshakeHash_;
    std::optional<std::pair<NoiseCipherState, NoiseCipherState>> transport_;
    // Raw private keys used, in order, by the next `e` tokens instead of random ones; filled only by tests.
    std::vector<SecretBytes> fixedEphemerals_;
};

} // namespace kestrune
