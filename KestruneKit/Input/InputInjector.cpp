/*
 * Replays decoded client input as injected events and tracks what is held down. Both handle()
 * overloads lead to inject(), which drops input without the accessibility permission and otherwise
 * sends each message to the step for its kind. The steps update the lists of held keys, buttons
 * and modifiers, and post() then adds the current location and modifier flags to the event. Those
 * lists also let releaseAll() undo what is still pressed when the injector goes away.
 */
#include "KestruneKit/Input/InputInjector.hpp"

#include "KestruneKit/Wire/InputCodec.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>

namespace kestrune {

namespace {

constexpr uint64_t clickInterval = 500'000'000; // ns of the client's clock, inclusive
constexpr double clickSlop = 4.0;               // points per axis, inclusive

// An infinite or NaN delta counts as no movement on that axis.
double finiteOrZero(float value) {
    return std::isfinite(value) ? double(value) : 0.0;
}

std::string utf8Of(const icu::UnicodeString& units, int32_t start, int32_t end) {
    std::string out;
    units.tempSubStringBetween(start, end).toUTF8String(out);
    return out;
}

// Without grapheme data: pieces still never exceed the limit nor cut a surrogate pair.
std::vector<std::string> codePointPieces(const icu::UnicodeString& units) {
    std::vector<std::string> pieces;
    int32_t start = 0;
    while (start < units.length()) {
        int32_t end = std::min<int32_t>(units.length(), start + int32_t(InputInjector::maxTextPieceUnits));
        // A trail unit at the cut means a surrogate pair straddles it, so the cut moves back by
        // one, unless that would leave an empty piece and stop the loop from advancing.
        if (end < units.length() && U16_IS_TRAIL(units.charAt(end)) && end - 1 > start) --end;
        pieces.push_back(utf8Of(units, start, end));
        start = end;
    }
    return pieces;
}

} // namespace

// Starting at the centre of the mapped area gives key events a location before any pointer message
// has arrived.
InputInjector::InputInjector(PointerMapping mapping, std::shared_ptr<EventSink> sink, InputPermissions permissions)
    : sink_(std::move(sink)), permissions_(permissions),
      mapping_(mapping), location_{mapping.bounds.midX(), mapping.bounds.midY()} {}

InputInjector::~InputInjector() {
    // Keys and buttons still down would otherwise stay pressed on the desktop after the session;
    // sink_ is still alive at this point.
    releaseAll();
}

bool InputInjector::handle(const Frame& frame) {
    InputEvent event;
    try {
        event = InputCodec::decode(frame);
    } catch (const InputCodec::Error& error) {
        report(Problem::decodeFailed(error.description()));
        return false;
    }
    inject(event);
    return true;
}

void InputInjector::handle(const InputEvent& event) {
    inject(event);
}

void InputInjector::updatePermissions(const InputPermissions& permissions) {
    // Gaining the permission re-arms the report, so a later loss is reported once more.
    if (!permissions_.accessibility && permissions.accessibility) reportedAccessibilityDenied_ = false;
    permissions_ = permissions;
}

std::vector<uint16_t> InputInjector::heldKeyCodes() const {
    std::vector<uint16_t> codes;
    for (const auto& key : heldModifiers_)
        codes.push_back(key.keyCode);
    codes.insert(codes.end(), heldKeys_.begin(), heldKeys_.end());
    return codes;
}

uint64_t InputInjector::flagsRawValue() const {
    uint64_t flags = 0;
    for (const auto& key : heldModifiers_)
        flags |= key.flagBits();
    return flags;
}

void InputInjector::post(InjectedEvent::Kind kind, int64_t clickCount) {
    // Location and flags are read at this moment, so callers must change location_ and
    // heldModifiers_ before posting.
    sink_->post(InjectedEvent(std::move(kind), location_, flagsRawValue(), clickCount));
}

void InputInjector::report(const Problem& problem) {
    if (onProblem) onProblem(problem);
}

void InputInjector::inject(const InputEvent& event) {
    using Kind = InjectedEvent::Kind;
    if (!permissions_.accessibility) {
        // Reported once per loss of permission rather than for every dropped event. Dropped input
        // does not touch the held lists.
        if (!reportedAccessibilityDenied_) {
            reportedAccessibilityDenied_ = true;
            report(Problem::accessibilityDenied());
        }
        return;
    }
    const InputMessage& message = event.message;
    switch (message.kind()) {
    case InputMessage::Case::pointerMove: {
        const auto& move = *message.get<InputMessage::PointerMove>();
        location_ = mapping_.point(move.x, move.y);
        // With several buttons held, the most recently pressed one decides which drag is posted.
        post(Kind::mouseMove(heldButtons_.empty() ? std::nullopt : std::optional(heldButtons_.back())));
        break;
    }
    case InputMessage::Case::pointerButton: {
        const auto& press = *message.get<InputMessage::PointerButton>();
        location_ = mapping_.point(press.x, press.y);
        buttonStep(press.button, press.down, event.clientTime);
        break;
    }
    case InputMessage::Case::scroll: {
        const auto& scroll = *message.get<InputMessage::Scroll>();
        location_ = mapping_.point(scroll.x, scroll.y);
        post(Kind::scroll(finiteOrZero(scroll.dx), finiteOrZero(scroll.dy), ScrollUnit::pixel, scroll.phase));
        break;
    }
    case InputMessage::Case::key: {
        const auto& key = *message.get<InputMessage::Key>();
        // The wait comes before the key takes effect; a sequence number of 0 means there is
        // nothing to wait for.
        if (key.afterAudioSeq != 0 && waitForAudioPacket) waitForAudioPacket(key.afterAudioSeq);
        keyStep(key.keyCode, key.down, key.modifiers);
        break;
    }
    case InputMessage::Case::text: {
        const auto& text = message.get<InputMessage::Text>()->text;
        if (text.empty()) break;
        for (auto& piece : textPieces(text))
            post(Kind::text(std::move(piece)));
        break;
    }
    case InputMessage::Case::magnify:
        report(Problem::unsupported("magnify"));
        break;
    }
}

void InputInjector::buttonStep(PointerButton button, bool down, uint64_t time) {
    auto held = std::find(heldButtons_.begin(), heldButtons_.end(), button);
    if (down) {
        // A second press of a held button, or a release of one that is not held, changes nothing
        // and posts nothing.
        if (held != heldButtons_.end()) return;
        heldButtons_.push_back(button);
        post(InjectedEvent::Kind::mouseDown(button), clickCount(button, time));
    } else {
        if (held == heldButtons_.end()) return;
        heldButtons_.erase(held);
        // The release repeats the count of the latest press, so both halves of a double click
        // carry 2.
        post(InjectedEvent::Kind::mouseUp(button), lastClick_ ? lastClick_->count : 1);
    }
}

int64_t InputInjector::clickCount(PointerButton button, uint64_t time) {
    int64_t count = 1;
    // Each press is compared with the one before it, not with the first: presses at 0, 400 and 800
    // ms on one spot count 1, 2, 3. Checking the order of the times first keeps the unsigned
    // subtraction from wrapping.
    if (lastClick_ && lastClick_->button == button && time >= lastClick_->time &&
        time - lastClick_->time <= clickInterval && std::abs(location_.x - lastClick_->location.x) <= clickSlop &&
        std::abs(location_.y - lastClick_->location.y) <= clickSlop)
        count = lastClick_->count + 1;
    lastClick_ = Click{button, time, location_, count};
    return count;
}

void InputInjector::keyStep(uint16_t keyCode, bool down, InputModifiers modifiers) {
    if (auto modifier = ModifierKey::named(keyCode)) {
        modifierStep(*modifier, down);
        return;
    }
    // Done before the key is posted, so that its flags no longer include modifiers the client has
    // already let go.
    releaseStaleModifiers(modifiers.heldMask());
    if (down) {
        // A repeated key-down is posted again but listed once, so releaseAll() sends a single
        // key-up for it.
        if (std::find(heldKeys_.begin(), heldKeys_.end(), keyCode) == heldKeys_.end()) heldKeys_.push_back(keyCode);
        post(InjectedEvent::Kind::keyDown(keyCode));
    } else {
        std::erase(heldKeys_, keyCode);
        post(InjectedEvent::Kind::keyUp(keyCode));
    }
}

void InputInjector::modifierStep(const ModifierKey& key, bool down) {
    auto held = std::find(heldModifiers_.begin(), heldModifiers_.end(), key);
    if (down) {
        if (held != heldModifiers_.end()) return;
        heldModifiers_.push_back(key);
    } else {
        if (held == heldModifiers_.end()) return;
        heldModifiers_.erase(held);
    }
    // The list has already changed, so the flags include a modifier just pressed and leave out one
    // just released.
    post(InjectedEvent::Kind::flagsChanged(key.keyCode));
}

void InputInjector::releaseStaleModifiers(uint16_t heldMask) {
    std::vector<std::string> released;
    // Names are gathered first, in the order pressed, because the loop below erases the entries.
    for (const auto& key : heldModifiers_)
        if ((key.wireBit.rawValue & heldMask) == 0) released.push_back(key.name);
    if (released.empty()) return;
    // Walking backwards keeps the remaining indexes valid across erasures. With Shift and Control
    // held and a mask holding only Shift, Control alone is released.
    for (size_t i = heldModifiers_.size(); i-- > 0;) {
        if ((heldModifiers_[i].wireBit.rawValue & heldMask) != 0) continue;
        uint16_t keyCode = heldModifiers_[i].keyCode;
        heldModifiers_.erase(heldModifiers_.begin() + std::ptrdiff_t(i));
        post(InjectedEvent::Kind::flagsChanged(keyCode));
    }
    report(Problem::modifierDrift(std::move(released)));
}

void InputInjector::releaseAll() {
    // Modifiers go last, so the key and button releases still carry the flags they were pressed
    // under. Each entry leaves its list before its release is posted.
    while (!heldKeys_.empty()) {
        uint16_t keyCode = heldKeys_.back();
        std::erase(heldKeys_, keyCode);
        post(InjectedEvent::Kind::keyUp(keyCode));
    }
    while (!heldButtons_.empty()) {
        PointerButton button = heldButtons_.back();
        heldButtons_.pop_back();
        post(InjectedEvent::Kind::mouseUp(button), 1);
    }
    while (!heldModifiers_.empty()) {
        uint16_t keyCode = heldModifiers_.back().keyCode;
        heldModifiers_.pop_back();
        post(InjectedEvent::Kind::flagsChanged(keyCode));
    }
}

std::vector<std::string> InputInjector::textPieces(const std::string& text) {
    icu::UnicodeString units = icu::UnicodeString::fromUTF8(text);
    // The limit counts UTF-16 units, not bytes; text that fits is returned unconverted.
    if (size_t(units.length()) <= maxTextPieceUnits) return {text};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> graphemes(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !graphemes) return codePointPieces(units);
    graphemes->setText(units);
    std::vector<std::string> pieces;
    int32_t pieceStart = 0;
    int32_t clusterStart = graphemes->first();
    for (int32_t clusterEnd = graphemes->next(); clusterEnd != icu::BreakIterator::DONE;
         clusterStart = clusterEnd, clusterEnd = graphemes->next()) {
        // The cut falls before the cluster that would overflow. Were the limit 4, clusters of 3, 2
        // and 2 units would give pieces of 3 and 4. A single cluster over the limit is kept whole
        // as a piece of its own.
        if (size_t(clusterEnd - pieceStart) > maxTextPieceUnits && clusterStart > pieceStart) {
            pieces.push_back(utf8Of(units, pieceStart, clusterStart));
            pieceStart = clusterStart;
        }
    }
    // The loop only cuts when a later cluster overflows, so the last piece is still open and is
    // added separately.
    if (units.length() > pieceStart) pieces.push_back(utf8Of(units, pieceStart, units.length()));
    return pieces;
}

} // namespace kestrune
