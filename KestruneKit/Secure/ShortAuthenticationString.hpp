#pragma once

#include "KestruneKit/Support/Bytes.hpp"

#include <string>
#include <string_view>

namespace kestrune {

// The six-digit code both users compare during a first pairing, derived from the handshake hash.
struct ShortAuthenticationString {
    static const Bytes& label(); // "Quorvalen/1 sas"

    static std::string digits(ByteView handshakeHash);
    // "123456" -> "123 456"; any text that is not six characters long comes back unchanged.
    static std::string formatted(std::string_view digits);
};

} // namespace kestrune
