#include "KestrunePlatform/Events/XTestEventPoster.hpp"

#include "KestruneKit/Input/ModifierKey.hpp"
#include "KestrunePlatform/Events/X11Connection.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <string_view>
#include <thread>

namespace kestrune {

namespace {

constexpr uint64_t capsLockFlag = 0x10000;
constexpr uint16_t macCapsLock = 57;
constexpr uint16_t macClear = 71;

// A Mac key code by the position of its key: the XKB key names it may have, the first one the layout has a
// keysym on wins (F13 to F15 sit where PC keyboards have Print Screen, Scroll Lock and Pause). Keypad keys carry the
// keysym they type, whatever the server's Num Lock says.
struct MacKey {
    std::array<const char*, 2> names{};
    KeySym keypad = NoSymbol;
};

const std::array<MacKey, 128>& macKeys() {
    static const std::array<MacKey, 128> table = [] {
        std::array<MacKey, 128> t{};
        auto set = [&](uint16_t code, const char* name, const char* fallback = nullptr) {
            t[code].names = {name, fallback};
        };
        const char* row[] = {"AC01", "AC02", "AC03", "AC04", "AC06", "AC05", "AB01", "AB02", "AC03", "AB04"};
        for (uint16_t i = 0; i < 10; ++i)
            set(i, row[i]);
        set(8, "AB03");
        set(10, "LSGT"), set(11, "AB05"), set(12, "AD01"), set(13, "AD02"), set(14, "AD03"), set(15, "AD04");
        set(16, "AD06"), set(17, "AD05"), set(18, "AE01"), set(19, "AE02"), set(20, "AE03"), set(21, "AE04");
        set(22, "AE06"), set(23, "AE05"), set(24, "AE12"), set(25, "AE09"), set(26, "AE07"), set(27, "AE11");
        set(28, "AE08"), set(29, "AE10"), set(30, "AD12"), set(31, "AD09"), set(32, "AD07"), set(33, "AD11");
        set(34, "AD08"), set(35, "AD10"), set(36, "RTRN"), set(37, "AC09"), set(38, "AC07"), set(39, "AC11");
        set(40, "AC08"), set(41, "AC10"), set(42, "BKSL"), set(43, "AB08"), set(44, "AB10"), set(45, "AB06");
        set(46, "AB07"), set(47, "AB09"), set(48, "TAB"), set(49, "SPCE"), set(50, "TLDE"), set(51, "BKSP");
        set(53, "ESC"), set(54, "RWIN"), set(55, "LWIN"), set(56, "LFSH"), set(58, "LALT"), set(59, "LCTL");
        set(60, "RTSH"), set(61, "RALT"), set(62, "RCTL"), set(64, "FK17"), set(72, "VOL+"), set(73, "VOL-");
        set(74, "MUTE"), set(79, "FK18"), set(80, "FK19"), set(90, "FK20"), set(93, "AE13"), set(94, "AB11");
        set(96, "FK05"), set(97, "FK06"), set(98, "FK07"), set(99, "FK03"), set(100, "FK08"), set(101, "FK09");
        set(102, "HJCV", "MUHE"), set(103, "FK11"), set(104, "HNGL", "HKTG"), set(105, "FK13", "PRSC");
        set(106, "FK16"), set(107, "FK14", "SCLK"), set(109, "FK10"), set(110, "COMP"), set(111, "FK12");
        set(113, "FK15", "PAUS"), set(114, "INS"), set(115, "HOME"), set(116, "PGUP"), set(117, "DELE");
        set(118, "FK04"), set(119, "END"), set(120, "FK02"), set(121, "PGDN"), set(122, "FK01"), set(123, "LEFT");
        set(124, "RGHT"), set(125, "DOWN"), set(126, "UP");
        auto keypad = [&](uint16_t code, const char* name, KeySym symbol) {
            t[code] = MacKey{{name, nullptr}, symbol};
        };
        keypad(65, "KPDL", XK_KP_Decimal), keypad(67, "KPMU", XK_KP_Multiply), keypad(69, "KPAD", XK_KP_Add);
        keypad(75, "KPDV", XK_KP_Divide), keypad(76, "KPEN", XK_KP_Enter), keypad(78, "KPSU", XK_KP_Subtract);
        keypad(81, "KPEQ", XK_KP_Equal), keypad(82, "KP0", XK_KP_0), keypad(83, "KP1", XK_KP_1);
        keypad(84, "KP2", XK_KP_2), keypad(85, "KP3", XK_KP_3), keypad(86, "KP4", XK_KP_4);
        keypad(87, "KP5", XK_KP_5), keypad(88, "KP6", XK_KP_6), keypad(89, "KP7", XK_KP_7);
        keypad(91, "KP8", XK_KP_8), keypad(92, "KP9", XK_KP_9);
        t[macClear].keypad = XK_Clear; // keypad Clear: Num Lock's position on PC keyboards
        return t;
    }();
    return table;
}

int clampedPixel(double value) {
    if (!std::isfinite(value)) return 0;
    double floored = std::floor(value);
    return int(std::clamp(floored, -32768.0, 32767.0)); // X coordinates are 16-bit
}

struct Character {
    char32_t codePoint;
    KeySym symbol;
};

// Line breaks and tabs are their keys; other control characters and lone surrogates type nothing.
std::vector<Character> charactersOf(const std::u16string& text) {
    std::vector<Character> out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c == u'\n' && i > 0 && text[i - 1] == u'\r') continue; // CR LF is one line break
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        if (c == U'\n' || c == U'\r') {
            out.push_back({0, XK_Return});
        } else if (c == U'\t') {
            out.push_back({0, XK_Tab});
        } else if (c >= 0x20 && !(c >= 0x7F && c < 0xA0)) {
            KeySym symbol = xkb_utf32_to_keysym(uint32_t(c));
            if (symbol != NoSymbol) out.push_back({c, symbol});
        }
    }
    return out;
}

