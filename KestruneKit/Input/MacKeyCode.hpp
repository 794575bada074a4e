#pragma once

#include "KestruneKit/Wire/InputMessage.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kestrune {

// Mac virtual key codes: the key numbers the input channel carries.
namespace MacKeyCode {

// `return` and `delete` are C++ keywords, hence the trailing underscore.
inline constexpr uint16_t return_ = 36;
inline constexpr uint16_t tab = 48;
inline constexpr uint16_t space = 49;
inline constexpr uint16_t delete_ = 51;
inline constexpr uint16_t escape = 53;
inline constexpr uint16_t rightCommand = 54;
inline constexpr uint16_t command = 55;
inline constexpr uint16_t shift = 56;
inline constexpr uint16_t capsLock = 57;
inline constexpr uint16_t option = 58;
inline constexpr uint16_t control = 59;
inline constexpr uint16_t rightShift = 60;
inline constexpr uint16_t rightOption = 61;
inline constexpr uint16_t rightControl = 62;
inline constexpr uint16_t function = 63;

// The fifteen constants above under their own names ("return", "delete", ...); names are case-sensitive.
const std::map<std::string, uint16_t>& named();

// The key code of a USB HID keyboard usage (page 7); absent for usages without one.
std::optional<uint16_t> fromHID(int64_t usage);
// Caps Lock (57) and the eight modifier keys (224 to 231).
bool isModifier(int64_t hidUsage);
// The wire modifier of a HID modifier usage; right-hand keys carry rightVariant.
std::optional<InputModifiers> modifier(int64_t hidUsage);

} // namespace MacKeyCode
} // namespace kestrune
