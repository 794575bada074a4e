/*
 * Builds and compares the kinds of injected event. Each factory starts from a default Kind and
 * sets only the fields its case uses, so the rest keep their defaults. Equality follows the same
 * split and looks only at the fields of the shared case.
 */
#include "KestruneKit/Input/InjectedEvent.hpp"

namespace kestrune {

using Kind = InjectedEvent::Kind;

namespace {

Kind make(Kind::Case kind) {
    Kind k;
    k.kind = kind;
    return k;
}

// The button is optional because a move may have none held; the press and release factories pass
// one in.
Kind withButton(Kind::Case kind, std::optional<PointerButton> button) {
    Kind k = make(kind);
    k.button = button;
    return k;
}

Kind withKey(Kind::Case kind, uint16_t keyCode) {
    Kind k = make(kind);
    k.keyCode = keyCode;
    return k;
}

} // namespace

Kind Kind::mouseMove(std::optional<PointerButton> held) {
    return withButton(Case::mouseMove, held);
}
Kind Kind::mouseDown(PointerButton button) {
    return withButton(Case::mouseDown, button);
}
Kind Kind::mouseUp(PointerButton button) {
    return withButton(Case::mouseUp, button);
}
Kind Kind::keyDown(uint16_t keyCode) {
    return withKey(Case::keyDown, keyCode);
}
Kind Kind::keyUp(uint16_t keyCode) {
    return withKey(Case::keyUp, keyCode);
}
Kind Kind::flagsChanged(uint16_t keyCode) {
    return withKey(Case::flagsChanged, keyCode);
}

Kind Kind::scroll(double dx, double dy, ScrollUnit unit, ScrollPhase phase) {
    Kind k = make(Case::scroll);
    k.dx = dx;
    k.dy = dy;
    k.unit = unit;
    k.phase = phase;
    return k;
}

Kind Kind::text(std::string characters) {
    Kind k = make(Case::text);
    k.characters = std::move(characters);
    return k;
}

bool operator==(const Kind& a, const Kind& b) {
    // Once the cases match, one switch on a.kind serves both sides.
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case Kind::Case::mouseMove:
    case Kind::Case::mouseDown:
    case Kind::Case::mouseUp:
        return a.button == b.button;
    case Kind::Case::scroll:
        // Plain float comparison, so a scroll with a NaN delta is not equal even to itself.
        return a.dx == b.dx && a.dy == b.dy && a.unit == b.unit && a.phase == b.phase;
    case Kind::Case::keyDown:
    case Kind::Case::keyUp:
    case Kind::Case::flagsChanged:
        return a.keyCode == b.keyCode;
    case Kind::Case::text:
        // Wrapping the strings in Text borrows the message type's own equality instead of
        // comparing bytes.
        return InputMessage::Text{a.characters} == InputMessage::Text{b.characters};
    }
    return false;
}

} // namespace kestrune
