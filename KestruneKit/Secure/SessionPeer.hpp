#pragma once

#include "KestruneKit/Support/Bytes.hpp"

#include <string>
#include <string_view>

namespace kestrune {

// The peer a completed handshake authenticated.
struct SessionPeer {
    Bytes publicKey;         // static X25519 public key, 32 bytes
    std::string fingerprint; // unformatted, 13 characters
    std::string name;        // peer-chosen text: data only, see printableName()
    bool isPaired = false;

    friend bool operator==(const SessionPeer&, const SessionPeer&) = default;
};

// A peer-chosen text made safe for a log line or a label: backslash and control characters (C0, DEL, C1) are
// written as escapes, everything else is kept as it is. Invalid UTF-8 bytes are escaped as \xNN.
std::string printableName(std::string_view name);

// UTF-8 with every ill-formed subsequence replaced by U+FFFD; well-formed text comes back unchanged.
std::string utf8Lossy(ByteView bytes);
inline std::string utf8Lossy(std::string_view text) {
    return utf8Lossy(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

} // namespace kestrune
