#pragma once

#include "KestruneKit/Secure/DeviceIdentityStore.hpp"
#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Support/Crypto.hpp"

#include <string>
#include <string_view>

namespace kestrune {

// A device's long-term X25519 key pair and the names derived from its public key.
class DeviceIdentity {
public:
    explicit DeviceIdentity(X25519PrivateKey privateKey) : privateKey_(std::move(privateKey)) {}

    const X25519PrivateKey& privateKey() const { return privateKey_; }
    Bytes publicKey() const { return privateKey_.publicKey(); }
    Bytes deviceID() const { return deviceID(privateKey_.publicKey()); }
    std::string fingerprint() const { return fingerprint(privateKey_.publicKey()); }

    // SHA-256 of the raw public key.
    static Bytes deviceID(ByteView publicKey);
    // Base32 of the first 8 bytes of SHA-256 of the raw public key: 13 characters.
    static std::string fingerprint(ByteView publicKey);
    // Groups of 4 characters joined by "-"; a last group shorter than 3 joins the one before it.
    static std::string formatted(std::string_view fingerprint);
    // RFC 4648 base32 without "=" fill.
    static std::string base32(ByteView bytes);

    // Loads the stored key, or creates and stores a new one when none (or one of the wrong length) is stored.
    // Errors of the store pass through; a failed save returns no identity.
    static DeviceIdentity loadOrCreate(DeviceIdentityStore& store);

private:
    X25519PrivateKey privateKey_;
};

} // namespace kestrune
