// Arbitrary text as the stored device key item, and arbitrary bytes as a store's raw key. The reader takes only
// canonical Base64 (checked against the kit's other Base64 codec), every 32-byte key survives being stored, and
// loadOrCreate keeps a 32-byte key and replaces anything else.
#include "Fakes/Kit/FakeIdentityStore.hpp"
#include "Finding.hpp"
#include "KestruneKit/Secure/DeviceIdentity.hpp"
#include "KestruneKit/Secure/PairingRecord.hpp"
#include "KestruneKit/Secure/SecretServiceIdentityStore.hpp"

#include <string>

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size); // stops at a NUL, as the item's text would
    if (auto raw = SecretServiceIdentityStore::decodeStoredKey(text.c_str())) {
        if (base64Encode(ByteView(raw->data(), raw->size())) != std::string(text.c_str()))
            finding("accepted text that is not the canonical Base64 of its bytes");
    }

    if (size >= X25519PrivateKey::keyLength) {
        ByteView key(data, X25519PrivateKey::keyLength);
        auto back = SecretServiceIdentityStore::decodeStoredKey(base64Encode(key).c_str());
        if (!back || Bytes(back->begin(), back->end()) != Bytes(key.begin(), key.end()))
            finding("a stored key did not read back");
    }

    FakeIdentityStore store(SecretBytes(data, data + size));
    DeviceIdentity identity = DeviceIdentity::loadOrCreate(store);
    SecretBytes stored = *store.loadPrivateKey();
    if (identity.privateKey().rawRepresentation() != stored) finding("the identity is not the stored key");
    if (size == X25519PrivateKey::keyLength && stored != SecretBytes(data, data + size))
        finding("a 32-byte key was replaced");
    if (identity.fingerprint().size() != 13) finding("fingerprint of the wrong length");
    return 0;
}
