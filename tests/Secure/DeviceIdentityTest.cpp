/*
 * Checks how a device's identity is derived from its key and how that key is kept. The public key
 * is hashed with SHA-256 to give the device ID, and the first 8 bytes of that in base32 are the
 * fingerprint. The loadOrCreate tests use a store that counts saves and can refuse to load, which
 * tells a reused key from a newly written one.
 */
#include "KestruneKit/Secure/DeviceIdentity.hpp"
#include "Fakes/Kit/FakeIdentityStore.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kestrune;

namespace {

// Counts saves; its load can be made to throw.
class ScriptedStore : public DeviceIdentityStore {
public:
    // Makes loading throw instead of returning nullopt, so that a failing store differs from an
    // empty one.
    bool failLoad = false;
    int saves = 0;
    // Tests that fill or read this store directly leave the save count unchanged.
    FakeIdentityStore inner;

    std::optional<SecretBytes> loadPrivateKey() override {
        if (failLoad) throw std::runtime_error("store refused");
        return inner.loadPrivateKey();
    }
    void savePrivateKey(ByteView raw) override {
        ++saves;
        inner.savePrivateKey(raw);
    }
    void deletePrivateKey() override { inner.deletePrivateKey(); }
};

} // namespace

TEST(DeviceIdentity, Base32MatchesRfc4648WithoutFill) {
    EXPECT_EQ(DeviceIdentity::base32({}), "");
    EXPECT_EQ(DeviceIdentity::base32(bytesOf("f")), "MY");
    EXPECT_EQ(DeviceIdentity::base32(bytesOf("fo")), "MZXQ");
    // 48 bits make nine groups of five with 3 bits over, so ten characters; the six fill
    // characters of the standard form are left off.
    EXPECT_EQ(DeviceIdentity::base32(bytesOf("foobar")), "MZXW6YTBOI");
}

TEST(DeviceIdentity, FingerprintAndDeviceIDDeriveFromThePublicKey) {
    const DeviceIdentity identity(X25519PrivateKey::generate());
    const std::string fingerprint = identity.fingerprint();
    ASSERT_EQ(fingerprint.size(), 13u);
    EXPECT_EQ(fingerprint.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    // 8 bytes are 64 bits but 13 characters carry 65, so the last character's index in the
    // alphabet is even.
    EXPECT_EQ(alphabet.find(fingerprint.back()) % 2, 0u) << "the 13th character ends in a zero bit";
    EXPECT_EQ(DeviceIdentity::fingerprint(identity.publicKey()), fingerprint);
    EXPECT_EQ(identity.deviceID(), Crypto::sha256(identity.publicKey()));
    EXPECT_EQ(DeviceIdentity::deviceID(identity.publicKey()), identity.deviceID());
    EXPECT_EQ(DeviceIdentity::base32(ByteView(identity.deviceID()).first(8)), fingerprint);
}

TEST(DeviceIdentity, FormattedGroupsByFourAndKeepsNoShortTail) {
    // One or two characters left over join the group before them: 13 characters become 4-4-5,
    // while 7 split as 4-3. The last case shows that characters are counted and not bytes, as its
    // first group is four letters of two bytes each.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"ABCD", "ABCD"},
        {"ABCDE", "ABCDE"},
        {"ABCDEF", "ABCDEF"},
        {"ABCDEFG", "ABCD-EFG"},
        {"ABCDEFGH", "ABCD-EFGH"},
        {"ABCDEFGHI", "ABCD-EFGHI"},
        {"ABCDEFGHIJKLM", "ABCD-EFGH-IJKLM"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "E\xCC\x81"
         "FG",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9-E\xCC\x81"
         "FG"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(DeviceIdentity::formatted(input), expected);
    }
}

TEST(DeviceIdentity, LoadOrCreateStoresOneKeyAndReusesIt) {
    ScriptedStore store;
    const DeviceIdentity first = DeviceIdentity::loadOrCreate(store);
    ASSERT_TRUE(store.inner.loadPrivateKey().has_value());
    EXPECT_EQ(store.inner.loadPrivateKey()->size(), 32u);
    EXPECT_EQ(X25519PrivateKey(*store.inner.loadPrivateKey()).publicKey(), first.publicKey());
    EXPECT_EQ(DeviceIdentity::loadOrCreate(store).fingerprint(), first.fingerprint());
    // Two loadOrCreate calls, one save: the second call took the stored key.
    EXPECT_EQ(store.saves, 1);
}

TEST(DeviceIdentity, LoadOrCreateReplacesAKeyOfTheWrongLength) {
    ScriptedStore store;
    store.inner.savePrivateKey(Bytes(5, 7));
    const DeviceIdentity identity = DeviceIdentity::loadOrCreate(store);
    EXPECT_EQ(store.saves, 1);
    const auto stored = store.inner.loadPrivateKey();
    ASSERT_TRUE(stored && stored->size() == 32u);
    EXPECT_EQ(X25519PrivateKey(*stored).publicKey(), identity.publicKey());
}

TEST(DeviceIdentity, LoadOrCreatePassesOnALoadErrorAndSavesNothing) {
    ScriptedStore store;
    store.failLoad = true;
    EXPECT_THROW(DeviceIdentity::loadOrCreate(store), std::runtime_error);
    // A load error must not pass for a missing key, or a new key would replace the stored one and
    // the device would change its identity.
    EXPECT_EQ(store.saves, 0);
    EXPECT_FALSE(store.inner.loadPrivateKey().has_value());
}

TEST(FakeIdentityStore, SavesReplacesAndDeletes) {
    FakeIdentityStore store(SecretBytes{1, 2});
    EXPECT_EQ(store.loadPrivateKey(), (SecretBytes{1, 2}));
    store.savePrivateKey(Bytes{3});
    EXPECT_EQ(store.loadPrivateKey(), (SecretBytes{3}));
    store.deletePrivateKey();
    // Deleting from an empty store must pass without an error.
    store.deletePrivateKey();
    EXPECT_FALSE(store.loadPrivateKey().has_value());
}
