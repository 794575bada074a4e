/*
 * Compares the hash, MAC, key derivation, AEAD and X25519 code with published test vectors, and
 * then feeds it input it must refuse. Small helpers build the patterned keys and messages of the
 * vectors. Most results are turned into hex before the comparison, so that a mismatch prints
 * readable text.
 */
#include "KestruneKit/Support/Crypto.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace kestrune;

namespace {

Bytes repeated(uint8_t value, size_t count) {
    return Bytes(count, value);
}

// Each byte is one more than the last: 0xf0 with a count of 10 gives f0 to f9, and 0xb0 with 80
// ends exactly at ff. The cast would wrap anything beyond that back to 00.
Bytes counting(uint8_t first, size_t count) {
    Bytes out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

std::string hexOf(ByteView bytes) {
    return hexString(bytes);
}

} // namespace

TEST(Crypto, Sha256) {
    EXPECT_EQ(hexOf(Crypto::sha256(bytesOf("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Several pieces must hash like their concatenation, and an empty piece adds nothing.
    EXPECT_EQ(Crypto::sha256({bytesOf("a"), bytesOf(""), bytesOf("bc")}), Crypto::sha256(bytesOf("abc")));
}

// RFC 4231, test cases 1 to 7 (case 5 is compared on its 128-bit truncation).
TEST(Crypto, HmacSha256MatchesRfc4231) {
    struct Case {
        const char* name;
        Bytes key;
        Bytes data;
        // May be shorter than the full 64 hex digits; the comparison covers as many digits as are
        // given.
        const char* mac;
    };
    // SHA-256 works in 64-byte blocks. The 131-byte keys of cases 6 and 7 are longer than a block
    // and get hashed first, while the shorter keys are padded.
    const Case cases[] = {
        {"1", repeated(0x0b, 20), bytesOf("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", repeated(0xaa, 20), repeated(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", counting(0x01, 25), repeated(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5", repeated(0x0c, 20), bytesOf("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"6", repeated(0xaa, 131), bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", repeated(0xaa, 131),
         bytesOf("This is a test using a larger than block-size key and a larger than block-size data. The key "
                 "needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = c.mac;
        // Case 5 lists 32 digits, so the result is cut to its first 128 bits; for the other cases
        // the cut takes the whole 64 digits.
        EXPECT_EQ(hexOf(Crypto::hmacSha256(c.key, {c.data}).bytes()).substr(0, expected.size()), expected);
    }
}

// RFC 5869, test cases 1 to 3.
TEST(Crypto, HkdfSha256MatchesRfc5869) {
    struct Case {
        const char* name;
        Bytes ikm, salt, info;
        // Output bytes wanted. 42 takes two SHA-256 blocks and 82 takes three, so the chaining
        // between blocks and the cut of the last one are both covered.
        size_t length;
        const char* okm;
    };
    const Case cases[] = {
        {"1", repeated(0x0b, 22), counting(0x00, 13), counting(0xf0, 10), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"2", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
         "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"3",
         repeated(0x0b, 22),
         {},
         {},
         42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hexOf(Crypto::hkdfSha256(c.ikm, c.salt, c.info, c.length)), c.okm);
    }
    // HKDF numbers its blocks with a single byte, so 255 blocks of 32 bytes, 8160 in all, is the
    // longest output. One byte more must throw.
    EXPECT_THROW(Crypto::hkdfSha256(repeated(1, 32), {}, {}, 255 * 32 + 1), Crypto::Error);
}

// RFC 8439 section 2.8.2.
TEST(Crypto, ChaChaPolyMatchesRfc8439) {
    const SymmetricKey key(counting(0x80, 32));
    const ChaChaPoly::Nonce nonce{0x07, 0x00, 0x00, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
    const Bytes ad = bytesFromHex("50515253c0c1c2c3c4c5c6c7");
    const Bytes plaintext = bytesOf("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                                    "the future, sunscreen would be it.");
    const Bytes expected = bytesFromHex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca967"
                                        "1282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee32809"
                                        "1b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
                                        "1ae10b594f09e26a7e902ecbd0600691");
    ChaChaPoly aead(key);
    // The sealed form is the ciphertext, as long as the plaintext, with the tag behind it. The
    // caller provides the room for both.
    Bytes sealed(plaintext.size() + ChaChaPoly::tagLength);
    aead.seal(nonce, ad, plaintext, sealed.data());
    EXPECT_EQ(hexOf(sealed), hexOf(expected));

    ChaChaPoly copy = aead; // a copy gets its own context and opens what the original sealed
    Bytes opened(plaintext.size());
    ASSERT_TRUE(copy.open(nonce, ad, sealed, opened.data()));
    EXPECT_EQ(opened, plaintext);

    struct Tamper {
        const char* name;
        size_t index;
    };
    // Index 0 lies in the ciphertext and the last index in the tag; a single flipped bit in either
    // must make open fail.
    for (const Tamper t : {Tamper{"ciphertext", 0}, Tamper{"tag", sealed.size() - 1}}) {
        SCOPED_TRACE(t.name);
        Bytes altered = sealed;
        altered[t.index] ^= 1;
        EXPECT_FALSE(aead.open(nonce, ad, altered, opened.data()));
    }
    // The associated data is not part of the sealed bytes, but the tag covers it, so opening with
    // other data must fail.
    EXPECT_FALSE(aead.open(nonce, bytesOf("other"), sealed, opened.data()));
    EXPECT_TRUE(aead.open(nonce, ad, sealed, opened.data())) << "a failed open leaves the context usable";

    // An empty message seals to the tag alone. Opening it has nothing to write, so a null output
    // pointer is fine here.
    Bytes tagOnly(ChaChaPoly::tagLength);
    aead.seal(nonce, {}, {}, tagOnly.data());
    EXPECT_TRUE(aead.open(nonce, {}, tagOnly, nullptr));
}

// RFC 7748 sections 5.2 (iterated) and 6.1 (Diffie-Hellman).
TEST(Crypto, X25519MatchesRfc7748) {
    const X25519PrivateKey alice(bytesFromHex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    const X25519PrivateKey bob(bytesFromHex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
    EXPECT_EQ(hexOf(alice.publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hexOf(bob.publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own private key with the other's public key, and both must reach the
    // same secret.
    EXPECT_EQ(hexOf(alice.sharedSecret(bob.publicKey()).bytes()), shared);
    EXPECT_EQ(hexOf(bob.sharedSecret(alice.publicKey()).bytes()), shared);
    // The key comes back as it was given. X25519 clears the low three bits of the first byte for
    // its arithmetic, turning 77 into 70, and that must not show here.
    EXPECT_EQ(hexOf(alice.rawRepresentation()), "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");

    // k and u both start at the base point 9; each round k, u = X25519(k, u), k.
    Bytes k(32, 0), u(32, 0);
    k[0] = u[0] = 9;
    for (int round = 1; round <= 1000; ++round) {
        const SymmetricKey result = X25519PrivateKey(k).sharedSecret(u);
        const Bytes next(result.bytes().begin(), result.bytes().end());
        // u takes the old k before k is overwritten; the other way round, both would hold the new
        // value.
        u = k;
        k = next;
        // The first round is checked on its own, so an error in a single step can be told from one
        // that builds up over the 1000 rounds.
        if (round == 1) {
            EXPECT_EQ(hexOf(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(hexOf(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(Crypto, X25519RefusesLowOrderAndMalformedPublicKeys) {
    const X25519PrivateKey key = X25519PrivateKey::generate();
    const Crypto::Error invalid(Crypto::Error::Case::invalidPublicKey);
    struct Case {
        const char* name;
        Bytes publicKey;
    };
    // The first three are points of low order: multiplied by any X25519 private key they give an
    // all-zero secret, which both sides would share with everyone. The last two have the wrong
    // length.
    const Case cases[] = {
        {"all zero", Bytes(32, 0)},
        {"one", bytesFromHex("0100000000000000000000000000000000000000000000000000000000000000")},
        {"order 8", bytesFromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")},
        {"31 bytes", Bytes(31, 9)},
        {"33 bytes", Bytes(33, 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)key.sharedSecret(c.publicKey);
            // Reached only when no exception was thrown, that is, when the key was accepted.
            ADD_FAILURE() << "accepted";
        } catch (const Crypto::Error& error) {
            EXPECT_EQ(error, invalid);
        }
    }
    // The constructors check the length themselves, so a short or long key fails before it is
    // used.
    EXPECT_THROW(X25519PrivateKey(Bytes(31, 1)), Crypto::Error);
    EXPECT_THROW(SymmetricKey(Bytes(33, 1)), Crypto::Error);
}

TEST(Crypto, GeneratedKeysDifferAndErrorTextsNameTheCase) {
    EXPECT_NE(X25519PrivateKey::generate().publicKey(), X25519PrivateKey::generate().publicKey());
    EXPECT_STREQ(Crypto::Error(Crypto::Error::Case::invalidPublicKey).what(), "Crypto.Error.invalidPublicKey");
}
