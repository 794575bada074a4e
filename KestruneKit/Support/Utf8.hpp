#pragma once

#include "KestruneKit/Support/Bytes.hpp"

#include <string_view>

namespace kestrune::utf8 {

// Strict UTF-8: shortest forms only, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
bool isValid(ByteView bytes);
inline bool isValid(std::string_view text) {
    return isValid(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The longest prefix of at most `maxBytes` bytes that does not cut a UTF-8 sequence in two (text that is not
// UTF-8 where it is cut is cut at `maxBytes`).
std::string_view prefix(std::string_view text, size_t maxBytes);

} // namespace kestrune::utf8
