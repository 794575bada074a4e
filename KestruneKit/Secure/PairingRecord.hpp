#pragma once

#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Support/Json.hpp"

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// A wall-clock date as the pairings file stores it: seconds (with fraction) since 2001-01-01 00:00:00 UTC.
// The number itself is kept, so a date read from the file and written back is the same number.
struct WallDate {
    static constexpr int64_t referenceUnixSeconds = 978'307'200; // 2001-01-01 00:00:00 UTC

    double secondsSinceReferenceDate = 0;

    static WallDate now();
    static WallDate fromSystemTime(std::chrono::system_clock::time_point time);

    friend bool operator==(const WallDate&, const WallDate&) = default;
    friend auto operator<=>(const WallDate&, const WallDate&) = default;
};

// What a device remembers about a peer it paired with.
struct PairingRecord {
    Bytes publicKey;
    std::string fingerprint; // of publicKey when built here; a decoded record keeps the stored text
    std::string name;
    WallDate firstPaired;
    WallDate lastSeen;

    PairingRecord() = default;
    // Computes the fingerprint from the key.
    PairingRecord(Bytes publicKey, std::string name, WallDate firstPaired, WallDate lastSeen);

    friend bool operator==(const PairingRecord&, const PairingRecord&) = default;

    // The key both stores file a record under: standard Base64 of the public key.
    static std::string key(ByteView publicKey);

    // One object of the pairings file. fromJson throws JsonError for a missing member or one of the wrong type
    // (a publicKey that is not valid Base64 counts as the wrong type).
    Json toJson() const;
    static PairingRecord fromJson(const Json& object);
};

// Standard Base64 (RFC 4648 alphabet, with padding, no line breaks).
std::string base64Encode(ByteView bytes);
// Absent for anything but canonical padded Base64.
std::optional<Bytes> base64Decode(std::string_view text);

} // namespace kestrune
