#include "KestruneKit/Secure/SecretServiceIdentityStore.hpp"

#include <libsecret/secret.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

namespace kestrune {

namespace {

// The item's kind: a generic password found by service and account.
const SecretSchema* schema() {
    static const SecretSchema genericPassword = [] {
        SecretSchema value{};
        value.name = "app.kestrune.GenericPassword";
        value.flags = SECRET_SCHEMA_NONE;
        value.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        value.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return value;
    }();
    return &genericPassword;
}

int32_t statusOf(const GError* error) {
    if (error->domain == SECRET_ERROR) {
        if (error->code == SECRET_ERROR_IS_LOCKED) return SecretServiceIdentityStore::statusInteractionNotAllowed;
        if (error->code == SECRET_ERROR_NO_SUCH_OBJECT) return SecretServiceIdentityStore::statusNoDefaultKeychain;
        return SecretServiceIdentityStore::statusInternal;
    }
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
        return SecretServiceIdentityStore::statusUserCanceled;
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)
        return SecretServiceIdentityStore::statusNotAvailable;
    return SecretServiceIdentityStore::statusInternal;
}

// Frees the error (its message may name the service, never the secret) and throws its status.
[[noreturn]] void throwFor(GError* error) {
    const int32_t status = statusOf(error);
    g_error_free(error);
    throw SecretServiceIdentityStore::Error(status);
}

// Base64 of `raw`, NUL-terminated, in wiped memory.
SecretBytes base64Text(ByteView raw) {
    SecretBytes text(4 * ((raw.size() + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(text.data(), raw.data(), int(raw.size()));
    text.resize(size_t(length) + 1);
    return text;
}

} // namespace

// Canonical base64 only: anything that does not re-encode to the same text is not a stored key.
std::optional<SecretBytes> SecretServiceIdentityStore::decodeStoredKey(const char* text) {
    const size_t length = std::strlen(text);
    if (length == 0 || length % 4 != 0 || length > 4096) return std::nullopt;
    SecretBytes raw(length / 4 * 3);
    const int decoded = EVP_DecodeBlock(raw.data(), reinterpret_cast<const uint8_t*>(text), int(length));
    if (decoded < 0) return std::nullopt;
    size_t padding = 0;
    if (text[length - 1] == '=') ++padding;
    if (text[length - 2] == '=') ++padding;
    raw.resize(size_t(decoded) - padding);
    const SecretBytes again = base64Text(raw);
    if (again.size() != length + 1 || std::memcmp(again.data(), text, length) != 0) return std::nullopt;
    return raw;
}

SecretServiceIdentityStore::Error::Error(int32_t status) : status(status) {
    std::snprintf(text_.data(), text_.size(), "KeychainIdentityStore.Error.keychain(%d)", int(status));
}

std::optional<SecretBytes> SecretServiceIdentityStore::loadPrivateKey() {
    GError* error = nullptr;
    gchar* text = secret_password_lookup_nonpageable_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                          "account", account.c_str(), nullptr);
    if (error) {
        if (text) secret_password_free(text);
        throwFor(error);
    }
    if (!text) return std::nullopt; // no such item
    std::optional<SecretBytes> raw = decodeStoredKey(text);
    secret_password_free(text); // wipes
    return raw;
}

void SecretServiceIdentityStore::savePrivateKey(ByteView raw) {
    const SecretBytes text = base64Text(raw);
    GError* error = nullptr;
    // An item with the same attributes is replaced, which is the update of an existing item.
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, service.c_str(),
                                                       reinterpret_cast<const gchar*>(text.data()), nullptr, &error,
                                                       "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error) throwFor(error);
    if (!stored) throw Error(statusInternal);
}

void SecretServiceIdentityStore::deletePrivateKey() {
    GError* error = nullptr;
    // FALSE without an error means nothing matched, which is no error here.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) throwFor(error);
}

} // namespace kestrune
