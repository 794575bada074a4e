#pragma once

#include "KestruneKit/Input/EventSink.hpp"
#include "KestruneKit/Input/InputPermissions.hpp"
#include "KestruneKit/Input/ModifierKey.hpp"
#include "KestruneKit/Input/PointerMapping.hpp"
#include "KestruneKit/Wire/Frame.hpp"
#include "KestruneKit/Wire/InputMessage.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// Turns the client's input messages into desktop events for its sink: maps pointer coordinates, counts clicks on
// the client's clock, tracks what it holds, releases stale modifiers and splits text. It never fails towards the
// caller; problems go to `onProblem` and the event concerned is dropped. Used by one thread at a time.
class InputInjector {
public:
    struct Problem {
        enum class Case { unsupported, decodeFailed, modifierDrift, accessibilityDenied };
        Case kind = Case::accessibilityDenied;
        std::string text;                  // unsupported: the message kind; decodeFailed: the error
        std::vector<std::string> released; // modifierDrift: names, oldest first

        static Problem unsupported(std::string kind) { return {Case::unsupported, std::move(kind), {}}; }
        static Problem decodeFailed(std::string error) { return {Case::decodeFailed, std::move(error), {}}; }
        static Problem modifierDrift(std::vector<std::string> released) {
            return {Case::modifierDrift, {}, std::move(released)};
        }
        static Problem accessibilityDenied() { return {Case::accessibilityDenied, {}, {}}; }

        friend bool operator==(const Problem&, const Problem&) = default;
    };

    InputInjector(PointerMapping mapping, std::shared_ptr<EventSink> sink, InputPermissions permissions);
    ~InputInjector(); // releases whatever is still held
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    // Lets a key wait for an audio packet: called with the sequence number, returns when it may go on.
    std::function<void(uint32_t)> waitForAudioPacket;
    std::function<void(const Problem&)> onProblem;

    // False (after reporting decodeFailed) when the frame does not decode.
    bool handle(const Frame& frame);
    void handle(const InputEvent& event);
    // Keys newest first, then buttons, then modifiers; a second call posts nothing.
    void releaseAll();

    void updateMapping(const PointerMapping& mapping) { mapping_ = mapping; }
    // Granting Accessibility after it was missing re-arms its report.
    void updatePermissions(const InputPermissions& permissions);

    const InputPermissions& currentPermissions() const { return permissions_; }
    // Held modifiers (oldest first), then held keys (oldest first).
    std::vector<uint16_t> heldKeyCodes() const;
    const std::vector<PointerButton>& heldPointerButtons() const { return heldButtons_; }
    Point pointerLocation() const { return location_; }
    uint64_t flagsRawValue() const;

    // At most this many UTF-16 units go into one text event.
    static constexpr size_t maxTextPieceUnits = 16;
    // The pieces a text is typed in: whole grapheme clusters, at most 16 UTF-16 units each unless a single
    // cluster is longer.
    static std::vector<std::string> textPieces(const std::string& text);

private:
    struct Click {
        PointerButton button;
        uint64_t time;
        Point location;
        int64_t count;
    };

    void inject(const InputEvent& event);
    void post(InjectedEvent::Kind kind, int64_t clickCount = 1);
    void report(const Problem& problem);
    void buttonStep(PointerButton button, bool down, uint64_t time);
    int64_t clickCount(PointerButton button, uint64_t time);
    void keyStep(uint16_t keyCode, bool down, InputModifiers modifiers);
    void modifierStep(const ModifierKey& key, bool down);
    void releaseStaleModifiers(uint16_t heldMask);

    std::shared_ptr<EventSink> sink_;
    InputPermissions permissions_;
    PointerMapping mapping_;
    Point location_;
    std::vector<PointerButton> heldButtons_;
    std::vector<uint16_t> heldKeys_;
    std::vector<ModifierKey> heldModifiers_;
    std::optional<Click> lastClick_;
    bool reportedAccessibilityDenied_ = false;
};

} // namespace kestrune
