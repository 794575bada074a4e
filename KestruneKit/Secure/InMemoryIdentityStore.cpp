/*
 * Holds at most one private key in memory, each access under the lock; a save replaces the key and
 * a load returns a copy.
 */
#include "KestruneKit/Secure/InMemoryIdentityStore.hpp"

namespace kestrune {

std::optional<SecretBytes> InMemoryIdentityStore::loadPrivateKey() {
    MutexLock guard(lock_);
    return raw_;
}

void InMemoryIdentityStore::savePrivateKey(ByteView raw) {
    MutexLock guard(lock_);
    raw_ = SecretBytes(raw.begin(), raw.end());
}

void InMemoryIdentityStore::deletePrivateKey() {
    MutexLock guard(lock_);
    raw_.reset();
}

} // namespace kestrune
