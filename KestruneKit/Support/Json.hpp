#pragma once

#include "KestruneKit/Support/Bytes.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace kestrune {

// nlohmann::json with std::map objects: keys are always sorted.
using Json = nlohmann::json;

// Why a JSON document could not be written or read.
struct JsonError : std::exception {
    enum class Case { notJson, notObject, missingKey, wrongType, outOfRange, notFinite, tooLarge };
    Case kind = Case::notJson;
    std::string key;    // the member concerned, when there is one
    std::string reason; // for notJson and tooLarge: the reader's own words, for people; not compared

    JsonError() = default;
    JsonError(Case kind, std::string key, std::string reason = {})
        : kind(kind), key(std::move(key)), reason(std::move(reason)) {}
    const char* what() const noexcept override;
    // The case and, when known, the member: "JsonError.missingKey: display".
    std::string description() const;
    friend bool operator==(const JsonError& a, const JsonError& b) { return a.kind == b.kind && a.key == b.key; }
};

namespace json {

// Compact, sorted keys, "/" written as "\/". Throws JsonError::notFinite for NaN or infinity anywhere (the
// library would silently write null).
std::string dumpCompact(const Json& value, bool escapeSlash = true);
// Indented by two spaces, sorted keys. Same non-finite check.
std::string dumpPretty(const Json& value, bool escapeSlash = true);
Bytes dumpCompactBytes(const Json& value, bool escapeSlash = true);
// As dumpCompactBytes, for message encoders that promise JsonError only: a string that is not UTF-8 (which the
// library reports with its own type_error) throws JsonError::wrongType.
Bytes dumpMessageBytes(const Json& value);

// What one document may cost, checked before the library builds anything: its size and its number of
// elements (values and members), each of which costs the tree far more than the bytes that spell it.
struct Limits {
    size_t maxBytes = SIZE_MAX;
    size_t maxElements = SIZE_MAX;
};

// Parses one JSON document; throws JsonError (never the library's exception): notJson, also for arrays and
// objects nested more than 512 deep and for numbers beyond a double; tooLarge above the limits.
Json parse(ByteView bytes, const Limits& limits = {});
Json parse(const std::string& text, const Limits& limits = {});
// Parses and requires an object.
Json parseObject(ByteView bytes, const Limits& limits = {});

// Readers of object members. A missing or null required key throws missingKey; a value of the wrong JSON
// type throws wrongType; numbers accept every JSON form (60, 60.0, 6e1), integers refuse fractions
// (wrongType) and values outside the target type (outOfRange).
int64_t requireInt64(const Json& object, const std::string& key);
uint64_t requireUInt64(const Json& object, const std::string& key);
double requireDouble(const Json& object, const std::string& key); // finite
bool requireBool(const Json& object, const std::string& key);
std::string requireString(const Json& object, const std::string& key);
const Json& requireMember(const Json& object, const std::string& key);

// Absent for a missing or null key; otherwise as the require forms.
std::optional<int64_t> optionalInt64(const Json& object, const std::string& key);
std::optional<uint64_t> optionalUInt64(const Json& object, const std::string& key);
std::optional<double> optionalDouble(const Json& object, const std::string& key);
std::optional<bool> optionalBool(const Json& object, const std::string& key);
std::optional<std::string> optionalString(const Json& object, const std::string& key);
const Json* optionalMember(const Json& object, const std::string& key);

// Conversions of a single value (the key is only used in the error).
int64_t asInt64(const Json& value, const std::string& key = {});
uint64_t asUInt64(const Json& value, const std::string& key = {});
double asDouble(const Json& value, const std::string& key = {});

// Throws JsonError::notFinite for a non-finite double, so encoders refuse it before writing.
double finite(double value, const std::string& key = {});

} // namespace json
} // namespace kestrune
