/*
 * Converts one log entry between its JSON line and an InputLogEntry. Reading parses the line,
 * takes the optional seq and t, then lets "kind" decide which members are required; small typed
 * readers fetch each member and throw the entry's Error at the first one that is missing, of the
 * wrong type or out of range. Writing builds the object from whichever message the entry holds.
 * Both directions share the modifier table and the button and phase names, and floats are written
 * so that they read back as the same 32-bit value.
 */
#include "KestruneKit/Input/InputLogEntry.hpp"

#include "KestruneKit/Input/MacKeyCode.hpp"

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace kestrune {

namespace {

using Error = InputLogEntry::Error;

// An entry has at most a score of members; a line may be long only for its text.
constexpr json::Limits lineLimits{SIZE_MAX, 4096};

// Used for reading and writing alike. Its order is the order of names in a written "modifiers"
// array, and a bit without a row here is not written.
constexpr std::array<std::pair<const char*, uint16_t>, 7> modifierNames = {{
    {"shift", InputModifiers::shift},
    {"control", InputModifiers::control},
    {"option", InputModifiers::option},
    {"command", InputModifiers::command},
    {"capsLock", InputModifiers::capsLock},
    {"function", InputModifiers::function},
    {"rightVariant", InputModifiers::rightVariant},
}};

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

// The words carry their article because they end the sentence "expected ..., found ..." that
// wrongType builds.
const char* typeName(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "a boolean";
    case Json::value_t::string:
        return "a string";
    case Json::value_t::array:
        return "an array";
    case Json::value_t::object:
        return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return "a number";
    default:
        return "something else";
    }
}

// The path is empty only for the entry itself: "expected an object, found an array", against
// "down: expected a boolean, found null" for a member.
[[noreturn]] void wrongType(const std::string& path, const char* expected, const Json& found) {
    std::string description = std::string("expected ") + expected + ", found " + typeName(found);
    throw Error(Error::Case::wrongType, path.empty() ? description : path + ": " + description);
}

[[noreturn]] void invalid(std::string detail) {
    throw Error(Error::Case::invalidValue, std::move(detail));
}

// Absent for a missing key; null is returned as such so required members can report it.
const Json* find(const Json& object, const std::string& key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A null member counts as present here, so the caller's type check reports "found null" instead of
// "missing". The reference points into the object and lives no longer than it.
const Json& required(const Json& object, const std::string& key) {
    const Json* member = find(object, key);
    if (!member) throw Error(Error::Case::missingMember, "missing " + inQuotes(key));
    return *member;
}

// Optional members treat null as absent.
const Json* optional(const Json& object, const std::string& key) {
    const Json* member = find(object, key);
    return member && !member->is_null() ? member : nullptr;
}

std::string requiredString(const Json& object, const std::string& key) {
    const Json& value = required(object, key);
    if (!value.is_string()) wrongType(key, "a string", value);
    return value.get<std::string>();
}

bool requiredBool(const Json& object, const std::string& key) {
    const Json& value = required(object, key);
    if (!value.is_boolean()) wrongType(key, "a boolean", value);
    return value.get<bool>();
}

// The 32-bit float a number rounds to; absent when it rounds to infinity. The largest float's shortest digits,
// 3.4028235e+38, lie just above it and must still read back as it, without an overflowing conversion.
std::optional<float> nearestFloat(double d) {
    constexpr double roundsToInfinity = 0x1.fffffep127 + 0x1p103; // halfway to 2^128
    // The test is negated so that NaN is refused too. It is strict because an exact tie rounds to
    // the even neighbour, 2^128, which is infinity for a float.
    if (!(std::fabs(d) < roundsToInfinity)) return std::nullopt;
    if (std::fabs(d) > double(FLT_MAX)) return std::signbit(d) ? -FLT_MAX : FLT_MAX;
    return float(d);
}

// Range errors quote the number as JSON prints it; 1e39 is refused, while a value too small for a
// float simply rounds towards zero.
float asFloat(const Json& value, const std::string& key) {
    if (!value.is_number()) wrongType(key, "a number", value);
    auto f = nearestFloat(value.get<double>());
    if (!f) invalid(key + ": number " + value.dump() + " does not fit a 32-bit float");
    return *f;
}

float requiredFloat(const Json& object, const std::string& key) {
    return asFloat(required(object, key), key);
}

float floatOrZero(const Json& object, const std::string& key) {
    const Json* value = optional(object, key);
    return value ? asFloat(*value, key) : 0.0f;
}

// Integers stay integers: an unsigned JSON number is taken as is, never through a double.
std::optional<uint64_t> optionalUnsigned(const Json& object, const std::string& key, uint64_t max, const char* what) {
    const Json* value = optional(object, key);
    if (!value) return std::nullopt;
    // Throws through invalid and so does not return; the cases below rely on that to keep a bad
    // value from reaching the conversion.
    auto outOfRange = [&] { invalid(key + ": number " + value->dump() + " does not fit " + what); };
    uint64_t result = 0;
    switch (value->type()) {
    case Json::value_t::number_unsigned:
        result = value->get<uint64_t>();
        break;
    case Json::value_t::number_integer:
        // Tested before the cast, which would turn -1 into 18446744073709551615 and let it pass a
        // 64-bit maximum.
        if (value->get<int64_t>() < 0) outOfRange();
        result = uint64_t(value->get<int64_t>());
        break;
    case Json::value_t::number_float: {
        double d = value->get<double>();
        // A whole number in float notation is accepted: 3.0 reads as 3, while 3.5 gives "expected
        // an integer, found a number".
        if (d != std::trunc(d)) wrongType(key, "an integer", *value);
        // The bound is 2^64 and exclusive, since UINT64_MAX has no exact double. Converting a
        // double outside this range to uint64_t is undefined, so the test must come first.
        if (!(d >= 0 && d < 18446744073709551616.0)) outOfRange();
        result = uint64_t(d);
        break;
    }
    default:
        wrongType(key, "a number", *value);
    }
    // Applies the caller's narrower limit, which is what lets callers cast the result down without
    // loss: a keyCode of 70000 stops here, as 65535 is its maximum.
    if (result > max) outOfRange();
    return result;
}

// Compares with the same names toJson writes, so a written button reads back. The call is
// qualified because the parameter hides the function.
PointerButton buttonNamed(const std::string& name) {
    for (auto button : allPointerButtons)
        if (name == kestrune::name(button)) return button;
    invalid("unknown button " + inQuotes(name));
}

ScrollPhase phaseNamed(const std::string& name) {
    for (auto phase : allScrollPhases)
        if (name == kestrune::name(phase)) return phase;
    invalid("unknown phase " + inQuotes(name));
}

// Accepts a number, a key name or both, with null counting as absent. Given both, they must agree,
// so an edit to just one of them is reported instead of one silently winning. toJson writes only
// the number.
uint16_t keyCodeOf(const Json& object) {
    auto code = optionalUnsigned(object, "keyCode", UINT16_MAX, "a 16-bit unsigned integer");
    const Json* key = optional(object, "key");
    if (key && !key->is_string()) wrongType("key", "a string", *key);
    if (key) {
        std::string name = key->get<std::string>();
        const auto& names = MacKeyCode::named();
        auto it = names.find(name);
        if (it == names.end()) invalid("unknown key name " + inQuotes(name));
        if (code && *code != it->second)
            invalid("\"keyCode\" " + std::to_string(*code) + " contradicts \"key\": " + inQuotes(name) + " (" +
                    std::to_string(it->second) + ")");
        return it->second;
    }
    if (code) return uint16_t(*code);
    invalid("a key entry needs \"keyCode\" or \"key\"");
}

// The list is required even when empty, so a line cannot leave the modifiers open by oversight.
// Order does not matter and a repeated name sets the same bit again.
InputModifiers modifiersOf(const Json& object) {
    const Json* list = optional(object, "modifiers");
    if (!list) invalid("a key entry needs \"modifiers\" (use [] for none)");
    if (!list->is_array()) wrongType("modifiers", "an array", *list);
    uint16_t bits = 0;
    for (size_t i = 0; i < list->size(); ++i) {
        const Json& item = (*list)[i];
        // The path carries the index from 0: ["shift", 3] gives "modifiers.1: expected a string,
        // found a number".
        if (!item.is_string()) wrongType("modifiers." + std::to_string(i), "a string", item);
        std::string name = item.get<std::string>();
        bool known = false;
        for (const auto& [modifierName, bit] : modifierNames)
            if (name == modifierName) bits |= bit, known = true;
        if (!known) invalid("unknown modifier " + inQuotes(name));
    }
    return InputModifiers{bits};
}

// The shortest decimal that reads back as the same 32-bit value, so logs stay readable.
Json floatJson(float value, const char* key) {
    // JSON has no notation for NaN or infinity; the error carries the member's name.
    if (!std::isfinite(value)) throw JsonError(JsonError::Case::notFinite, key);
    char text[32];
    // to_chars writes no terminator, yet strtod needs one. The shortest form of a float is far
    // below 32 characters, which leaves room for it.
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    *end = '\0';
    double shortest = std::strtod(text, nullptr);
    // The float nearest 0.1 would print as 0.10000000149011612 if widened directly; its shortest
    // digits give the double 0.1, which rounds back to the same float and is written instead. If
    // the digits do not read back, for instance because the C locale expects a decimal comma, the
    // exact widened value is written.
    return nearestFloat(shortest) == value ? Json(shortest) : Json(double(value));
}

Json modifiersJson(InputModifiers modifiers) {
    // Starts as an array so that no modifiers gives [], which modifiersOf demands, and not null.
    Json names = Json::array();
    for (const auto& [name, bit] : modifierNames)
        if (modifiers.rawValue & bit) names.push_back(name);
    return names;
}

} // namespace

Json InputLogEntry::toJson() const {
    Json o = Json::object();
    if (seq) o["seq"] = *seq;
    if (time) o["t"] = *time;
    // fromJson compares against literal kind strings, so a change to these names must be made
    // there as well.
    o["kind"] = name(message.kind());
    if (auto m = message.get<InputMessage::PointerMove>()) {
        o["x"] = floatJson(m->x, "x"), o["y"] = floatJson(m->y, "y");
    } else if (auto m = message.get<InputMessage::PointerButton>()) {
        o["x"] = floatJson(m->x, "x"), o["y"] = floatJson(m->y, "y");
        o["button"] = name(m->button), o["down"] = m->down;
    } else if (auto m = message.get<InputMessage::Scroll>()) {
        o["x"] = floatJson(m->x, "x"), o["y"] = floatJson(m->y, "y");
        o["dx"] = floatJson(m->dx, "dx"), o["dy"] = floatJson(m->dy, "dy"), o["phase"] = name(m->phase);
    } else if (auto m = message.get<InputMessage::Key>()) {
        o["keyCode"] = m->keyCode, o["down"] = m->down, o["modifiers"] = modifiersJson(m->modifiers);
        // Zero stands for no audio packet to wait for; fromJson turns a missing member back into
        // 0.
        if (m->afterAudioSeq != 0) o["afterAudioSeq"] = m->afterAudioSeq;
    } else if (auto m = message.get<InputMessage::Text>()) {
        o["text"] = m->text;
    } else if (auto m = message.get<InputMessage::Magnify>()) {
        o["x"] = floatJson(m->x, "x"), o["y"] = floatJson(m->y, "y");
        o["scaleDelta"] = floatJson(m->scaleDelta, "scaleDelta"), o["phase"] = name(m->phase);
    }
    return o;
}

std::string InputLogEntry::toLine() const {
    Json value = toJson();
    try {
        return json::dumpCompact(value, false);
    } catch (const Json::type_error&) {
        // The other strings in the object are fixed names, so a failed dump is put down to the
        // text.
        throw JsonError(JsonError::Case::wrongType, "text"); // not UTF-8
    }
}

// Members are read in a fixed order, so of several faults the first in that order is reported.
// Members that the kind does not use are not looked at.
InputLogEntry InputLogEntry::fromJson(const Json& o) {
    if (!o.is_object()) wrongType({}, "an object", o);
    InputLogEntry entry;
    if (auto seq = optionalUnsigned(o, "seq", UINT32_MAX, "a 32-bit unsigned integer")) entry.seq = uint32_t(*seq);
    entry.time = optionalUnsigned(o, "t", UINT64_MAX, "a 64-bit unsigned integer");
    std::string kind = requiredString(o, "kind");
    if (kind == "pointerMove") {
        float x = requiredFloat(o, "x");
        entry.message = InputMessage::PointerMove{x, requiredFloat(o, "y")};
    } else if (kind == "pointerButton") {
        InputMessage::PointerButton m;
        m.x = requiredFloat(o, "x");
        m.y = requiredFloat(o, "y");
        m.button = buttonNamed(requiredString(o, "button"));
        m.down = requiredBool(o, "down");
        entry.message = m;
    } else if (kind == "scroll") {
        InputMessage::Scroll m;
        m.x = requiredFloat(o, "x");
        m.y = requiredFloat(o, "y");
        m.dx = floatOrZero(o, "dx");
        m.dy = floatOrZero(o, "dy");
        m.phase = phaseNamed(requiredString(o, "phase"));
        entry.message = m;
    } else if (kind == "key") {
        InputMessage::Key m;
        m.keyCode = keyCodeOf(o);
        m.down = requiredBool(o, "down");
        m.modifiers = modifiersOf(o);
        m.afterAudioSeq =
            uint32_t(optionalUnsigned(o, "afterAudioSeq", UINT32_MAX, "a 32-bit unsigned integer").value_or(0));
        entry.message = m;
    } else if (kind == "text") {
        entry.message = InputMessage::Text{requiredString(o, "text")};
    } else if (kind == "magnify") {
        InputMessage::Magnify m;
        m.x = requiredFloat(o, "x");
        m.y = requiredFloat(o, "y");
        m.scaleDelta = requiredFloat(o, "scaleDelta");
        m.phase = phaseNamed(requiredString(o, "phase"));
        entry.message = m;
    } else {
        invalid("unknown kind " + inQuotes(kind));
    }
    return entry;
}

// Only the parse is translated to notJson; errors from fromJson already have the right type and
// pass through unchanged.
InputLogEntry InputLogEntry::fromLine(const std::string& line) {
    Json value;
    try {
        value = json::parse(line, lineLimits);
    } catch (const JsonError& error) {
        throw Error(Error::Case::notJson, error.reason);
    }
    return fromJson(value);
}

} // namespace kestrune
