/*
 * Converts loosely typed JSON settings into the integer and text readings shared by every store.
 * Both readers fetch the value through the virtual object(), so a concrete store supplies only the
 * lookup. Values of an unsuitable type give 0 or an absent text instead of throwing.
 */
#include "KestrunePlatform/Desktop/SettingsStore.hpp"

#include <cctype>
#include <cmath>
#include <limits>

namespace kestrune {

namespace {

// Casting a double outside the int64_t range, or a NaN, is undefined behaviour, so those cases are
// settled before the cast.
int64_t saturated(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// Skips leading space, takes one optional sign and stops at the first non-digit: " -12px" gives
// -12, "+7.9" gives 7 and "abc" gives 0.
int64_t leadingInteger(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        uint64_t digit = static_cast<uint64_t>(text[at] - '0');
        // Tests before multiplying, as unsigned arithmetic would wrap silently. Once set, overflow
        // stays set while the remaining digits are skipped.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
        if (!overflow) magnitude = magnitude * 10 + digit;
    }
    // The magnitude of the lowest int64_t, 2^63, is one above this limit, so
    // "-9223372036854775808" takes the saturating branch and still yields its exact value.
    constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative)
        return overflow || magnitude > limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
    return overflow || magnitude > limit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
}

} // namespace

int64_t SettingsStore::integer(const std::string& key) const {
    auto value = object(key);
    if (!value) return 0;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    // Must come before the is_number_integer() test, which is also true for unsigned values and
    // would let those above the int64_t maximum wrap to negative.
    if (value->is_number_unsigned()) {
        uint64_t raw = value->get<uint64_t>();
        return raw > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                : static_cast<int64_t>(raw);
    }
    if (value->is_number_integer()) return value->get<int64_t>();
    if (value->is_number_float()) return saturated(value->get<double>());
    if (value->is_string()) return leadingInteger(value->get<std::string>());
    return 0;
}

std::optional<std::string> SettingsStore::string(const std::string& key) const {
    auto value = object(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

} // namespace kestrune
