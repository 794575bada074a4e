#include "KestrunePlatform/Events/XTestEventPoster.hpp"

#include "KestruneKit/Input/ModifierKey.hpp"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace kestrune {

namespace {

// Mac virtual key code -> keysym, by key position on an ANSI keyboard. Codes without an X counterpart stay 0:
// Fn (63) lives in the keyboard's firmware on PCs, the JIS yen/underscore keys (93, 94) have no keysym of their
// own on the layouts X offers by default.
constexpr std::array<KeySym, 128> keysymTable = [] {
    std::array<KeySym, 128> t{};
    const char* letters = "asdfhgzxcv";
    for (int i = 0; i < 10; ++i)
        t[i] = KeySym(letters[i]);
    t[10] = XK_less; // ISO section key: the 102nd key of PC keyboards
    t[11] = XK_b, t[12] = XK_q, t[13] = XK_w, t[14] = XK_e, t[15] = XK_r, t[16] = XK_y, t[17] = XK_t;
    t[18] = XK_1, t[19] = XK_2, t[20] = XK_3, t[21] = XK_4, t[22] = XK_6, t[23] = XK_5, t[24] = XK_equal;
    t[25] = XK_9, t[26] = XK_7, t[27] = XK_minus, t[28] = XK_8, t[29] = XK_0, t[30] = XK_bracketright;
    t[31] = XK_o, t[32] = XK_u, t[33] = XK_bracketleft, t[34] = XK_i, t[35] = XK_p, t[36] = XK_Return;
    t[37] = XK_l, t[38] = XK_j, t[39] = XK_apostrophe, t[40] = XK_k, t[41] = XK_semicolon, t[42] = XK_backslash;
    t[43] = XK_comma, t[44] = XK_slash, t[45] = XK_n, t[46] = XK_m, t[47] = XK_period, t[48] = XK_Tab;
    t[49] = XK_space, t[50] = XK_grave, t[51] = XK_BackSpace, t[53] = XK_Escape;
    t[54] = XK_Super_R, t[55] = XK_Super_L, t[56] = XK_Shift_L, t[57] = XK_Caps_Lock, t[58] = XK_Alt_L;
    t[59] = XK_Control_L, t[60] = XK_Shift_R, t[61] = XK_Alt_R, t[62] = XK_Control_R;
    t[64] = XK_F17, t[65] = XK_KP_Decimal, t[67] = XK_KP_Multiply, t[69] = XK_KP_Add, t[71] = XK_Num_Lock;
    t[72] = XF86XK_AudioRaiseVolume, t[73] = XF86XK_AudioLowerVolume, t[74] = XF86XK_AudioMute;
    t[75] = XK_KP_Divide, t[76] = XK_KP_Enter, t[78] = XK_KP_Subtract, t[79] = XK_F18, t[80] = XK_F19;
    t[81] = XK_KP_Equal, t[82] = XK_KP_0, t[83] = XK_KP_1, t[84] = XK_KP_2, t[85] = XK_KP_3, t[86] = XK_KP_4;
    t[87] = XK_KP_5, t[88] = XK_KP_6, t[89] = XK_KP_7, t[90] = XK_F20, t[91] = XK_KP_8, t[92] = XK_KP_9;
    t[96] = XK_F5, t[97] = XK_F6, t[98] = XK_F7, t[99] = XK_F3, t[100] = XK_F8, t[101] = XK_F9;
    t[102] = XK_Eisu_toggle, t[103] = XK_F11, t[104] = XK_Hiragana_Katakana, t[105] = XK_F13, t[106] = XK_F16;
    t[107] = XK_F14, t[109] = XK_F10, t[110] = XK_Menu, t[111] = XK_F12, t[113] = XK_F15;
    t[114] = XK_Insert; // the Help key sits where PC keyboards have Insert
    t[115] = XK_Home, t[116] = XK_Prior, t[117] = XK_Delete, t[118] = XK_F4, t[119] = XK_End, t[120] = XK_F2;
    t[121] = XK_Next, t[122] = XK_F1, t[123] = XK_Left, t[124] = XK_Right, t[125] = XK_Down, t[126] = XK_Up;
    return t;
}();

// Xlib's default handler ends the process on any protocol error; a refused request only loses that event.
int ignoreXError(Display*, XErrorEvent*) {
    return 0;
}

int clampedPixel(double value) {
    if (!std::isfinite(value)) return 0;
    double floored = std::floor(value);
    return int(std::clamp(floored, -32768.0, 32767.0)); // X coordinates are 16-bit
}

// The keysym that types one code point: Latin-1 keysyms are the code point, others the Unicode keysym range.
KeySym keysymForCodePoint(char32_t c) {
    if (c == U'\n' || c == U'\r') return XK_Return;
    if (c == U'\t') return XK_Tab;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0x10FFFF) return NoSymbol;
    if (c <= 0xFF) return KeySym(c);
    return KeySym(0x01000000 | c);
}

