/*
 * Holds base64Decode to one text per byte string: texts with stray bits, wrong fill or foreign
 * characters give nullopt, and whatever base64Encode writes must decode to the same bytes.
 */
#include "KestruneKit/Secure/PairingRecord.hpp"

#include <gtest/gtest.h>

using namespace kestrune;

TEST(Base64, DecodesOnlyCanonicalText) {
    struct Case {
        const char* text;
        std::optional<Bytes> bytes;
    };
    const Case cases[] = {
        {"", Bytes{}},
        {"QQ==", bytesOf("A")},
        {"QUI=", bytesOf("AB")},
        {"QUJD", bytesOf("ABC")},
        // Padding bits that are not zero: other texts of the same bytes.
        {"QR==", std::nullopt},
        {"QT==", std::nullopt},
        {"QUJ=", std::nullopt},
        {"QUL=", std::nullopt},
        {"QQ=", std::nullopt},
        {"Q===", std::nullopt},
        {"QQ==QUJD", std::nullopt},
        {"QU=D", std::nullopt},
        {"QUJ-", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64Decode(c.text), c.bytes);
    }
    // Lengths 0 to 39 cover all three remainders modulo 3, hence no, one and two fill characters.
    for (size_t length = 0; length < 40; ++length) {
        Bytes bytes(length);
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<uint8_t>(i * 37 + 11);
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    }
}
