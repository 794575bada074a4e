#pragma once

#include "KestruneKit/Wire/InputMessage.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrune {

// One of the ten modifier keys, with the event-flag bits it sets while held.
struct ModifierKey {
    uint16_t keyCode = 0;   // Mac virtual key code
    std::string name;       // for problem reports
    uint64_t mask = 0;      // the flag bit of the modifier family
    uint64_t deviceBit = 0; // tells the left key from the right; 0 where there is none
    bool isRight = false;
    InputModifiers wireBit; // the family's flag on the wire (never rightVariant)

    uint64_t flagBits() const { return mask | deviceBit; }

    static const std::array<ModifierKey, 10>& all();
    // Key codes 54 to 63 are modifiers; every other code is absent.
    static std::optional<ModifierKey> named(uint16_t keyCode);
    static const ModifierKey& rightCommand();

    friend bool operator==(const ModifierKey&, const ModifierKey&) = default;
};

} // namespace kestrune

template <> struct std::hash<kestrune::ModifierKey> {
    size_t operator()(const kestrune::ModifierKey& key) const noexcept;
};
