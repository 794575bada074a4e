#include "KestruneKit/Secure/SecretServiceIdentityStore.hpp"
#include "KestruneKit/Secure/DeviceIdentity.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

using namespace kestrune;

// With no Secret Service to talk to, every operation is the keychain error and nothing falls back to a file.
TEST(SecretServiceIdentityStore, UnreachableServiceIsAKeychainError) {
    // Before the first libsecret call, which caches its bus connection.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrune-no-bus", 1);
    SecretServiceIdentityStore store("app.kestrune.tests", "device");
    const SecretServiceIdentityStore::Error unavailable(SecretServiceIdentityStore::statusNotAvailable);
    try {
        DeviceIdentity::loadOrCreate(store);
        ADD_FAILURE() << "no error";
    } catch (const SecretServiceIdentityStore::Error& error) {
        EXPECT_EQ(error, unavailable) << error.what();
    }
    EXPECT_THROW(store.savePrivateKey(Bytes(32, 1)), SecretServiceIdentityStore::Error);
    EXPECT_THROW(store.deletePrivateKey(), SecretServiceIdentityStore::Error);
    EXPECT_STREQ(unavailable.what(), "KeychainIdentityStore.Error.keychain(-25291)");
}
