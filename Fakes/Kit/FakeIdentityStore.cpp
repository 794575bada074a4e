/*
 * Holds one optional private key under lock_: saving replaces it, loading hands out a copy,
 * deleting leaves nothing to load.
 */
#include "Fakes/Kit/FakeIdentityStore.hpp"

namespace kestrune {

std::optional<SecretBytes> FakeIdentityStore::loadPrivateKey() {
    MutexLock guard(lock_);
    return raw_;
}

void FakeIdentityStore::savePrivateKey(ByteView raw) {
    MutexLock guard(lock_);
    raw_ = SecretBytes(raw.begin(), raw.end());
}

void FakeIdentityStore::deletePrivateKey() {
    MutexLock guard(lock_);
    raw_.reset();
}

} // namespace kestrune
