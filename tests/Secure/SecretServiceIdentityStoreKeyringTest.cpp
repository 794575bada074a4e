// Runs against a real Secret Service: scripts/with-keyring starts one in a private D-Bus session.

#include "KestruneKit/Secure/DeviceIdentity.hpp"
#include "KestruneKit/Secure/SecretServiceIdentityStore.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kestrune;

namespace {

// A fresh account per test, removed again afterwards.
class SecretServiceIdentityStoreKeyringTest : public ::testing::Test {
protected:
    // Process id and test name together keep parallel runs and neighbouring tests from sharing an
    // item. The fixture is built while its test is current, so the name is available here.
    SecretServiceIdentityStore store{"app.kestrune.tests",
                                     "device-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    // Runs after a failed assertion as well. Tests that already deleted their item pass through
    // here too, which works because deleting a missing item is no error.
    void TearDown() override { store.deletePrivateKey(); }
};

} // namespace

TEST_F(SecretServiceIdentityStoreKeyringTest, MissingItemLoadsAsNoneAndDeletesWithoutError) {
    EXPECT_FALSE(store.loadPrivateKey().has_value());
    EXPECT_NO_THROW(store.deletePrivateKey());
}

TEST_F(SecretServiceIdentityStoreKeyringTest, SaveReplacesTheItemAndDeleteRemovesIt) {
    const Bytes first(32, 0xa1), second(32, 0xb2);
    store.savePrivateKey(first);
    EXPECT_EQ(store.loadPrivateKey(), SecretBytes(first.begin(), first.end()));
    store.savePrivateKey(second);
    EXPECT_EQ(store.loadPrivateKey(), SecretBytes(second.begin(), second.end()));

    // Same service, different account: finding nothing shows that the two accounts do not share an
    // item.
    SecretServiceIdentityStore otherAccount(store.service, store.account + "-other");
    EXPECT_FALSE(otherAccount.loadPrivateKey().has_value()) << "the account is part of the query";

    store.deletePrivateKey();
    EXPECT_FALSE(store.loadPrivateKey().has_value());
}

// The first call finds no item and creates a key. The second goes through a separate store object,
// so an equal fingerprint means the key was loaded and not generated again.
TEST_F(SecretServiceIdentityStoreKeyringTest, IdentitySurvivesAsTheSameKeyAcrossLoads) {
    const DeviceIdentity created = DeviceIdentity::loadOrCreate(store);
    SecretServiceIdentityStore sameItem(store.service, store.account);
    EXPECT_EQ(DeviceIdentity::loadOrCreate(sameItem).fingerprint(), created.fingerprint());
}
