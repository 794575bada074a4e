#pragma once

#include "KestruneKit/Secure/DeviceIdentityStore.hpp"

#include <mutex>

namespace kestrune {

// Keeps the key in memory only; every operation takes the lock and none throws.
class FakeIdentityStore final : public DeviceIdentityStore {
public:
    explicit FakeIdentityStore(std::optional<SecretBytes> raw = std::nullopt) : raw_(std::move(raw)) {}

    std::optional<SecretBytes> loadPrivateKey() override;
    void savePrivateKey(ByteView raw) override;
    void deletePrivateKey() override;

private:
    std::mutex lock_;
    std::optional<SecretBytes> raw_;
};

} // namespace kestrune
