#include "KestruneKit/Support/Utf8.hpp"

namespace kestrune::utf8 {

bool isValid(ByteView bytes) {
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t b = bytes[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        // The first continuation byte's range rules out overlongs, surrogates and values above U+10FFFF.
        size_t length;
        uint8_t low = 0x80, high = 0xBF;
        // NOLINTBEGIN(bugprone-branch-clone): one branch per row of the table of well-formed sequences
        if (b >= 0xC2 && b <= 0xDF)
            length = 2;
        else if (b == 0xE0)
            length = 3, low = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC)
            length = 3;
        else if (b == 0xED)
            length = 3, high = 0x9F;
        else if (b >= 0xEE && b <= 0xEF)
            length = 3;
        else if (b == 0xF0)
            length = 4, low = 0x90;
        else if (b >= 0xF1 && b <= 0xF3)
            length = 4;
        else if (b == 0xF4)
            length = 4, high = 0x8F;
        else
            return false;
        // NOLINTEND(bugprone-branch-clone)
        if (n - i < length) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (size_t k = 2; k < length; ++k)
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

std::string_view prefix(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // Back off over continuation bytes to the start of the sequence that would be cut: at most 3, the most a
    // sequence has. More means the text is not UTF-8 there, and the cut stays at the limit.
    size_t end = maxBytes;
    while (end > 0 && maxBytes - end < 3 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80)
        --end;
    return (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80 ? text.substr(0, maxBytes) : text.substr(0, end);
}

} // namespace kestrune::utf8