// Posters that are open, for the host's signal path.
std::mutex& postersLock() {
    static std::mutex m;
    return m;
}
std::set<XTestEventPoster*>& openPosters() {
    static std::set<XTestEventPoster*> all;
    return all;
}

// Connections whose lent keycodes wait out their grace period after the poster closed. One thread serves them;
// at process exit it gives every loan back at once.
class GiveBack {
public:
    using Clock = std::chrono::steady_clock;
    using Job = std::function<void()>;

    static GiveBack& shared() {
        static GiveBack instance;
        return instance;
    }

    void add(Clock::time_point due, Job job) {
        std::lock_guard<std::mutex> guard(lock_);
        jobs_.emplace(due, std::move(job));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        wake_.notify_all();
    }

    ~GiveBack() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
            wake_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        while (true) {
            if (jobs_.empty()) {
                if (stopping_) return;
                wake_.wait(guard);
                continue;
            }
            auto first = jobs_.begin();
            if (!stopping_ && Clock::now() < first->first) {
                wake_.wait_until(guard, first->first);
                continue;
            }
            Job job = std::move(first->second);
            jobs_.erase(first);
            guard.unlock();
            job();
            guard.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

const char* XTestEventPoster::Error::what() const noexcept {
    switch (kind) {
    case Case::cannotOpenDisplay:
        return "XTestEventPoster.Error.cannotOpenDisplay";
    case Case::noXTest:
        return "XTestEventPoster.Error.noXTest";
    case Case::noXkb:
        return "XTestEventPoster.Error.noXkb";
    }
    return "XTestEventPoster.Error";
}

std::shared_ptr<XTestEventPoster> XTestEventPoster::open(const std::string& displayName) {
    return open(displayName, Options{});
}

std::shared_ptr<XTestEventPoster> XTestEventPoster::open(const std::string& displayName, Options options) {
    auto connection = X11Connection::open(displayName);
    if (!connection) throw Error(Error::Case::cannotOpenDisplay);
    Display* display = connection->display();
    int eventBase, errorBase, major, minor;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) throw Error(Error::Case::noXTest);
    int opcode, xkbEventBase, xkbErrorBase;
    major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &xkbEventBase, &xkbErrorBase, &major, &minor))
        throw Error(Error::Case::noXkb);
    // A layout switch (setxkbmap) must be noticed as well as core remappings.
    XkbSelectEvents(display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    auto poster = std::shared_ptr<XTestEventPoster>(new XTestEventPoster(std::move(connection), options));
    poster->xkbEventBase_ = xkbEventBase;
    std::lock_guard<std::mutex> guard(postersLock());
    openPosters().insert(poster.get());
    return poster;
}

