#pragma once

#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Support/Crypto.hpp"

#include <optional>

namespace kestrune {

// Where a device keeps the raw form of its long-term private key.
class DeviceIdentityStore {
public:
    virtual ~DeviceIdentityStore() = default;

    // The stored key, or none when nothing is stored.
    virtual std::optional<SecretBytes> loadPrivateKey() = 0;
    // Replaces any stored key.
    virtual void savePrivateKey(ByteView raw) = 0;
    // Removing when nothing is stored is no error.
    virtual void deletePrivateKey() = 0;
};

} // namespace kestrune
