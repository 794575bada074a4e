#pragma once

#include <cstdint>

namespace kestrune {

// When the sending side should rekey: after this many records or this many seconds since its last rekey.
struct RekeyPolicy {
    uint64_t maxRecords = 0;
    double maxInterval = 0;

    RekeyPolicy(uint64_t maxRecords, double maxInterval) : maxRecords(maxRecords), maxInterval(maxInterval) {}
    friend bool operator==(const RekeyPolicy&, const RekeyPolicy&) = default;
};

} // namespace kestrune
