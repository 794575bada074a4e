#pragma once

#include "KestruneKit/Secure/DeviceIdentityStore.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <string>

namespace kestrune {

// Keeps the key in one Secret Service item (through libsecret) found by its service and account attributes;
// the 32 raw bytes are stored as base64 text. There is no fallback to a file.
class SecretServiceIdentityStore final : public DeviceIdentityStore {
public:
    // Keychain-style status codes the store reports.
    static constexpr int32_t statusNotFound = -25300;
    static constexpr int32_t statusDuplicateItem = -25299;
    static constexpr int32_t statusNotAvailable = -25291;          // no Secret Service reachable on the session bus
    static constexpr int32_t statusNoDefaultKeychain = -25307;     // the service has no default collection
    static constexpr int32_t statusInteractionNotAllowed = -25308; // the collection is locked
    static constexpr int32_t statusUserCanceled = -128;            // an unlock prompt was dismissed
    static constexpr int32_t statusInternal = -2070;               // any other refusal of the service

    // A status the operation does not accept. Equal when the status is equal.
    struct Error : std::exception {
        enum class Case { keychain };
        Case kind = Case::keychain;
        int32_t status = 0;

        explicit Error(int32_t status);
        const char* what() const noexcept override { return text_.data(); }
        friend bool operator==(const Error& a, const Error& b) { return a.kind == b.kind && a.status == b.status; }

    private:
        std::array<char, 64> text_{};
    };

    SecretServiceIdentityStore(std::string service, std::string account)
        : service(std::move(service)), account(std::move(account)) {}

    // All throw Error.
    std::optional<SecretBytes> loadPrivateKey() override;
    void savePrivateKey(ByteView raw) override;
    void deletePrivateKey() override;

    // The stored item's text back to raw key bytes: canonical Base64 of at most 4096 characters, else absent.
    static std::optional<SecretBytes> decodeStoredKey(const char* text);

    const std::string service;
    const std::string account;
};

} // namespace kestrune
