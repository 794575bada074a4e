/*
 * Keeps pairing records in an ordered map under the Base64 text of their public key, which each
 * operation on a single record derives through PairingRecord::key. Lookups and listings return
 * copies, so a caller changes a stored record only through the map's own methods.
 */
#include "KestruneKit/Secure/PairingRecordMap.hpp"

#include <algorithm>

namespace kestrune {

std::optional<PairingRecord> PairingRecordMap::find(ByteView publicKey) const {
    auto found = records_.find(PairingRecord::key(publicKey));
    if (found == records_.end()) return std::nullopt;
    return found->second;
}

std::vector<PairingRecord> PairingRecordMap::sorted() const {
    std::vector<PairingRecord> list;
    list.reserve(records_.size());
    for (const auto& entry : records_)
        list.push_back(entry.second);
    // The map yields entries in key order, and a stable sort keeps that order for equal dates.
    std::stable_sort(list.begin(), list.end(),
                     [](const PairingRecord& a, const PairingRecord& b) { return a.firstPaired < b.firstPaired; });
    return list;
}

void PairingRecordMap::save(const PairingRecord& record) {
    records_[PairingRecord::key(record.publicKey)] = record;
}

void PairingRecordMap::insertIfAbsent(PairingRecord record) {
    // Computed in its own statement, before the record and its publicKey are moved away.
    std::string key = PairingRecord::key(record.publicKey);
    records_.emplace(std::move(key), std::move(record));
}

void PairingRecordMap::remove(ByteView publicKey) {
    records_.erase(PairingRecord::key(publicKey));
}

bool PairingRecordMap::touch(ByteView publicKey, WallDate at) {
    auto found = records_.find(PairingRecord::key(publicKey));
    if (found == records_.end()) return false;
    found->second.lastSeen = at;
    return true;
}

} // namespace kestrune
