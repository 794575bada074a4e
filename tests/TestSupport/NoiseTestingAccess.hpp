#pragma once

// Test-only access to Noise internals: fixed ephemeral keys for reproducible
// handshakes, and counters that would take billions of records to reach.
// Production code never sees this definition.

#include "KestruneKit/Secure/NoiseCipherState.hpp"
#include "KestruneKit/Secure/NoiseHandshakeState.hpp"
#include "KestruneKit/Secure/NoiseRecordCipher.hpp"

#include <vector>

namespace kestrune {

struct NoiseTestingAccess {
    // Each later `e` token takes the first remaining key instead of a random one.
    static void setFixedEphemerals(NoiseHandshakeState& state, const std::vector<Bytes>& rawKeys) {
        state.fixedEphemerals_.clear();
        for (const Bytes& raw : rawKeys)
            state.fixedEphemerals_.emplace_back(raw.begin(), raw.end());
    }
    static size_t fixedEphemeralCount(const NoiseHandshakeState& state) { return state.fixedEphemerals_.size(); }

    static void setNonce(NoiseCipherState& state, uint64_t nonce) { state.nonce_ = nonce; }

    static void setRecordsSinceRekey(NoiseRecordCipher& cipher, uint64_t count) {
        MutexLock guard(cipher.lock_);
        cipher.recordsSinceRekey_ = count;
    }
    static uint64_t recordsSinceRekey(NoiseRecordCipher& cipher) {
        MutexLock guard(cipher.lock_);
        return cipher.recordsSinceRekey_;
    }
    static uint64_t lastRekeyAt(NoiseRecordCipher& cipher) {
        MutexLock guard(cipher.lock_);
        return cipher.lastRekeyAt_;
    }
    static void setReceivingNonce(NoiseRecordCipher& cipher, uint64_t nonce) {
        MutexLock guard(cipher.lock_);
        cipher.receiving_.nonce_ = nonce;
    }
};

} // namespace kestrune