XTestEventPoster::XTestEventPoster(std::unique_ptr<X11Connection> connection, Options options)
    : connection_(std::move(connection)), options_(options) {}

XTestEventPoster::~XTestEventPoster() {
    {
        std::lock_guard<std::mutex> guard(postersLock());
        openPosters().erase(this);
    }
    std::lock_guard<std::mutex> guard(lock_);
    releaseAllLocked();
    freeKeymap();
    if (lent_.empty() || connection_->lost()) return;
    // The connection stays open until the loans go back: clients that read late still find their characters.
    Clock::time_point due = Clock::now();
    for (const auto& lent : lent_)
        due = std::max(due, lent.lastPressed + options_.lentKeycodeGrace);
    auto shared = std::make_shared<std::unique_ptr<X11Connection>>(std::move(connection_));
    GiveBack::shared().add(due, [shared, loans = std::move(lent_)] {
        X11Connection& connection = **shared;
        if (connection.lost()) return;
        Display* display = connection.display();
        int per = 0;
        for (const auto& lent : loans) {
            // Only where the keycode still carries our character: someone else may have taken it since.
            KeySym* row = XGetKeyboardMapping(display, lent.keycode, 1, &per);
            bool ours = row && per > 0 && row[0] == lent.symbol;
            if (row) XFree(row);
            if (!ours) continue;
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(display, lent.keycode, 2, none, 1);
        }
        XSync(display, False);
        shared->reset();
    });
}

bool XTestEventPoster::connectionLost() const {
    return connection_->lost();
}

void XTestEventPoster::releaseAllPosters() {
    std::lock_guard<std::mutex> guard(postersLock());
    for (XTestEventPoster* poster : openPosters())
        poster->releaseAll();
}

void XTestEventPoster::post(const SystemEvent& event) {
    bool lostNow;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (connection_->lost()) return;
        postLocked(event);
        reportHeld(true);
        XFlush(connection_->display());
        reportHeld(false);
        lostNow = reportLoss();
    }
    if (lostNow && onConnectionLost) onConnectionLost();
}

void XTestEventPoster::sync() {
    bool lostNow;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (connection_->lost()) return;
        XSync(connection_->display(), False);
        lostNow = reportLoss();
    }
    if (lostNow && onConnectionLost) onConnectionLost();
}

void XTestEventPoster::releaseAll() {
    bool lostNow;
    {
        std::lock_guard<std::mutex> guard(lock_);
        releaseAllLocked();
        lostNow = reportLoss();
    }
    if (lostNow && onConnectionLost) onConnectionLost();
}

bool XTestEventPoster::reportLoss() {
    if (!connection_->lost() || lossReported_) return false;
    lossReported_ = true;
    return true;
}

void XTestEventPoster::postLocked(const SystemEvent& event) {
    using Type = SystemEvent::Type;
    readEvents();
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
}

void XTestEventPoster::releaseAllLocked() {
    if (connection_->lost()) return;
    Display* display = connection_->display();
    for (auto it = pressed_.rbegin(); it != pressed_.rend(); ++it) {
        XTestFakeKeyEvent(display, it->second.keycode, False, CurrentTime);
        if (it->second.repeatTurnedOff) restoreRepeat(it->second.keycode);
    }
    pressed_.clear();
    for (auto& lent : lent_)
        if (lent.held) lent.held = false, lent.lastPressed = Clock::now();
    for (auto it = heldButtons_.rbegin(); it != heldButtons_.rend(); ++it)
        XTestFakeButtonEvent(display, *it, False, CurrentTime);
    heldButtons_.clear();
    if (capsLockSet_) capsLock(false);
    XSync(display, False);
    reportHeld(false);
}

void XTestEventPoster::setHeldInputObserver(std::function<void(const HeldInput&)> observer) {
    std::lock_guard<std::mutex> guard(lock_);
    heldObserver_ = std::move(observer);
    heldReported_ = {};
}