std::vector<KeySym> keysymsOf(const std::u16string& text) {
    std::vector<KeySym> out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c == u'\n' && i > 0 && text[i - 1] == u'\r') continue; // CR LF is one line break
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            continue; // a lone surrogate types nothing
        }
        if (KeySym sym = keysymForCodePoint(c); sym != NoSymbol) out.push_back(sym);
    }
    return out;
}

} // namespace

const char* XTestEventPoster::Error::what() const noexcept {
    switch (kind) {
    case Case::cannotOpenDisplay:
        return "XTestEventPoster.Error.cannotOpenDisplay";
    case Case::noXTest:
        return "XTestEventPoster.Error.noXTest";
    }
    return "XTestEventPoster.Error";
}

std::shared_ptr<XTestEventPoster> XTestEventPoster::open(const std::string& displayName) {
    XSetErrorHandler(ignoreXError);
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) throw Error(Error::Case::cannotOpenDisplay);
    int eventBase, errorBase, major, minor;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
        XCloseDisplay(display);
        throw Error(Error::Case::noXTest);
    }
    return std::shared_ptr<XTestEventPoster>(new XTestEventPoster(display));
}

XTestEventPoster::XTestEventPoster(Display* display) : display_(display) {}

// Keycodes without any keysym are free to borrow for typing text. Asked afresh each time: another client or a
// layout switch may have put keys on them since, and a keycode lent to a character that now carries anything
// else is no longer ours.
std::vector<uint8_t> XTestEventPoster::freeKeycodes() {
    std::vector<uint8_t> free;
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(display_, &minKeycode, &maxKeycode);
    KeySym* map = XGetKeyboardMapping(display_, KeyCode(minKeycode), maxKeycode - minKeycode + 1, &keysymsPerKeycode_);
    if (!map || keysymsPerKeycode_ < 1) {
        if (map) XFree(map);
        lent_.clear();
        return free;
    }
    auto row = [&](int code) { return map + (code - minKeycode) * keysymsPerKeycode_; };
    std::erase_if(lent_, [&](const Lent& lent) {
        if (lent.keycode < minKeycode || lent.keycode > maxKeycode) return true;
        const KeySym* r = row(lent.keycode);
        return r[0] != lent.symbol ||
               !std::all_of(r, r + keysymsPerKeycode_, [&](KeySym s) { return s == lent.symbol || s == NoSymbol; });
    });
    for (int code = minKeycode; code <= maxKeycode; ++code) {
        const KeySym* r = row(code);
        if (std::all_of(r, r + keysymsPerKeycode_, [](KeySym s) { return s == NoSymbol; }))
            free.push_back(uint8_t(code));
    }
    XFree(map);
    return free;
}

