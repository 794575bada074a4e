/*
 * Checks the two lower layers of the Noise handshake. A cipher state seals data under a key with a
 * message counter as nonce, so two ends understand each other only while their keys and counters
 * agree; the tests pair a sender and a receiver to follow this. A symmetric state keeps the
 * handshake hash and a chaining key, mixes new key material in through HKDF, and at the end splits
 * into two cipher states.
 */
#include "KestruneKit/Secure/NoiseCipherState.hpp"
#include "KestruneKit/Secure/NoiseError.hpp"
#include "KestruneKit/Secure/NoiseSymmetricState.hpp"
#include "TestSupport/ExpectNoiseError.hpp"
#include "TestSupport/NoiseTestingAccess.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace kestrune;

namespace {

const SymmetricKey keyA(Bytes(32, 0x11));

} // namespace

TEST(NoiseCipherState, WithoutKeyPassesDataThroughAndCannotRekey) {
    NoiseCipherState state;
    EXPECT_FALSE(state.hasKey());
    EXPECT_EQ(state.encrypt(bytesOf("ad"), bytesOf("plain")), bytesOf("plain"));
    EXPECT_EQ(state.decrypt(bytesOf("ad"), bytesOf("x")), bytesOf("x"));
    // Without a key no nonce is spent, so the counter is still 0 after two calls.
    EXPECT_EQ(state.nonce(), 0u);
    expectNoiseError([&] { state.rekey(); }, NoiseError::Case::noKey);
}

TEST(NoiseCipherState, EncryptsUnderTheCounterNonceAndAdvancesOnlyOnSuccess) {
    NoiseCipherState sender(keyA), receiver(keyA);
    // Even an empty plaintext yields the 16-byte tag and uses up nonce 0.
    const Bytes tagOnly = sender.encrypt({}, {});
    EXPECT_EQ(tagOnly.size(), 16u);
    EXPECT_EQ(receiver.decrypt({}, tagOnly), Bytes{});

    const Bytes sealed = sender.encrypt(bytesOf("ad"), bytesOf("hello"));
    EXPECT_EQ(sealed.size(), 5u + 16u);
    Bytes altered = sealed;
    altered[0] ^= 0x80;
    expectNoiseError([&] { receiver.decrypt(bytesOf("ad"), altered); }, NoiseError::Case::decryptionFailed);
    // 15 bytes cannot hold the tag, which has an error of its own, apart from a tag that does not
    // match.
    expectNoiseError([&] { receiver.decrypt(bytesOf("ad"), Bytes(15, 0)); }, NoiseError::Case::ciphertextTooShort);
    EXPECT_EQ(receiver.nonce(), 1u) << "failures leave the nonce";
    // The genuine message still opens after two failures because the nonce stayed at 1. If
    // failures counted, one damaged message would put the receiver out of step for good.
    EXPECT_EQ(receiver.decrypt(bytesOf("ad"), sealed), bytesOf("hello"));
    EXPECT_EQ(sender.nonce(), 2u);
    EXPECT_EQ(receiver.nonce(), 2u);

    Bytes out = bytesOf("head");
    expectNoiseError([&] { receiver.decryptAppending({}, altered, out); }, NoiseError::Case::decryptionFailed);
    // Plaintext that failed its check must not reach the caller, not even as a tail on the buffer.
    EXPECT_EQ(out, bytesOf("head")) << "a failed append leaves the buffer as it was";
}

TEST(NoiseCipherState, ReservedNonceIsRefusedBeforeAnyOtherCheck) {
    NoiseCipherState state(keyA);
    // Counting up to the top of a 64-bit range is not practical, so the nonce is set directly.
    NoiseTestingAccess::setNonce(state, NoiseCipherState::reservedNonce);
    expectNoiseError([&] { state.encrypt({}, bytesOf("x")); }, NoiseError::Case::nonceExhausted);
    // 15 bytes would otherwise give ciphertextTooShort, so this error shows that the nonce is
    // checked first.
    expectNoiseError([&] { state.decrypt({}, Bytes(15, 0)); }, NoiseError::Case::nonceExhausted);
    EXPECT_EQ(state.nonce(), NoiseCipherState::reservedNonce);
}

TEST(NoiseCipherState, NonceLayoutIsFourZeroBytesThenLittleEndianCounter) {
    const auto nonce = NoiseCipherState::makeNonce(1);
    EXPECT_EQ(hexString(nonce), "000000000100000000000000");
    // Eight different bytes show the place of each: 08, the lowest, comes first.
    EXPECT_EQ(hexString(NoiseCipherState::makeNonce(0x0102030405060708ull)), "000000000807060504030201");
}