void XTestEventPoster::reportHeld(bool onlyPresses) {
    if (!heldObserver_) return;
    HeldInput now;
    for (const auto& [_, pressed] : pressed_) now.keys.push_back({pressed.keycode, pressed.repeatTurnedOff});
    for (unsigned int button : heldButtons_) now.buttons.push_back(uint8_t(button));
    if (now == heldReported_) return;
    auto isNew = [](const auto& items, const auto& before) {
        return std::any_of(items.begin(), items.end(), [&](const auto& item) {
            return std::find(before.begin(), before.end(), item) == before.end();
        });
    };
    if (onlyPresses && !isNew(now.keys, heldReported_.keys) && !isNew(now.buttons, heldReported_.buttons)) return;
    heldReported_ = now;
    heldObserver_(now);
}

// The server tells every client of each keyboard change, ours included; unread, those notices would pile up in
// Xlib's queue for as long as the session types. Any of them means the keymap must be read again.
void XTestEventPoster::readEvents() {
    Display* display = connection_->display();
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            keymapStale_ = true;
        } else if (event.type == xkbEventBase_) {
            keymapStale_ = true;
        }
    }
}

void XTestEventPoster::freeKeymap() {
    if (keymap_) XkbFreeKeyboard(keymap_, 0, True);
    keymap_ = nullptr;
}

XkbDescPtr XTestEventPoster::keymap() {
    if (!keymapStale_ && keymap_) return keymap_;
    freeKeymap();
    Display* display = connection_->display();
    keymap_ = XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (keymap_ && XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, keymap_) != Success) freeKeymap();
    keymapStale_ = keymap_ == nullptr;
    return keymap_;
}

std::optional<uint8_t> XTestEventPoster::keycodeForMacKey(uint16_t macKeyCode) {
    if (macKeyCode >= macKeys().size()) return std::nullopt;
    XkbDescPtr xkb = keymap();
    if (!xkb || !xkb->names || !xkb->names->keys) return std::nullopt;
    auto named = [&](const char* name) -> std::optional<uint8_t> {
        char wanted[XkbKeyNameLength] = {};
        std::memcpy(wanted, name, std::min(std::strlen(name), size_t(XkbKeyNameLength)));
        for (int i = 0; xkb->names->key_aliases && i < xkb->names->num_key_aliases; ++i)
            if (std::memcmp(xkb->names->key_aliases[i].alias, wanted, XkbKeyNameLength) == 0)
                std::memcpy(wanted, xkb->names->key_aliases[i].real, XkbKeyNameLength);
        for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code)
            if (std::memcmp(xkb->names->keys[code].name, wanted, XkbKeyNameLength) == 0) return uint8_t(code);
        return std::nullopt;
    };
    for (const char* name : macKeys()[macKeyCode].names) {
        if (!name) break;
        if (auto code = named(name); code && XkbKeyNumSyms(xkb, *code) > 0) return code;
    }
    return std::nullopt;
}

// Where the layout has `symbol` (or a keysym for the same character) in the current group, and the modifiers that
// select its level. A level that needs a modifier the tablet holds down against it is no use; of the others the
// one needing the fewest lock changes wins, `prefer` first.
std::optional<XTestEventPoster::Stroke> XTestEventPoster::strokeOnLayout(unsigned long symbol, char32_t character,
                                                                         std::optional<uint8_t> prefer) {
    XkbDescPtr xkb = keymap();
    if (!xkb || !xkb->map) return std::nullopt;
    XkbStateRec state;
    if (XkbGetState(connection_->display(), XkbUseCoreKbd, &state) != Success) return std::nullopt;
    const unsigned int held = state.base_mods | state.latched_mods;
    std::optional<Stroke> best;
    int bestCost = 0;
    auto consider = [&](int code) {
        if (xkb->map->modmap && xkb->map->modmap[code]) return; // a modifier key
        for (const auto& [_, p] : pressed_)
            if (p.keycode == code) return;
        if (std::any_of(lent_.begin(), lent_.end(), [&](const Lent& l) { return l.keycode == code; })) return;
        int groups = XkbKeyNumGroups(xkb, code);
        if (groups == 0) return;
        int group = state.group < groups ? state.group : 0;
        XkbKeyTypePtr type = XkbKeyKeyType(xkb, code, group);
        for (int level = 0; level < XkbKeyGroupWidth(xkb, code, group); ++level) {
            KeySym s = XkbKeySymEntry(xkb, code, level, group);
            if (s != symbol && !(character != 0 && xkb_keysym_to_utf32(uint32_t(s)) == uint32_t(character))) continue;
            const unsigned int affected = type->mods.mask | LockMask;
            std::vector<unsigned int> choices;
            if (level == 0) choices.push_back(0);
            for (int i = 0; i < type->map_count; ++i)
                if (type->map[i].active && type->map[i].level == level) choices.push_back(type->map[i].mods.mask);
            for (unsigned int mods : choices) {
                if ((held & affected & ~mods) != 0) continue;
                int cost = std::popcount((mods ^ ((held | state.locked_mods) & affected)) & affected);
                if (prefer && code == *prefer) cost -= 100;
                if (!best || cost < bestCost) {
                    best = Stroke{uint8_t(code), mods, affected, false};
                    bestCost = cost;
                }
            }
        }
    };
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code)
        consider(code);
    return best;
}

