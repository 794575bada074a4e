/*
 * Turns bytes into hex text and back. The parser keeps the high digit of a pair until the low one
 * arrives, so whitespace may fall even inside a pair.
 */
#include "KestruneKit/Support/Bytes.hpp"

#include <stdexcept>

namespace kestrune {

std::string hexString(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Bytes bytesFromHex(std::string_view hex) {
    Bytes out;
    int pending = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n' || c == '\t') continue;
        int v = hexValue(c);
        if (v < 0) throw std::invalid_argument("bytesFromHex: not a hex digit");
        if (pending < 0) {
            pending = v;
        } else {
            // For "a5", pending is 10 and v is 5, so (10 << 4) | 5 gives 165, the byte 0xa5.
            out.push_back(static_cast<uint8_t>((pending << 4) | v));
            pending = -1;
        }
    }
    // A digit still pending here has no partner, as in "abc".
    if (pending >= 0) throw std::invalid_argument("bytesFromHex: odd number of digits");
    return out;
}

} // namespace kestrune