TEST(NoiseCipherState, RekeyOnBothEndsKeepsThemInStepAndKeepsTheNonce) {
    NoiseCipherState sender(keyA), receiver(keyA);
    receiver.decrypt({}, sender.encrypt({}, bytesOf("one")));
    // Both ends must rekey at the same point between messages; if only one did, the next message
    // would not open.
    sender.rekey();
    receiver.rekey();
    EXPECT_FALSE(*sender.key() == keyA);
    EXPECT_TRUE(*sender.key() == *receiver.key());
    // Pinned to an independently computed value: any deterministic function would pass the checks above.
    const std::string rekeyed = hexString(sender.key()->bytes());
    EXPECT_EQ(rekeyed.substr(0, 8), "b48cafe5");
    EXPECT_EQ(rekeyed.substr(56), "1ace117c");
    // Rekeying replaces the key but not the counter, so the next message goes out under nonce 1.
    EXPECT_EQ(sender.nonce(), 1u);
    EXPECT_EQ(receiver.decrypt({}, sender.encrypt({}, bytesOf("two"))), bytesOf("two"));

    NoiseCipherState stale(keyA);
    // With the nonces made equal, only the old key can be the reason for the failure.
    NoiseTestingAccess::setNonce(stale, receiver.nonce());
    expectNoiseError([&] { receiver.decrypt({}, stale.encrypt({}, bytesOf("x"))); },
                     NoiseError::Case::decryptionFailed);
}

TEST(NoiseSymmetricState, InitialHashPadsShortNamesAndHashesLongOnes) {
    struct Case {
        const char* name;
        std::string protocolName;
        Bytes expected;
    };
    // Exactly 32 bytes, the longest name that is used as it is; one byte more and the name is
    // hashed.
    const std::string xx = "Noise_XX_25519_ChaChaPoly_SHA256";
    Bytes padded = bytesOf("Noise");
    padded.resize(32, 0);
    const std::string longName(33, 'N');
    const Case cases[] = {
        {"32 bytes", xx, bytesOf(xx)},
        {"5 bytes", "Noise", padded},
        {"33 bytes", longName, Crypto::sha256(bytesOf(longName))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NoiseSymmetricState state(c.protocolName);
        EXPECT_EQ(state.handshakeHash(), c.expected);
        EXPECT_EQ(Bytes(state.chainingKey().bytes().begin(), state.chainingKey().bytes().end()), c.expected);
        EXPECT_FALSE(state.cipher().hasKey());
    }
}

TEST(NoiseSymmetricState, HkdfOfTwoOutputsIsRfc5869WithTheChainingKeyAsSalt) {
    const Bytes chainingKey(32, 0x42), material = bytesOf("input key material");
    const auto outputs = NoiseSymmetricState::hkdf(chainingKey, material, 2);
    // Two outputs of 32 bytes are a single 64-byte HKDF result with empty info, cut in half.
    const SecretBytes expected = Crypto::hkdfSha256(material, chainingKey, {}, 64);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(hexString(outputs[0].bytes()) + hexString(outputs[1].bytes()), hexString(expected));
    EXPECT_THROW(NoiseSymmetricState::hkdf(chainingKey, material, 0), std::invalid_argument);
}

TEST(NoiseSymmetricState, MixKeyResetsTheCipherAndSplitLeavesTheStateUnchanged) {
    NoiseSymmetricState state("Noise_XX_25519_ChaChaPoly_SHA256");
    state.mixKey(Bytes(32, 7));
    ASSERT_TRUE(state.cipher().hasKey());
    // Spends nonce 0, so that the 0 found after the next mixKey shows a reset and not a counter
    // that never moved.
    state.cipher().encrypt({}, {});
    const SymmetricKey chainingKey = state.chainingKey();
    const Bytes hash = state.handshakeHash();
    state.mixKey(Bytes(32, 8));
    EXPECT_EQ(state.cipher().nonce(), 0u);
    EXPECT_FALSE(state.chainingKey() == chainingKey);

    // The two keys must differ, as Noise uses one for each direction and both counters start at 0.
    const auto [first, second] = state.split();
    EXPECT_EQ(first.nonce(), 0u);
    EXPECT_EQ(second.nonce(), 0u);
    EXPECT_FALSE(*first.key() == *second.key());
    // Splitting again gives the same key, so the first split did not alter the chaining key.
    const auto again = state.split();
    EXPECT_TRUE(*again.first.key() == *first.key());
    EXPECT_EQ(state.handshakeHash(), hash) << "mixKey does not touch the hash";
}