void XTestEventPoster::moveTo(const SystemEvent& event) {
    if (!event.location) return;
    Display* display = connection_->display();
    XTestFakeMotionEvent(display, DefaultScreen(display), clampedPixel(event.location->x),
                         clampedPixel(event.location->y), CurrentTime);
}

void XTestEventPoster::button(unsigned int xButton, bool down) {
    if (down ? !heldButtons_.insert(xButton).second : heldButtons_.erase(xButton) == 0) return;
    XTestFakeButtonEvent(connection_->display(), xButton, down ? True : False, CurrentTime);
}

// The server autorepeats a key held through XTest on its own timing, and swallows a second press of a held key
// while it does not; so it stops repeating the keys the tablet holds and each repeat is a release and a press.
void XTestEventPoster::stopRepeating(uint8_t keycode, Pressed& pressed) {
    Display* display = connection_->display();
    XKeyboardState state;
    XGetKeyboardControl(display, &state);
    if ((state.auto_repeats[keycode / 8] & (1 << (keycode % 8))) == 0) return;
    XKeyboardControl control;
    control.key = keycode;
    control.auto_repeat_mode = AutoRepeatModeOff;
    XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
    pressed.repeatTurnedOff = true;
}

void XTestEventPoster::restoreRepeat(uint8_t keycode) {
    XKeyboardControl control;
    control.key = keycode;
    control.auto_repeat_mode = AutoRepeatModeOn;
    XChangeKeyboardControl(connection_->display(), KBKey | KBAutoRepeatMode, &control);
}

void XTestEventPoster::key(uint16_t macKeyCode, bool down) {
    Display* display = connection_->display();
    // Repeats and the release go to the keycode the key went down on, even if the layout has moved since.
    if (auto pressed = pressed_.find(macKeyCode); pressed != pressed_.end()) {
        uint8_t code = pressed->second.keycode;
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        if (down) {
            if (macKeyCode < macKeys().size() && macKeys()[macKeyCode].keypad != NoSymbol) {
                symbolKey(macKeyCode, macKeys()[macKeyCode].keypad);
                return;
            }
            XTestFakeKeyEvent(display, code, True, CurrentTime);
            return;
        }
        if (pressed->second.repeatTurnedOff) restoreRepeat(code);
        if (pressed->second.lent)
            for (auto& lent : lent_)
                if (lent.keycode == code) lent.held = false, lent.lastPressed = Clock::now();
        pressed_.erase(pressed);
        return;
    }
    if (!down || macKeyCode >= macKeys().size()) return;
    if (KeySym symbol = macKeys()[macKeyCode].keypad; symbol != NoSymbol) {
        symbolKey(macKeyCode, symbol);
        return;
    }
    auto code = keycodeForMacKey(macKeyCode);
    if (!code) return; // the layout has no such key
    Pressed pressed{*code, false, false};
    XkbDescPtr xkb = keymap();
    bool modifier = xkb && xkb->map && xkb->map->modmap && xkb->map->modmap[*code];
    if (!modifier) stopRepeating(*code, pressed);
    pressed_.emplace(macKeyCode, pressed);
    XTestFakeKeyEvent(display, *code, True, CurrentTime);
}

