/*
 * Defines an owning byte buffer and a borrowed view, with helpers that append big-endian integers
 * to a buffer and load them from a raw pointer. A view must not outlive the bytes it points to.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
inline std::string stringOf(ByteView bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// `more` must not view `out` itself, because the insert may reallocate the buffer it is reading.
inline void appendBytes(Bytes& out, ByteView more) {
    out.insert(out.end(), more.begin(), more.end());
}

inline void appendUInt8(Bytes& out, uint8_t v) {
    out.push_back(v);
}
inline void appendUInt16BE(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline void appendUInt32BE(Bytes& out, uint32_t v) {
    // Most significant byte first: 0x01020304 appends 01 02 03 04. The shift is signed so that the
    // loop can end below zero.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}
inline void appendUInt64BE(Bytes& out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

// Callers guarantee the bytes are there.
inline uint16_t loadUInt16BE(const uint8_t* p) {
    return static_cast<uint16_t>((uint16_t(p[0]) << 8) | p[1]);
}
inline uint32_t loadUInt32BE(const uint8_t* p) {
    // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would
    // reach the sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t loadUInt64BE(const uint8_t* p) {
    return (uint64_t(loadUInt32BE(p)) << 32) | uint64_t(loadUInt32BE(p + 4));
}

// Lower-case hex without separators.
std::string hexString(ByteView bytes);

// Parses hex digits, ignoring spaces; throws std::invalid_argument on anything else or an odd digit count.
Bytes bytesFromHex(std::string_view hex);

} // namespace kestrune
