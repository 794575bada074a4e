#pragma once

#include "KestruneKit/Input/Geometry.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kestrune {

// One desktop input event as the sink builds it, before a poster turns it into real input. The numbering of
// types, buttons and fields is the one client-side tools and our logs already speak, so it is kept as is.
struct SystemEvent {
    enum class Type : uint32_t {
        leftMouseDown = 1,
        leftMouseUp = 2,
        rightMouseDown = 3,
        rightMouseUp = 4,
        mouseMoved = 5,
        leftMouseDragged = 6,
        rightMouseDragged = 7,
        keyDown = 10,
        keyUp = 11,
        flagsChanged = 12,
        scrollWheel = 22,
        otherMouseDown = 25,
        otherMouseUp = 26,
        otherMouseDragged = 27,
    };

    // Integer fields an event can carry besides its basics.
    enum class Field : uint32_t {
        mouseClickState = 1,
        sourceUserData = 42,
        scrollIsContinuous = 88,
        scrollPhase = 99,
        scrollMomentumPhase = 123,
    };

    enum class ScrollUnit : int32_t { pixel = 0, line = 1 };

    Type type = Type::mouseMoved;
    std::optional<Point> location; // mouse events only
    int64_t mouseButton = 0;       // mouse events: left 0, right 1, middle 2
    uint16_t keyCode = 0;          // keyboard events (Mac virtual key code)
    bool keyDown = false;          // keyboard events, before a flags-changed retype
    ScrollUnit scrollUnit = ScrollUnit::pixel;
    int32_t wheelCount = 0;
    int32_t wheel1 = 0; // vertical
    int32_t wheel2 = 0; // horizontal
    int32_t wheel3 = 0;
    std::u16string unicodeString; // text typed instead of the key
    uint64_t flags = 0;
    std::map<Field, int64_t> fields;

    // 0 when the field was never set, as the desktop reads an unset field.
    int64_t field(Field which) const {
        auto it = fields.find(which);
        return it == fields.end() ? 0 : it->second;
    }
    bool hasField(Field which) const { return fields.count(which) != 0; }

    friend bool operator==(const SystemEvent&, const SystemEvent&) = default;
};

} // namespace kestrune