// A key that must give one keysym: on its own key where that has it, else wherever the layout has it, else on a
// lent keycode.
void XTestEventPoster::symbolKey(uint16_t macKeyCode, unsigned long symbol) {
    auto existing = pressed_.find(macKeyCode);
    std::optional<Stroke> stroke;
    if (existing != pressed_.end()) {
        // A repeat: the same keycode again, its level chosen afresh.
        Pressed kept = existing->second;
        uint8_t code = kept.keycode;
        pressed_.erase(existing);
        stroke = strokeOnLayout(symbol, 0, code);
        if (!stroke || stroke->keycode != code) stroke = Stroke{code, 0, LockMask, kept.lent};
        pressed_.emplace(macKeyCode, kept);
        pressWithLocks(*stroke);
        return;
    }
    stroke = strokeOnLayout(symbol, 0, keycodeForMacKey(macKeyCode));
    if (!stroke) {
        std::vector<uint8_t> remapped;
        Lent* lent = lend(symbol, {}, remapped);
        if (!lent) return;
        if (!remapped.empty()) {
            XSync(connection_->display(), False);
            std::this_thread::sleep_for(remapPause);
        }
        lent->held = true;
        stroke = Stroke{lent->keycode, 0, LockMask, true};
    }
    Pressed pressed{stroke->keycode, stroke->lent, false};
    stopRepeating(stroke->keycode, pressed);
    pressed_.emplace(macKeyCode, pressed);
    pressWithLocks(*stroke);
}

// Presses (and leaves down) a keycode with the locked modifiers its level needs, then puts the locks back; the
// server stamps the press with the state in force when it takes it.
void XTestEventPoster::pressWithLocks(const Stroke& stroke) {
    Display* display = connection_->display();
    XkbStateRec state;
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return;
    unsigned int held = state.base_mods | state.latched_mods;
    unsigned int want = (state.locked_mods & ~stroke.affected) | (stroke.mods & ~held & stroke.affected);
    if (want != state.locked_mods) XkbLockModifiers(display, XkbUseCoreKbd, 0xFF, want);
    XTestFakeKeyEvent(display, stroke.keycode, True, CurrentTime);
    if (want != state.locked_mods) XkbLockModifiers(display, XkbUseCoreKbd, 0xFF, state.locked_mods);
}

void XTestEventPoster::flagsChanged(const SystemEvent& event) {
    auto modifier = ModifierKey::named(event.keyCode);
    if (!modifier) return;
    if (event.keyCode == macCapsLock) {
        capsLock((event.flags & capsLockFlag) != 0);
        return;
    }
    // The event's flags say whether the modifier is now down: its side bit, or its family bit where it has none.
    uint64_t bit = modifier->deviceBit != 0 ? modifier->deviceBit : modifier->mask;
    bool down = (event.flags & bit) != 0;
    if (down == (pressed_.count(event.keyCode) != 0)) return;
    key(event.keyCode, down);
}

// Caps Lock is a lock, not a key: pressing the server's Caps Lock key would toggle it, and leave it on after the
// session. The XKB lock state follows the tablet's flag instead.
void XTestEventPoster::capsLock(bool on) {
    XkbLockModifiers(connection_->display(), XkbUseCoreKbd, LockMask, on ? LockMask : 0);
    capsLockSet_ = on;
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
    Display* display = connection_->display();
    unsigned int wheel = clicks > 0 ? positiveButton : negativeButton;
    int64_t count = std::min<int64_t>(clicks > 0 ? clicks : -clicks, maxWheelClicks);
    for (int64_t i = 0; i < count; ++i) {
        XTestFakeButtonEvent(display, wheel, True, CurrentTime);
        XTestFakeButtonEvent(display, wheel, False, CurrentTime);
    }
}

void XTestEventPoster::setKeysym(uint8_t keycode, unsigned long symbol) {
    KeySym row[2] = {symbol, symbol}; // the same character with Shift held
    XChangeKeyboardMapping(connection_->display(), keycode, 2, row, 1);
    keymapStale_ = true;
}

