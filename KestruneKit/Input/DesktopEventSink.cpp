/*
 * Translates injected pointer, scroll, key and text events into desktop events for the poster.
 * post() runs build() and forwards the result, if there is one. build() keeps no state between
 * calls: a switch fills what belongs to the kind of event, then the modifier flags and the
 * user-data tag are added to whatever came out.
 */
#include "KestruneKit/Input/DesktopEventSink.hpp"

#include <unicode/unistr.h>

#include <cmath>
#include <cstdint>

namespace kestrune {

namespace {

using Type = SystemEvent::Type;
using Field = SystemEvent::Field;

// Halves away from zero, clamped to the wheel's 32-bit range; checked before converting.
int32_t wheelValue(double delta) {
    // NaN would pass both range checks below, and converting it to an integer is undefined.
    if (std::isnan(delta)) return 0;
    double rounded = std::round(delta);
    if (rounded >= double(INT32_MAX)) return INT32_MAX;
    if (rounded <= double(INT32_MIN)) return INT32_MIN;
    return int32_t(rounded);
}

int64_t buttonNumber(PointerButton button) {
    switch (button) {
    case PointerButton::left:
        return 0;
    case PointerButton::right:
        return 1;
    case PointerButton::middle:
        return 2;
    }
    return 0;
}

Type mouseType(InjectedEvent::Kind::Case kind, std::optional<PointerButton> button) {
    using Case = InjectedEvent::Kind::Case;
    // With a button present, a move becomes a drag of that button, so the absent button has to be
    // settled before the table lookup.
    if (!button) return Type::mouseMoved;
    static constexpr Type table[3][3] = {
        {Type::leftMouseDragged, Type::rightMouseDragged, Type::otherMouseDragged},
        {Type::leftMouseDown, Type::rightMouseDown, Type::otherMouseDown},
        {Type::leftMouseUp, Type::rightMouseUp, Type::otherMouseUp},
    };
    // Rows follow the kind and columns follow buttonNumber(): releasing the right button is row 2,
    // column 1, rightMouseUp. The middle button lands in the "other" column.
    int row = kind == Case::mouseMove ? 0 : kind == Case::mouseDown ? 1 : 2;
    return table[row][buttonNumber(*button)];
}

SystemEvent keyboardEvent(uint16_t keyCode, bool down) {
    SystemEvent e;
    e.type = down ? Type::keyDown : Type::keyUp;
    e.keyCode = keyCode;
    e.keyDown = down;
    return e;
}

} // namespace

std::optional<SystemEvent> DesktopEventSink::build(const InjectedEvent& event) {
    using Case = InjectedEvent::Kind::Case;
    const auto& kind = event.kind;
    SystemEvent e;
    switch (kind.kind) {
    case Case::mouseMove:
    case Case::mouseDown:
    case Case::mouseUp:
        e.type = mouseType(kind.kind, kind.button);
        e.location = event.location;
        e.mouseButton = kind.button ? buttonNumber(*kind.button) : 0;
        e.fields[Field::mouseClickState] = event.clickCount;
        break;
    case Case::scroll:
        e.type = Type::scrollWheel;
        e.scrollUnit = kind.unit == ScrollUnit::line ? SystemEvent::ScrollUnit::line : SystemEvent::ScrollUnit::pixel;
        e.wheelCount = 2;
        // Vertical comes first: dx 1.6 with dy -3 gives wheel1 -3 and wheel2 2.
        e.wheel1 = wheelValue(kind.dy);
        e.wheel2 = wheelValue(kind.dx);
        // Only pixel scrolling carries the continuous mark and a phase; momentum goes in a field
        // of its own, leaving scrollPhase unset.
        if (kind.unit == ScrollUnit::pixel) {
            e.fields[Field::scrollIsContinuous] = 1;
            switch (kind.phase) {
            case ScrollPhase::began:
                e.fields[Field::scrollPhase] = 1;
                break;
            case ScrollPhase::changed:
                e.fields[Field::scrollPhase] = 2;
                break;
            case ScrollPhase::ended:
                e.fields[Field::scrollPhase] = 4;
                break;
            case ScrollPhase::momentum:
                e.fields[Field::scrollMomentumPhase] = 2;
                break;
            }
        }
        break;
    case Case::keyDown:
        e = keyboardEvent(kind.keyCode, true);
        break;
    case Case::keyUp:
        e = keyboardEvent(kind.keyCode, false);
        break;
    case Case::flagsChanged:
        // Press and release of a modifier are built alike, with keyDown true; the flags set below
        // tell which modifiers are still held.
        e = keyboardEvent(kind.keyCode, true);
        e.type = Type::flagsChanged;
        break;
    case Case::text: {
        // A key-down with no text would press key 0 and, with no key-up ever following, leave it held.
        if (kind.characters.empty()) return std::nullopt;
        e = keyboardEvent(0, true);
        icu::UnicodeString units = icu::UnicodeString::fromUTF8(kind.characters);
        e.unicodeString.assign(reinterpret_cast<const char16_t*>(units.getBuffer()), size_t(units.length()));
        break;
    }
    }
    // This must follow the switch: the keyboard cases replace e as a whole and would wipe flags or
    // fields set earlier.
    e.flags = event.flagsRawValue;
    e.fields[Field::sourceUserData] = userDataTag;
    return e;
}

void DesktopEventSink::post(const InjectedEvent& event) {
    if (!poster_) return;
    if (auto built = build(event)) poster_->post(*built);
}

} // namespace kestrune
