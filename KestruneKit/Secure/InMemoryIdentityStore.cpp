#include "KestruneKit/Secure/InMemoryIdentityStore.hpp"

namespace kestrune {

std::optional<SecretBytes> InMemoryIdentityStore::loadPrivateKey() {
    std::lock_guard<std::mutex> guard(lock_);
    return raw_;
}

void InMemoryIdentityStore::savePrivateKey(ByteView raw) {
    std::lock_guard<std::mutex> guard(lock_);
    raw_ = SecretBytes(raw.begin(), raw.end());
}

void InMemoryIdentityStore::deletePrivateKey() {
    std::lock_guard<std::mutex> guard(lock_);
    raw_.reset();
}

} // namespace kestrune
