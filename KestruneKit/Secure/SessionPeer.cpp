/*
 * Makes text from bytes that may not be valid UTF-8, in two ways. utf8Lossy puts U+FFFD in place
 * of ill-formed parts, while printableName keeps valid text and writes control characters,
 * backslashes and bad bytes as escapes. Both accept the same UTF-8 ranges, but utf8Lossy has its
 * own scan because it must know how far a broken sequence reaches, where sequenceLength answers
 * only with a length or 0.
 */
#include "KestruneKit/Secure/SessionPeer.hpp"

#include <cstdio>

namespace kestrune {

namespace {

void appendEscape(std::string& out, const char* format, unsigned value) {
    char text[12];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

// Length of the well-formed UTF-8 sequence at `i`, or 0.
size_t sequenceLength(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned lead = byte(i);
    // Bytes 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms,
    // and those above 0xF4 would pass U+10FFFF; all of them give 0.
    size_t length = lead < 0x80                    ? 1
                    : lead >= 0xC2 && lead <= 0xDF ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (length == 0 || i + length > s.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    unsigned second = byte(i + 1);
    if (lead == 0xE0 && second < 0xA0) return 0; // overlong
    if (lead == 0xED && second > 0x9F) return 0; // surrogates
    if (lead == 0xF0 && second < 0x90) return 0; // overlong
    if (lead == 0xF4 && second > 0x8F) return 0; // beyond U+10FFFF
    return length;
}

} // namespace

std::string utf8Lossy(ByteView bytes) {
    static const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        uint8_t lead = bytes[i];
        size_t length = 0;
        // Allowed range of the second byte, narrowed below for four lead bytes. After E0, for
        // example, it must be at least A0, which rules out overlong forms.
        uint8_t low = 0x80, high = 0xBF;
        if (lead < 0x80)
            length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < length && i + k < bytes.size(); ++k) {
            uint8_t b = bytes[i + k];
            uint8_t lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
            if (b < lo || b > hi) break;
        }
        if (k == length)
            out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
        else
            out += replacement;
        // k counts the bytes accepted so far and is at least 1, so the loop always advances. For
        // E2 82 41 the scan stops at k = 2, adds one U+FFFD and goes on with 41, the letter A.
        i += k;
    }
    return out;
}

std::string printableName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        size_t length = sequenceLength(name, i);
        if (length == 0) {
            // Only this byte is escaped and the scan resumes at the next one, so a cut-off E2 82
            // becomes \xE2\x82.
            appendEscape(out, "\\x%02X", c);
            ++i;
            continue;
        }
        if (length == 1) {
            // Doubled so that a backslash typed in the name cannot pass for one of the escapes
            // written here.
            if (c == '\\')
                out += "\\\\";
            else if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else if (c < 0x20 || c == 0x7F)
                appendEscape(out, "\\x%02X", c);
            else
                out.push_back(static_cast<char>(c));
        } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0) {
            appendEscape(out, "\\u%04X", static_cast<unsigned char>(name[i + 1])); // C1: U+0080 to U+009F
        } else {
            out.append(name.substr(i, length));
        }
        i += length;
    }
    return out;
}

} // namespace kestrune
