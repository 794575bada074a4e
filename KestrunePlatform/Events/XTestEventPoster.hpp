#pragma once

#include "KestruneKit/Input/EventPoster.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct _XkbDesc;

namespace kestrune {

class X11Connection;

// Posts built events into the X display through XTest, on a connection of its own.
//
// Locations are root-window coordinates (global points are pixels on X). Keys go by position: a Mac key code names
// a physical key, which becomes its XKB key name (AC01, RALT, FK13, ...) and then the keycode the server's XKB names
// give, so every layout types what its own keyboard would. Keypad keys type the keypad's own meaning whatever the
// server's Num Lock, and Mac 71 types Clear. Caps Lock follows the tablet's flag through the XKB lock state. While
// the tablet holds a key the server does not autorepeat it; each repeat the tablet sends is a press of its own.
//
// Text types each character on the keycode and level the layout has it on, with the lock state set for that level
// for the press; other characters are typed on spare keycodes lent to them. Clients look a keysym up when they get
// to the event, long after it was sent, so a lent keycode is remapped only when nothing pressed it in the last
// `relendAfter`, the server and clients get `remapPause` after a remap before its key is pressed, and loans are given
// back only `Options::lentKeycodeGrace` after the last character typed on them, after the poster has closed.
//
// Everything the poster pressed or set (keys, buttons, Caps Lock, autorepeat) is let go when it is destroyed, and by
// `releaseAllPosters()` from the host's SIGINT/SIGTERM path. X errors of its connection stay with it; a lost
// connection is reported through `onConnectionLost` and later events are dropped.
class XTestEventPoster final : public EventPoster {
public:
    struct Error : std::exception {
        enum class Case { cannotOpenDisplay, noXTest, noXkb };
        Case kind = Case::cannotOpenDisplay;
        Error() = default;
        explicit Error(Case kind) : kind(kind) {}
        const char* what() const noexcept override;
        friend bool operator==(const Error& a, const Error& b) { return a.kind == b.kind; }
    };

    struct Options {
        // How long lent keycodes keep their characters after the last one typed, for clients that read late.
        std::chrono::milliseconds lentKeycodeGrace{3000};
    };

    // Pixel scrolls become wheel clicks of this many pixels each; a single event never turns into more than
    // `maxWheelClicks` clicks per axis, so a huge delta cannot flood the server.
    static constexpr int64_t pixelsPerWheelClick = 10;
    static constexpr int64_t maxWheelClicks = 64;
    static constexpr std::chrono::milliseconds relendAfter{30};
    static constexpr std::chrono::milliseconds remapPause{5};

    // An empty name opens $DISPLAY. Throws Error.
    static std::shared_ptr<XTestEventPoster> open(const std::string& displayName = {});
    static std::shared_ptr<XTestEventPoster> open(const std::string& displayName, Options options);
    // Releases what is held, restores Caps Lock and autorepeat; lent keycodes go back after the grace period.
    ~XTestEventPoster() override;
    XTestEventPoster(const XTestEventPoster&) = delete;
    XTestEventPoster& operator=(const XTestEventPoster&) = delete;

    void post(const SystemEvent& event) override;
    // Returns once the server has taken every event posted so far.
    void sync();
    // Lets go of every key and button this poster holds and undoes its Caps Lock and autorepeat changes.
    void releaseAll();

    // For the host's SIGINT/SIGTERM handling: runs `releaseAll()` on every open poster and waits until the server
    // has taken it. It talks to the X server, so call it from the thread that handles the signal in normal context
    // (a signalfd, a self-pipe or the main loop's signal hook), never from inside an asynchronous signal handler.
    static void releaseAllPosters();

    // Called once, after the event that found the X connection broken; the poster drops everything after it.
    std::function<void()> onConnectionLost;
    bool connectionLost() const;

    // What the poster holds down in the server: keycodes (and whether it turned their autorepeat off), X buttons.
    struct HeldInput {
        struct Key {
            uint8_t keycode = 0;
            bool repeatOff = false;
            friend bool operator==(const Key&, const Key&) = default;
        };
        std::vector<Key> keys;
        std::vector<uint8_t> buttons;
        friend bool operator==(const HeldInput&, const HeldInput&) = default;
    };
    // Called with the new set whenever it changes: for presses before the events leave for the server (a record
    // kept from it is never behind the server), for releases once the server has them. It runs under the poster's
    // lock and must not call the poster.
    void setHeldInputObserver(std::function<void(const HeldInput&)> observer);

private:
    XTestEventPoster(std::unique_ptr<X11Connection> connection, Options options);

    using Clock = std::chrono::steady_clock;

    // A spare keycode lent to one keysym.
    struct Lent {
        uint8_t keycode;
        unsigned long symbol;
        Clock::time_point lastPressed;
        bool held = false; // a key the tablet holds down on it
    };
    // How to press a keycode so that it gives the wanted keysym: the modifiers its level needs (`mods`) among
    // those its key type looks at (`affected`).
    struct Stroke {
        uint8_t keycode = 0;
        unsigned int mods = 0;
        unsigned int affected = 0;
        bool lent = false;
    };
    struct Pressed {
        uint8_t keycode;
        bool lent;
        bool repeatTurnedOff;
    };

    void postLocked(const SystemEvent& event);
    void releaseAllLocked();
    bool reportLoss();
    void readEvents();
    _XkbDesc* keymap();
    void freeKeymap();
    std::optional<uint8_t> keycodeForMacKey(uint16_t macKeyCode);
    std::optional<Stroke> strokeOnLayout(unsigned long symbol, char32_t character, std::optional<uint8_t> prefer);
    void moveTo(const SystemEvent& event);
    void button(unsigned int xButton, bool down);
    void key(uint16_t macKeyCode, bool down);
    void symbolKey(uint16_t macKeyCode, unsigned long symbol);
    void pressWithLocks(const Stroke& stroke);
    void flagsChanged(const SystemEvent& event);
    void capsLock(bool on);
    void scroll(const SystemEvent& event);
    void clickWheel(int64_t clicks, unsigned int positiveButton, unsigned int negativeButton);
    void type(const std::u16string& text);
    Lent* lend(unsigned long symbol, const std::set<uint8_t>& inUse, std::vector<uint8_t>& remapped);
    void setKeysym(uint8_t keycode, unsigned long symbol);
    void stopRepeating(uint8_t keycode, Pressed& pressed);
    void restoreRepeat(uint8_t keycode);

    std::mutex lock_; // one request stream per connection
    std::unique_ptr<X11Connection> connection_;
    Options options_;
    int xkbEventBase_ = 0;
    _XkbDesc* keymap_ = nullptr;
    bool keymapStale_ = true;
    bool lossReported_ = false;
    std::map<uint16_t, Pressed> pressed_; // Mac key code -> how it went down
    std::set<unsigned int> heldButtons_;
    bool capsLockSet_ = false;
    std::vector<Lent> lent_;
    int64_t pixelRemainder1_ = 0;
    int64_t pixelRemainder2_ = 0;

    // Before the events are flushed only a set that gained keys or buttons is reported.
    void reportHeld(bool onlyPresses);
    std::function<void(const HeldInput&)> heldObserver_;
    HeldInput heldReported_;
};

} // namespace kestrune
