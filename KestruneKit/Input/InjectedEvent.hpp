#pragma once

#include "KestruneKit/Input/Geometry.hpp"
#include "KestruneKit/Wire/InputMessage.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kestrune {

enum class ScrollUnit : uint8_t { pixel = 0, line = 1 };

// One event the injector wants posted, before a sink turns it into desktop input.
struct InjectedEvent {
    // What happens; key codes are Mac virtual key codes.
    struct Kind {
        enum class Case : uint8_t { mouseMove, mouseDown, mouseUp, scroll, keyDown, keyUp, flagsChanged, text };
        Case kind = Case::mouseMove;
        std::optional<PointerButton> button;    // mouseMove: the held button, if any; mouseDown/mouseUp: the button
        double dx = 0, dy = 0;                  // scroll, in steps of the unit
        ScrollUnit unit = ScrollUnit::pixel;    // scroll
        ScrollPhase phase = ScrollPhase::began; // scroll
        uint16_t keyCode = 0;                   // keyDown, keyUp, flagsChanged
        std::string characters;                 // text, UTF-8

        static Kind mouseMove(std::optional<PointerButton> held);
        static Kind mouseDown(PointerButton button);
        static Kind mouseUp(PointerButton button);
        static Kind scroll(double dx, double dy, ScrollUnit unit, ScrollPhase phase);
        static Kind keyDown(uint16_t keyCode);
        static Kind keyUp(uint16_t keyCode);
        static Kind flagsChanged(uint16_t keyCode);
        static Kind text(std::string characters);

        // Same case and equal values of that case; floats by value, texts under canonical equivalence.
        friend bool operator==(const Kind& a, const Kind& b);
    };

    Kind kind;
    Point location;             // global points
    uint64_t flagsRawValue = 0; // event-flag bits of the held modifiers
    int64_t clickCount = 1;

    InjectedEvent() = default;
    InjectedEvent(Kind kind, Point location, uint64_t flagsRawValue, int64_t clickCount)
        : kind(std::move(kind)), location(location), flagsRawValue(flagsRawValue), clickCount(clickCount) {}

    uint64_t flags() const { return flagsRawValue; }

    friend bool operator==(const InjectedEvent&, const InjectedEvent&) = default;
};

} // namespace kestrune
