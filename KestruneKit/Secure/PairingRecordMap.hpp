#pragma once

#include "KestruneKit/Secure/PairingRecord.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// The records of one store under their keys. A plain value: the store locks around every use.
class PairingRecordMap {
public:
    std::optional<PairingRecord> find(ByteView publicKey) const;
    // Sorted by firstPaired, oldest first (equal dates in key order).
    std::vector<PairingRecord> sorted() const;
    void save(const PairingRecord& record);
    // Keeps a record already stored under the key.
    void insertIfAbsent(PairingRecord record);
    void remove(ByteView publicKey);
    // False when there is no such record.
    bool touch(ByteView publicKey, WallDate at);

private:
    std::map<std::string, PairingRecord> records_;
};

} // namespace kestrune
