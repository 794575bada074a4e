#include "KestruneKit/Secure/ShortAuthenticationString.hpp"

#include "KestruneKit/Support/Crypto.hpp"

#include <cstdio>

namespace kestrune {

const Bytes& ShortAuthenticationString::label() {
    static const Bytes value = bytesOf("Quorvalen/1 sas");
    return value;
}

std::string ShortAuthenticationString::digits(ByteView handshakeHash) {
    auto okm = Crypto::hkdfSha256(handshakeHash, {}, label(), 4);
    uint32_t v = loadUInt32BE(okm.data());
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(v % 1'000'000u));
    return text;
}

std::string ShortAuthenticationString::formatted(std::string_view digits) {
    // Digit texts are ASCII, so bytes are characters here; a six-byte text of other characters is left alone.
    if (digits.size() != 6) return std::string(digits);
    for (char c : digits)
        if (static_cast<unsigned char>(c) >= 0x80) return std::string(digits);
    return std::string(digits.substr(0, 3)) + " " + std::string(digits.substr(3));
}

} // namespace kestrune
