#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kestrune {

// Modifier flags as the client sends them; every bit pattern is valid and unknown bits are kept.
struct InputModifiers {
    uint16_t rawValue = 0;

    static constexpr uint16_t shift = 0x0001;
    static constexpr uint16_t control = 0x0002;
    static constexpr uint16_t option = 0x0004;
    static constexpr uint16_t command = 0x0008;
    static constexpr uint16_t capsLock = 0x0010;
    static constexpr uint16_t function = 0x0020;
    // The right-hand key of a pair produced the modifier.
    static constexpr uint16_t rightVariant = 0x8000;

    constexpr bool contains(uint16_t flags) const { return (rawValue & flags) == flags; }
    // The modifiers that are down, whatever their side.
    constexpr uint16_t heldMask() const { return rawValue & 0x7FFF; }

    friend constexpr bool operator==(InputModifiers, InputModifiers) = default;
};

// On the wire: position plus one (left 1, right 2, middle 3).
enum class PointerButton : uint8_t { left, right, middle };
inline constexpr std::array<PointerButton, 3> allPointerButtons = {PointerButton::left, PointerButton::right,
                                                                   PointerButton::middle};

// On the wire: the raw value.
enum class ScrollPhase : uint8_t { began = 0, changed = 1, ended = 2, momentum = 3 };
inline constexpr std::array<ScrollPhase, 4> allScrollPhases = {ScrollPhase::began, ScrollPhase::changed,
                                                               ScrollPhase::ended, ScrollPhase::momentum};
constexpr std::optional<ScrollPhase> scrollPhaseFromRawValue(uint8_t raw) {
    if (raw > 3) return std::nullopt;
    return static_cast<ScrollPhase>(raw);
}

const char* name(PointerButton button); // "left", "right", "middle"
const char* name(ScrollPhase phase);    // "began", "changed", "ended", "momentum"

// One input message. Coordinates are normalised to the display (0..1 from the left and top edges). Floats
// compare by value (a NaN makes a message unequal to itself); texts compare under canonical equivalence.
struct InputMessage {
    // The wire type of each case.
    enum class Case : uint8_t { pointerMove = 1, pointerButton, scroll, key, text, magnify };

    struct PointerMove {
        float x = 0, y = 0;
        friend bool operator==(const PointerMove&, const PointerMove&) = default;
    };
    struct PointerButton {
        float x = 0, y = 0;
        kestrune::PointerButton button = kestrune::PointerButton::left;
        bool down = false;
        friend bool operator==(const PointerButton&, const PointerButton&) = default;
    };
    struct Scroll {
        float x = 0, y = 0, dx = 0, dy = 0;
        ScrollPhase phase = ScrollPhase::began;
        friend bool operator==(const Scroll&, const Scroll&) = default;
    };
    struct Key {
        uint16_t keyCode = 0; // a Mac virtual key code
        bool down = false;
        InputModifiers modifiers;
        uint32_t afterAudioSeq = 0; // 0: none
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Text {
        std::string text; // UTF-8
        friend bool operator==(const Text& a, const Text& b);
    };
    struct Magnify {
        float x = 0, y = 0, scaleDelta = 0;
        ScrollPhase phase = ScrollPhase::began;
        friend bool operator==(const Magnify&, const Magnify&) = default;
    };

    // In case order, so index + 1 is the wire type.
    using Value = std::variant<PointerMove, PointerButton, Scroll, Key, Text, Magnify>;
    Value value;

    InputMessage() : value(PointerMove{}) {}
    InputMessage(PointerMove m) : value(m) {}
    InputMessage(PointerButton m) : value(m) {}
    InputMessage(Scroll m) : value(m) {}
    InputMessage(Key m) : value(m) {}
    InputMessage(Text m) : value(std::move(m)) {}
    InputMessage(Magnify m) : value(m) {}

    Case kind() const { return static_cast<Case>(value.index() + 1); }
    // The wire type, 1 to 6.
    uint8_t type() const { return static_cast<uint8_t>(value.index() + 1); }

    template <class T> const T* get() const { return std::get_if<T>(&value); }

    friend bool operator==(const InputMessage&, const InputMessage&) = default;
};

// "pointerMove", "pointerButton", "scroll", "key", "text", "magnify".
const char* name(InputMessage::Case kind);

// A message with the client's sequence number and its timestamp (nanoseconds of the client's own clock).
struct InputEvent {
    uint32_t seq = 0;
    uint64_t clientTime = 0;
    InputMessage message;

    friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

} // namespace kestrune