void XTestEventPoster::setKeysym(uint8_t keycode, unsigned long symbol) {
    std::vector<KeySym> row(size_t(keysymsPerKeycode_), NoSymbol);
    row[0] = symbol;
    if (row.size() > 1) row[1] = symbol; // the same character with Shift held
    XChangeKeyboardMapping(display_, keycode, keysymsPerKeycode_, row.data(), 1);
}

// The server tells every client of each keyboard mapping change, ours included; unread, those notices would pile
// up in Xlib's queue for as long as the session types.
void XTestEventPoster::discardEvents() {
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
}

XTestEventPoster::~XTestEventPoster() {
    giveBackKeycodes();
    XCloseDisplay(display_);
}

uint64_t XTestEventPoster::keysymForMacKeyCode(uint16_t keyCode) {
    return keyCode < keysymTable.size() ? keysymTable[keyCode] : NoSymbol;
}

void XTestEventPoster::post(const SystemEvent& event) {
    using Type = SystemEvent::Type;
    std::lock_guard<std::mutex> guard(lock_);
    discardEvents();
    switch (event.type) {
    case Type::mouseMoved:
    case Type::leftMouseDragged:
    case Type::rightMouseDragged:
    case Type::otherMouseDragged:
        moveTo(event);
        break;
    case Type::leftMouseDown:
        moveTo(event), button(Button1, true);
        break;
    case Type::leftMouseUp:
        moveTo(event), button(Button1, false);
        break;
    case Type::rightMouseDown:
        moveTo(event), button(Button3, true);
        break;
    case Type::rightMouseUp:
        moveTo(event), button(Button3, false);
        break;
    case Type::otherMouseDown:
        moveTo(event), button(Button2, true);
        break;
    case Type::otherMouseUp:
        moveTo(event), button(Button2, false);
        break;
    case Type::keyDown:
        if (!event.unicodeString.empty())
            type(event.unicodeString);
        else
            key(event.keyCode, true);
        break;
    case Type::keyUp:
        key(event.keyCode, false);
        break;
    case Type::flagsChanged:
        flagsChanged(event);
        break;
    case Type::scrollWheel:
        scroll(event);
        break;
    }
    XFlush(display_);
}

int XTestEventPoster::queuedEventsForTesting() {
    std::lock_guard<std::mutex> guard(lock_);
    return XQLength(display_);
}

void XTestEventPoster::sync() {
    std::lock_guard<std::mutex> guard(lock_);
    XSync(display_, False);
}

void XTestEventPoster::moveTo(const SystemEvent& event) {
    if (!event.location) return;
    XTestFakeMotionEvent(display_, DefaultScreen(display_), clampedPixel(event.location->x),
                         clampedPixel(event.location->y), CurrentTime);
}

void XTestEventPoster::button(unsigned int xButton, bool down) {
    XTestFakeButtonEvent(display_, xButton, down ? True : False, CurrentTime);
}

void XTestEventPoster::key(uint16_t macKeyCode, bool down) {
    // Repeats and the release go to the keycode the key went down on, even if the layout has moved its keysym.
    if (auto pressed = pressedKeycodes_.find(macKeyCode); pressed != pressedKeycodes_.end()) {
        XTestFakeKeyEvent(display_, pressed->second, down ? True : False, CurrentTime);
        if (!down) pressedKeycodes_.erase(pressed);
        return;
    }
    KeySym sym = keysymForMacKeyCode(macKeyCode);
    if (sym == NoSymbol) return;
    KeyCode code = XKeysymToKeycode(display_, sym);
    if (code == 0) return; // the server's keyboard has no such key
    if (down) pressedKeycodes_.emplace(macKeyCode, code);
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
}

void XTestEventPoster::flagsChanged(const SystemEvent& event) {
    // The event's flags say whether the modifier is now down: its side bit, or its family bit where it has none.
    auto modifier = ModifierKey::named(event.keyCode);
    if (!modifier) return;
    uint64_t bit = modifier->deviceBit != 0 ? modifier->deviceBit : modifier->mask;
    key(event.keyCode, (event.flags & bit) != 0);
}

