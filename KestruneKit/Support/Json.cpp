/*
 * Turns JSON trees into text and text into trees through nlohmann::json, and reads typed values
 * out of them, using JsonError for its own refusals. Parsing checks the size, then the structure,
 * and only then lets the library build a tree; writing walks the tree for non-finite numbers
 * before dumping it. The require and optional readers all find their member through
 * optionalMember, and the numeric ones share asInt64, asUInt64 or asDouble, so required and
 * optional numbers obey the same rules. No state is kept between calls.
 */
#include "KestruneKit/Support/Json.hpp"

#include <cmath>

namespace kestrune {

// Returns string literals, so the pointer stays valid after the error is gone and nothing here can
// throw.
const char* JsonError::what() const noexcept {
    switch (kind) {
    case Case::notJson:
        return "JsonError.notJson";
    case Case::notObject:
        return "JsonError.notObject";
    case Case::missingKey:
        return "JsonError.missingKey";
    case Case::wrongType:
        return "JsonError.wrongType";
    case Case::outOfRange:
        return "JsonError.outOfRange";
    case Case::notFinite:
        return "JsonError.notFinite";
    case Case::tooLarge:
        return "JsonError.tooLarge";
    }
    return "JsonError";
}

// Leaves `reason` out; a caller that wants the reader's words must take them from the field.
std::string JsonError::description() const {
    std::string text = what();
    if (!key.empty()) text += ": " + key;
    return text;
}

namespace json {

namespace {

// Recurses through objects and arrays and throws at the first NaN or infinity it meets.
void checkFinite(const Json& value) {
    switch (value.type()) {
    case Json::value_t::number_float:
        if (!std::isfinite(value.get<double>())) throw JsonError(JsonError::Case::notFinite, {});
        break;
    case Json::value_t::object:
        for (const auto& [key, member] : value.items()) {
            try {
                checkFinite(member);
            } catch (JsonError& e) {
                // Only an empty key is filled in, so the innermost member is the one named:
                // {"a":{"b":NaN}} reports "b", while {"a":[NaN]} reports "a" because arrays add no
                // key.
                if (e.key.empty()) e.key = key;
                throw;
            }
        }
        break;
    case Json::value_t::array:
        for (const auto& member : value)
            checkFinite(member);
        break;
    default:
        break;
    }
}

// "/" only ever appears inside strings in dumped JSON, so a plain replacement is exact.
std::string escapeSlashes(std::string text) {
    size_t slashes = 0;
    for (char c : text)
        slashes += (c == '/');
    if (slashes == 0) return text;
    std::string out;
    // One extra byte per slash, so "a/b" reserves 4 bytes and the loop never reallocates.
    out.reserve(text.size() + slashes);
    for (char c : text) {
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Each level of "[[[[" costs the tree about 80 bytes per input byte, so a 16 MiB frame of brackets would take
// over a gigabyte; no document here nests more than a few levels.
constexpr int maxNesting = 512;

// One pass outside strings: nesting depth, and elements counted as 1 + every "[", "{" and "," (each value after
// the first of a container follows a comma, each first one an opening bracket), an upper bound for any document.
void checkStructure(ByteView bytes, size_t maxElements) {
    // Only brackets change the depth; a comma counts as an element but opens nothing. "[1,2]"
    // gives 1 + 1 + 1 = 3, the array and its two values, while "[]" gives 2 for a single value.
    int depth = 0;
    size_t elements = 1;
    bool inString = false, escaped = false;
    for (uint8_t c : bytes) {
        // Brackets and commas inside a string are text, not structure. `escaped` skips the
        // character after a backslash, so the quote in "a\"[" does not end the string early.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{' || c == ',') {
            if (++elements > maxElements)
                throw JsonError(JsonError::Case::tooLarge, {},
                                "more than " + std::to_string(maxElements) + " elements");
            // Depth 512 passes and 513 throws.
            if (c != ',' && ++depth > maxNesting)
                throw JsonError(JsonError::Case::notJson, {},
                                "nested more than " + std::to_string(maxNesting) + " deep");
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closing bracket leaves the depth at 0 instead of making it negative, which
            // would let later nesting exceed the limit. The parser refuses such input afterwards.
            --depth;
        }
    }
}

// The library's words without its "[json.exception.parse_error.101] " prefix.
std::string libraryWords(const char* what) {
    std::string text = what;
    // The text is cut only if it starts with the library's prefix, so a "] " elsewhere in a
    // message does no harm.
    if (auto end = text.find("] "); text.rfind("[json.exception", 0) == 0 && end != std::string::npos)
        text.erase(0, end + 2);
    return text.empty() ? "not JSON" : text;
}

} // namespace

std::string dumpCompact(const Json& value, bool escapeSlash) {
    // Must come before the dump, which would write null for a non-finite number without an error.
    // The strict handler then makes the library throw its type_error for a string that is not
    // UTF-8, and that exception leaves this function unchanged.
    checkFinite(value);
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    return escapeSlash ? escapeSlashes(std::move(text)) : text;
}

std::string dumpPretty(const Json& value, bool escapeSlash) {
    checkFinite(value);
    std::string text = value.dump(2, ' ', false, Json::error_handler_t::strict);
    return escapeSlash ? escapeSlashes(std::move(text)) : text;
}

Bytes dumpCompactBytes(const Json& value, bool escapeSlash) {
    return bytesOf(dumpCompact(value, escapeSlash));
}

Bytes dumpMessageBytes(const Json& value) {
    // Only the library's type_error is translated. A notFinite error from checkFinite passes
    // through with its key, whereas the wrongType thrown here names no member.
    try {
        return dumpCompactBytes(value);
    } catch (const Json::type_error&) {
        throw JsonError(JsonError::Case::wrongType, {});
    }
}

Json parse(ByteView bytes, const Limits& limits) {
    // The cheapest check comes first, so an oversized input is refused without being scanned. A
    // document of exactly maxBytes is accepted.
    if (bytes.size() > limits.maxBytes)
        throw JsonError(JsonError::Case::tooLarge, {}, "more than " + std::to_string(limits.maxBytes) + " bytes");
    checkStructure(bytes, limits.maxElements);
    try {
        return Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::exception& error) {
        // parse_error, and out_of_range for a number beyond a double such as 1e400.
        throw JsonError(JsonError::Case::notJson, {}, libraryWords(error.what()));
    }
}

Json parse(const std::string& text, const Limits& limits) {
    return parse(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), limits);
}

Json parseObject(ByteView bytes, const Limits& limits) {
    Json value = parse(bytes, limits);
    if (!value.is_object()) throw JsonError(JsonError::Case::notObject, {});
    return value;
}

// The pointer refers into `object`, so it is valid only while that object lives and keeps the
// member.
const Json* optionalMember(const Json& object, const std::string& key) {
    // Without this check a lookup in an array or number would find nothing and look like a missing
    // key.
    if (!object.is_object()) throw JsonError(JsonError::Case::notObject, key);
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& requireMember(const Json& object, const std::string& key) {
    const Json* member = optionalMember(object, key);
    if (!member) throw JsonError(JsonError::Case::missingKey, key);
    return *member;
}

// The library stores parsed non-negative integers as unsigned and negative ones as signed, so both
// cases are needed besides floats. 60.0 gives 60, 1.5 throws wrongType, and 9223372036854775808
// arrives as unsigned and throws outOfRange.
int64_t asInt64(const Json& value, const std::string& key) {
    switch (value.type()) {
    case Json::value_t::number_integer:
        return value.get<int64_t>();
    case Json::value_t::number_unsigned: {
        uint64_t v = value.get<uint64_t>();
        if (v > uint64_t(INT64_MAX)) throw JsonError(JsonError::Case::outOfRange, key);
        return static_cast<int64_t>(v);
    }
    case Json::value_t::number_float: {
        double d = value.get<double>();
        // Infinity equals its own truncation, so it needs the separate finite test to be refused
        // as wrongType.
        if (!std::isfinite(d) || d != std::trunc(d)) throw JsonError(JsonError::Case::wrongType, key);
        // [-2^63, 2^63): both bounds exact in double.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) throw JsonError(JsonError::Case::outOfRange, key);
        return static_cast<int64_t>(d);
    }
    default:
        throw JsonError(JsonError::Case::wrongType, key);
    }
}

uint64_t asUInt64(const Json& value, const std::string& key) {
    switch (value.type()) {
    case Json::value_t::number_integer: {
        int64_t v = value.get<int64_t>();
        if (v < 0) throw JsonError(JsonError::Case::outOfRange, key);
        return static_cast<uint64_t>(v);
    }
    case Json::value_t::number_unsigned:
        return value.get<uint64_t>();
    case Json::value_t::number_float: {
        double d = value.get<double>();
        if (!std::isfinite(d) || d != std::trunc(d)) throw JsonError(JsonError::Case::wrongType, key);
        // The upper bound is 2^64, exact in a double. The library parses an integer too large for
        // 64 bits as a float, so 18446744073709551616 ends here as outOfRange. The range must be
        // checked before the cast, which is undefined for values that do not fit.
        if (d < 0 || d >= 18446744073709551616.0) throw JsonError(JsonError::Case::outOfRange, key);
        return static_cast<uint64_t>(d);
    }
    default:
        throw JsonError(JsonError::Case::wrongType, key);
    }
}

// Accepts integers too; those beyond 2^53 may be rounded to the nearest double.
double asDouble(const Json& value, const std::string& key) {
    if (!value.is_number()) throw JsonError(JsonError::Case::wrongType, key);
    double d = value.get<double>();
    if (!std::isfinite(d)) throw JsonError(JsonError::Case::outOfRange, key);
    return d;
}

int64_t requireInt64(const Json& object, const std::string& key) {
    return asInt64(requireMember(object, key), key);
}
uint64_t requireUInt64(const Json& object, const std::string& key) {
    return asUInt64(requireMember(object, key), key);
}
double requireDouble(const Json& object, const std::string& key) {
    return asDouble(requireMember(object, key), key);
}

// Strictly a JSON boolean: 0, 1 and "true" throw wrongType.
bool requireBool(const Json& object, const std::string& key) {
    const Json& v = requireMember(object, key);
    if (!v.is_boolean()) throw JsonError(JsonError::Case::wrongType, key);
    return v.get<bool>();
}

std::string requireString(const Json& object, const std::string& key) {
    const Json& v = requireMember(object, key);
    if (!v.is_string()) throw JsonError(JsonError::Case::wrongType, key);
    return v.get<std::string>();
}

// Only a missing or null member gives nullopt; one that is present with a bad type or range still
// throws, so malformed input is not mistaken for absence.
std::optional<int64_t> optionalInt64(const Json& object, const std::string& key) {
    const Json* v = optionalMember(object, key);
    if (!v) return std::nullopt;
    return asInt64(*v, key);
}

std::optional<uint64_t> optionalUInt64(const Json& object, const std::string& key) {
    const Json* v = optionalMember(object, key);
    if (!v) return std::nullopt;
    return asUInt64(*v, key);
}

std::optional<double> optionalDouble(const Json& object, const std::string& key) {
    const Json* v = optionalMember(object, key);
    if (!v) return std::nullopt;
    return asDouble(*v, key);
}

std::optional<bool> optionalBool(const Json& object, const std::string& key) {
    const Json* v = optionalMember(object, key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) throw JsonError(JsonError::Case::wrongType, key);
    return v->get<bool>();
}

std::optional<std::string> optionalString(const Json& object, const std::string& key) {
    const Json* v = optionalMember(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw JsonError(JsonError::Case::wrongType, key);
    return v->get<std::string>();
}

// Returns the value unchanged, so the check can sit inside the expression that builds a member.
double finite(double value, const std::string& key) {
    if (!std::isfinite(value)) throw JsonError(JsonError::Case::notFinite, key);
    return value;
}

} // namespace json
} // namespace kestrune
