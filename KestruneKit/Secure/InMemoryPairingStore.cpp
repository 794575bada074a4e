/*
 * Forwards each store operation to the record map while holding the lock, so calls from several
 * threads take turns. Lookups and listings are returned by value, so a caller can use them after
 * the lock is released.
 */
#include "KestruneKit/Secure/InMemoryPairingStore.hpp"

namespace kestrune {

std::optional<PairingRecord> InMemoryPairingStore::record(ByteView publicKey) {
    MutexLock guard(lock_);
    return records_.find(publicKey);
}

std::vector<PairingRecord> InMemoryPairingStore::allRecords() {
    MutexLock guard(lock_);
    return records_.sorted();
}

void InMemoryPairingStore::save(const PairingRecord& record) {
    MutexLock guard(lock_);
    records_.save(record);
}

void InMemoryPairingStore::remove(ByteView publicKey) {
    MutexLock guard(lock_);
    records_.remove(publicKey);
}

void InMemoryPairingStore::touch(ByteView publicKey, WallDate at) {
    MutexLock guard(lock_);
    records_.touch(publicKey, at);
}

} // namespace kestrune
