#pragma once

#include "KestruneKit/Secure/DeviceIdentityStore.hpp"
#include "KestruneKit/Support/ThreadAnnotations.hpp"

namespace kestrune {

// Keeps the key in memory only; every operation takes the lock and none throws.
class FakeIdentityStore final : public DeviceIdentityStore {
public:
    explicit FakeIdentityStore(std::optional<SecretBytes> raw = std::nullopt) : raw_(std::move(raw)) {}

    std::optional<SecretBytes> loadPrivateKey() override;
    void savePrivateKey(ByteView raw) override;
    void deletePrivateKey() override;

private:
    Mutex lock_;
    std::optional<SecretBytes> raw_ KESTRUNE_GUARDED_BY(lock_);
};

} // namespace kestrune
