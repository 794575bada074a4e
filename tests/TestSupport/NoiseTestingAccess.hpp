#pragma once

// Test-only access to Noise internals: counters that would take billions of records to reach.
// Production code never sees this definition.

#include "KestruneKit/Secure/NoiseCipherState.hpp"

namespace kestrune {

struct NoiseTestingAccess {
    static void setNonce(NoiseCipherState& state, uint64_t nonce) { state.nonce_ = nonce; }
};

} // namespace kestrune