// A keycode for `symbol`: the one already lent to it, else a spare one, else the loan pressed longest ago, as long
// as that was more than `relendAfter` ago. Keycodes in `inUse` are planned for the text being typed.
XTestEventPoster::Lent* XTestEventPoster::lend(unsigned long symbol, const std::set<uint8_t>& inUse,
                                               std::vector<uint8_t>& remapped) {
    XkbDescPtr xkb = keymap();
    if (!xkb || !xkb->map) return nullptr;
    // Loans someone else has remapped since are no longer ours.
    std::erase_if(lent_, [&](const Lent& l) {
        if (std::find(remapped.begin(), remapped.end(), l.keycode) != remapped.end()) return false;
        return XkbKeyNumSyms(xkb, l.keycode) == 0 || XkbKeySymEntry(xkb, l.keycode, 0, 0) != l.symbol;
    });
    for (auto& l : lent_)
        if (l.symbol == symbol) return &l;
    for (int code = xkb->max_key_code; code >= xkb->min_key_code; --code) {
        if (XkbKeyNumSyms(xkb, code) != 0 || (xkb->map->modmap && xkb->map->modmap[code])) continue;
        if (inUse.count(uint8_t(code)) ||
            std::any_of(lent_.begin(), lent_.end(), [&](const Lent& l) { return l.keycode == code; }) ||
            std::any_of(pressed_.begin(), pressed_.end(), [&](const auto& p) { return p.second.keycode == code; }))
            continue;
        if (std::find(remapped.begin(), remapped.end(), uint8_t(code)) != remapped.end()) continue;
        lent_.push_back(Lent{uint8_t(code), symbol, Clock::time_point{}});
        setKeysym(uint8_t(code), symbol);
        remapped.push_back(uint8_t(code));
        return &lent_.back();
    }
    const Clock::time_point cutoff = Clock::now() - relendAfter;
    Lent* oldest = nullptr;
    for (auto& l : lent_) {
        if (l.held || inUse.count(l.keycode) || l.lastPressed > cutoff) continue;
        if (!oldest || l.lastPressed < oldest->lastPressed) oldest = &l;
    }
    if (!oldest) return nullptr;
    oldest->symbol = symbol;
    setKeysym(oldest->keycode, symbol);
    remapped.push_back(oldest->keycode);
    return oldest;
}

// Characters go in rounds: plan each on the layout or on a loan until no keycode can be lent without taking one
// pressed in the last `relendAfter`; remap, let the server and clients catch up, type the round; wait for a loan to
// come free and go on.
void XTestEventPoster::type(const std::u16string& text) {
    Display* display = connection_->display();
    std::vector<Character> characters = charactersOf(text);
    size_t next = 0;
    int idleRounds = 0;
    while (next < characters.size() && !connection_->lost()) {
        std::vector<Stroke> strokes;
        std::set<uint8_t> inUse;
        std::vector<uint8_t> remapped;
        for (; next < characters.size(); ++next) {
            const Character& c = characters[next];
            std::optional<Stroke> stroke = strokeOnLayout(c.symbol, c.codePoint, std::nullopt);
            if (!stroke) {
                Lent* lent = lend(c.symbol, inUse, remapped);
                if (!lent) break;
                stroke = Stroke{lent->keycode, 0, LockMask, true};
            }
            inUse.insert(stroke->keycode);
            strokes.push_back(*stroke);
        }
        if (!remapped.empty()) {
            XSync(display, False);
            std::this_thread::sleep_for(remapPause);
        }
        for (const Stroke& stroke : strokes) {
            pressWithLocks(stroke);
            XTestFakeKeyEvent(display, stroke.keycode, False, CurrentTime);
        }
        const auto now = Clock::now();
        for (auto& l : lent_)
            if (inUse.count(l.keycode)) l.lastPressed = now;
        XSync(display, False);
        if (next < characters.size()) {
            // A round that typed nothing after waiting once means no keycode can be lent at all.
            idleRounds = strokes.empty() ? idleRounds + 1 : 0;
            if (idleRounds > 1) break;
            std::this_thread::sleep_for(relendAfter);
        }
        readEvents();
    }
}

} // namespace kestrune