void XTestEventPoster::scroll(const SystemEvent& event) {
    int64_t clicks1 = event.wheel1;
    int64_t clicks2 = event.wheel2;
    if (event.scrollUnit == SystemEvent::ScrollUnit::pixel) {
        if (event.field(SystemEvent::Field::scrollPhase) == 1) pixelRemainder1_ = pixelRemainder2_ = 0; // began
        auto whole = [](int64_t& remainder, int64_t pixels) {
            remainder += pixels;
            int64_t clicks = remainder / pixelsPerWheelClick;
            remainder -= clicks * pixelsPerWheelClick;
            if (clicks > maxWheelClicks || clicks < -maxWheelClicks) remainder = 0;
            return clicks;
        };
        clicks1 = whole(pixelRemainder1_, event.wheel1);
        clicks2 = whole(pixelRemainder2_, event.wheel2);
    }
    clickWheel(clicks1, Button4, Button5); // positive: up
    clickWheel(clicks2, 6, 7);             // positive: left
}

void XTestEventPoster::clickWheel(int64_t clicks, unsigned int positiveButton, unsigned int negativeButton) {
    unsigned int wheel = clicks > 0 ? positiveButton : negativeButton;
    int64_t count = std::min<int64_t>(clicks > 0 ? clicks : -clicks, maxWheelClicks);
    for (int64_t i = 0; i < count; ++i) {
        XTestFakeButtonEvent(display_, wheel, True, CurrentTime);
        XTestFakeButtonEvent(display_, wheel, False, CurrentTime);
    }
}

// Each character is typed on a keycode lent to it. The loan outlasts the key press: clients look the keysym up
// when they get to the event, long after it was sent, and must still find it there. A lent keycode is reused
// for the same character later; when none is free, the one unused longest goes to the new character.
void XTestEventPoster::type(const std::u16string& text) {
    std::vector<KeySym> symbols = keysymsOf(text);
    if (symbols.empty()) return;
    std::vector<uint8_t> free = freeKeycodes();
    size_t next = 0;
    while (next < symbols.size()) {
        // One batch: characters typed in order until a keycode pressed in this batch would have to be lent anew.
        const uint64_t batch = ++typingBatch_;
        std::vector<uint8_t> sequence;
        for (; next < symbols.size(); ++next) {
            auto lent =
                std::find_if(lent_.begin(), lent_.end(), [&](const Lent& l) { return l.symbol == symbols[next]; });
            if (lent == lent_.end()) {
                if (!free.empty()) {
                    lent = lent_.insert(lent_.end(), Lent{symbols[next], free.back(), 0});
                    free.pop_back();
                } else {
                    lent = std::min_element(lent_.begin(), lent_.end(),
                                            [](const Lent& a, const Lent& b) { return a.lastBatch < b.lastBatch; });
                    if (lent == lent_.end() || lent->lastBatch == batch) break;
                    lent->symbol = symbols[next];
                }
                setKeysym(lent->keycode, lent->symbol);
            }
            lent->lastBatch = batch;
            sequence.push_back(lent->keycode);
        }
        if (sequence.empty()) break; // no keycode to lend at all
        for (uint8_t code : sequence) {
            XTestFakeKeyEvent(display_, code, True, CurrentTime);
            XTestFakeKeyEvent(display_, code, False, CurrentTime);
        }
        if (afterTypingBatchForTesting) {
            XSync(display_, False);
            afterTypingBatchForTesting();
        }
    }
    XSync(display_, False);
}

// The lent keycodes go back to carrying nothing, unless someone else has taken them meanwhile.
void XTestEventPoster::giveBackKeycodes() {
    if (lent_.empty()) return;
    freeKeycodes(); // drops the loans others have overwritten
    for (const auto& lent : lent_)
        setKeysym(lent.keycode, NoSymbol);
    lent_.clear();
    XSync(display_, False);
}

} // namespace kestrune
