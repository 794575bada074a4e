#include "KestruneKit/Secure/InMemoryPairingStore.hpp"

namespace kestrune {

std::optional<PairingRecord> InMemoryPairingStore::record(ByteView publicKey) {
    std::lock_guard<std::mutex> guard(lock_);
    return records_.find(publicKey);
}

std::vector<PairingRecord> InMemoryPairingStore::allRecords() {
    std::lock_guard<std::mutex> guard(lock_);
    return records_.sorted();
}

void InMemoryPairingStore::save(const PairingRecord& record) {
    std::lock_guard<std::mutex> guard(lock_);
    records_.save(record);
}

void InMemoryPairingStore::remove(ByteView publicKey) {
    std::lock_guard<std::mutex> guard(lock_);
    records_.remove(publicKey);
}

void InMemoryPairingStore::touch(ByteView publicKey, WallDate at) {
    std::lock_guard<std::mutex> guard(lock_);
    records_.touch(publicKey, at);
}

} // namespace kestrune
