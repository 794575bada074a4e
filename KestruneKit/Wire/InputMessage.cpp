/*
 * Decides when two text messages are equal and gives buttons, scroll phases and message kinds
 * their printable names. Text equality goes from cheap to costly: identical bytes first, then the
 * cases where normalising cannot help, and last a comparison of both strings in NFD through ICU.
 * Any ICU failure makes the texts unequal.
 */
#include "KestruneKit/Wire/InputMessage.hpp"

#include "KestruneKit/Support/Utf8.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace kestrune {

namespace {

// The unsigned loop variable matters: with a signed char, bytes from 0x80 up would be negative and
// pass the test.
bool isAscii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// The result in out counts only when this returns true.
bool decompose(const icu::Normalizer2& nfd, const std::string& text, icu::UnicodeString& out) {
    UErrorCode status = U_ZERO_ERROR;
    out = nfd.normalize(icu::UnicodeString::fromUTF8(text), status);
    return U_SUCCESS(status);
}

} // namespace

// Example: U+00E9 (C3 A9) and "e" plus U+0301 (65 CC 81) differ in bytes, but both decompose to
// the latter sequence and are equal. One ASCII side is not enough to skip this, since U+212A
// decomposes to plain "K".
bool operator==(const InputMessage::Text& a, const InputMessage::Text& b) {
    if (a.text == b.text) return true;
    // ASCII has no decompositions; invalid UTF-8 (only a local caller can build it) compares by bytes, as ICU
    // would map every bad sequence to U+FFFD and make different bytes equal.
    if ((isAscii(a.text) && isAscii(b.text)) || !utf8::isValid(a.text) || !utf8::isValid(b.text)) return false;
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it must not be deleted.
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || !nfd) return false;
    icu::UnicodeString da, db;
    return decompose(*nfd, a.text, da) && decompose(*nfd, b.text, db) && da == db;
}

const char* name(PointerButton button) {
    switch (button) {
    case PointerButton::left:
        return "left";
    case PointerButton::right:
        return "right";
    case PointerButton::middle:
        return "middle";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "?";
}

const char* name(ScrollPhase phase) {
    switch (phase) {
    case ScrollPhase::began:
        return "began";
    case ScrollPhase::changed:
        return "changed";
    case ScrollPhase::ended:
        return "ended";
    case ScrollPhase::momentum:
        return "momentum";
    }
    return "?";
}

const char* name(InputMessage::Case kind) {
    switch (kind) {
    case InputMessage::Case::pointerMove:
        return "pointerMove";
    case InputMessage::Case::pointerButton:
        return "pointerButton";
    case InputMessage::Case::scroll:
        return "scroll";
    case InputMessage::Case::key:
        return "key";
    case InputMessage::Case::text:
        return "text";
    case InputMessage::Case::magnify:
        return "magnify";
    }
    return "?";
}

} // namespace kestrune
