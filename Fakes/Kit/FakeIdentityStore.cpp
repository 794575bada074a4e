#include "Fakes/Kit/FakeIdentityStore.hpp"

namespace kestrune {

std::optional<SecretBytes> FakeIdentityStore::loadPrivateKey() {
    std::lock_guard<std::mutex> guard(lock_);
    return raw_;
}

void FakeIdentityStore::savePrivateKey(ByteView raw) {
    std::lock_guard<std::mutex> guard(lock_);
    raw_ = SecretBytes(raw.begin(), raw.end());
}

void FakeIdentityStore::deletePrivateKey() {
    std::lock_guard<std::mutex> guard(lock_);
    raw_.reset();
}

} // namespace kestrune
