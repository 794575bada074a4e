#pragma once

#include "KestruneKit/Secure/PairingRecord.hpp"

#include <optional>
#include <vector>

namespace kestrune {

// The peers one device has paired with, found by public key. Shared between threads: implementations lock
// every operation.
class PairingStore {
public:
    virtual ~PairingStore() = default;

    virtual std::optional<PairingRecord> record(ByteView publicKey) = 0;
    // Sorted by firstPaired, oldest first.
    virtual std::vector<PairingRecord> allRecords() = 0;
    // Inserts, or replaces the record with the same key whole.
    virtual void save(const PairingRecord& record) = 0;
    // No error when there is no such record.
    virtual void remove(ByteView publicKey) = 0;
    // Sets lastSeen of that record; nothing when there is none.
    virtual void touch(ByteView publicKey, WallDate at) = 0;

    bool isPaired(ByteView publicKey) { return record(publicKey).has_value(); }
};

} // namespace kestrune
