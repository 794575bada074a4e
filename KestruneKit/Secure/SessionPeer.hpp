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

} // namespace kestrune
