#include "KestruneKit/Secure/KeychainIdentityStore.hpp"
#include "KestruneKit/Secure/DeviceIdentity.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

using namespace kestrune;

// With no Secret Service to talk to, every operation is the keychain error and nothing falls back to a file.
TEST(KeychainIdentityStore, UnreachableServiceIsAKeychainError) {
    // Before the first libsecret call, which caches its bus connection.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrune-no-bus", 1);
    KeychainIdentityStore store("app.kestrune.tests", "device");
    const KeychainIdentityStore::Error unavailable(KeychainIdentityStore::statusNotAvailable);
    try {
        DeviceIdentity::loadOrCreate(store);
        ADD_FAILURE() << "no error";
    } catch (const KeychainIdentityStore::Error& error) {
        EXPECT_EQ(error, unavailable) << error.what();
    }
    EXPECT_THROW(store.savePrivateKey(Bytes(32, 1)), KeychainIdentityStore::Error);
    EXPECT_THROW(store.deletePrivateKey(), KeychainIdentityStore::Error);
    EXPECT_STREQ(unavailable.what(), "KeychainIdentityStore.Error.keychain(-25291)");
}
