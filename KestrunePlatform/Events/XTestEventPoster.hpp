#pragma once

#include "KestruneKit/Input/EventPoster.hpp"
#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct _XkbDesc;
struct _XkbStateRec;

namespace kestrune {

class X11Connection;

// Posts built events into the X display through XTest, on a connection and a thread of its own: `post` queues the
// event and returns, so a long text never holds up its caller; events reach the server in the order posted.
//
// Locations are root-window coordinates (global points are pixels on X). Keys go by position: a Mac key code names
// a physical key, which becomes its XKB key name (AC01, RALT, FK13, ...) and then the keycode the server's XKB names
// give, so every layout types what its own keyboard would. Keypad keys type the keypad's own meaning whatever the
// server's Num Lock (the decimal key what the layout's own keypad key gives), and Mac 71 types Clear. Caps Lock
// follows the tablet's flag through the XKB lock state and is put back as it was found when input ends. While the
// tablet holds a key the server does not autorepeat it; each repeat the tablet sends is a press of its own.
//
// Text types each character on the keycode, level and group the layout has it on, with the lock state set for that
// level and group for the press; other characters are typed on the levels of spare keycodes lent to them. Clients
// look a keysym up when they get to the event, long after it was sent, and then read the keymap as it is by then:
// so all loans a text needs go to the server at once, ahead of its keystrokes, clients get `remapPause` to take
// the notice in, and a lent level is given to another character only `relendAfter` after its last press was taken
// by the server (typing waits for that rather than reuse one early). Texts queued back to back are typed as one.
// Loans go back `Options::lentKeycodeGrace` after the last character typed on them, once input ends
// (`endOfInput`) or the poster closes.
//
// Everything the poster pressed or set (keys, buttons, Caps Lock, autorepeat) is let go when it is destroyed and by
// `releaseAllPosters()` from the host's SIGINT/SIGTERM path. Only the poster's thread speaks to the server. X errors
// of its connection stay with it; a lost connection is reported through `onConnectionLost` and later events are
// dropped.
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
    static constexpr std::chrono::milliseconds relendAfter{250};
    static constexpr std::chrono::milliseconds remapPause{20};
    // Events queued and not yet posted (four texts of the longest kind); `post` waits while this many are, so a
    // flood cannot grow memory.
    static constexpr size_t maxQueued = 16384;

    // An empty name opens $DISPLAY. Throws Error.
    static std::shared_ptr<XTestEventPoster> open(const std::string& displayName = {});
    static std::shared_ptr<XTestEventPoster> open(const std::string& displayName, Options options);
    // Posts what is still queued, then releases what is held, restores Caps Lock and autorepeat; lent keycodes go
    // back after the grace period.
    ~XTestEventPoster() override;
    XTestEventPoster(const XTestEventPoster&) = delete;
    XTestEventPoster& operator=(const XTestEventPoster&) = delete;

    void post(const SystemEvent& event) override;
    // After what is queued: Caps Lock back as found, loans given back after the grace period.
    void endOfInput() override;
    // Returns once every event posted so far has been posted and the server has taken it.
    void sync();
    // Drops what is still queued, lets go of every key and button this poster holds and undoes its Caps Lock and
    // autorepeat changes.
    void releaseAll();

    // For the host's SIGINT/SIGTERM handling: runs `releaseAll()` on every open poster and waits until the server
    // has taken it. It talks to the X server, so call it from the thread that handles the signal in normal context
    // (a signalfd, a self-pipe or the main loop's signal hook), never from inside an asynchronous signal handler.
    static void releaseAllPosters();

    // Called once, on the poster's thread, after the event that found the X connection broken; the poster drops
    // everything after it. It must not call or destroy the poster.
    std::function<void()> onConnectionLost;
    bool connectionLost() const;

    // The keysym a lent keycode carries for `character`: the legacy keysym where Xlib turns it back into the same
    // character, the Unicode keysym (0x1000000 + code point) where it does not.
    static unsigned long loanKeysym(char32_t character);
    // Whether Xlib turns this legacy keysym into text other than the character xkbcommon gives for it.
    static bool xlibReadsOtherwise(unsigned long keysym);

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
    // lock, on the poster's thread, and must not call the poster.
    void setHeldInputObserver(std::function<void(const HeldInput&)> observer);

private:
    XTestEventPoster(std::unique_ptr<X11Connection> connection, Options options, int xkbEventBase);

    using Clock = std::chrono::steady_clock;

    // One level of a spare keycode lent to one keysym.
    struct Lent {
        uint8_t keycode;
        int level; // 0 or 1
        unsigned long symbol;
        Clock::time_point lastPressed;
        bool held = false; // a key the tablet holds down on it
    };
    // How to press a keycode so that it gives the wanted keysym: the modifiers its level needs (`mods`) among
    // those its key type looks at (`affected`), and the group to lock for the press.
    struct Stroke {
        uint8_t keycode = 0;
        unsigned int mods = 0;
        unsigned int affected = 0;
        bool lent = false;
        int group = -1; // -1: the group in force
    };
    struct Pressed {
        uint8_t keycode;
        bool lent;
        bool repeatTurnedOff;
    };
    struct Job {
        enum class Kind { event, endOfInput, sync, release } kind = Kind::event;
        SystemEvent event;
        uint64_t generation = 0;                  // events queued before a release are dropped
        std::shared_ptr<std::promise<void>> done; // sync and release: the caller waits for it
    };

    void run() KESTRUNE_EXCLUDES(queueLock_, lock_);
    void close() KESTRUNE_REQUIRES(lock_);
    // Runs the jobs in order; when input ended among them, when its loans are due back.
    std::optional<Clock::time_point> runJobs(std::vector<Job>& jobs) KESTRUNE_EXCLUDES(lock_);
    void postLocked(const SystemEvent& event) KESTRUNE_REQUIRES(lock_);
    void releaseAllLocked() KESTRUNE_REQUIRES(lock_);
    bool reportLoss() KESTRUNE_REQUIRES(lock_);
    void readEvents() KESTRUNE_REQUIRES(lock_);
    _XkbDesc* keymap() KESTRUNE_REQUIRES(lock_);
    void freeKeymap() KESTRUNE_REQUIRES(lock_);
    std::optional<uint8_t> keycodeForMacKey(uint16_t macKeyCode) KESTRUNE_REQUIRES(lock_);
    unsigned long keypadSymbol(uint16_t macKeyCode) KESTRUNE_REQUIRES(lock_);
    // `known`: the keyboard state, where the caller has it already.
    std::optional<Stroke> strokeOnLayout(unsigned long symbol, char32_t character, std::optional<uint8_t> prefer,
                                         std::optional<uint8_t> only = std::nullopt,
                                         const _XkbStateRec* known = nullptr) KESTRUNE_REQUIRES(lock_);
    void moveTo(const SystemEvent& event) KESTRUNE_REQUIRES(lock_);
    void button(unsigned int xButton, bool down) KESTRUNE_REQUIRES(lock_);
    void key(uint16_t macKeyCode, bool down) KESTRUNE_REQUIRES(lock_);
    void symbolKey(uint16_t macKeyCode, unsigned long symbol) KESTRUNE_REQUIRES(lock_);
    void pressWithLocks(const Stroke& stroke, const _XkbStateRec* known = nullptr) KESTRUNE_REQUIRES(lock_);
    void flagsChanged(const SystemEvent& event) KESTRUNE_REQUIRES(lock_);
    void capsLock(bool on) KESTRUNE_REQUIRES(lock_);
    void restoreCapsLock() KESTRUNE_REQUIRES(lock_);
    void scroll(const SystemEvent& event) KESTRUNE_REQUIRES(lock_);
    void clickWheel(int64_t clicks, unsigned int positiveButton, unsigned int negativeButton) KESTRUNE_REQUIRES(lock_);
    void type(const std::u16string& text, uint64_t generation) KESTRUNE_REQUIRES(lock_);
    bool pause(std::chrono::milliseconds length, uint64_t generation);
    void dropForeignLoans() KESTRUNE_REQUIRES(lock_);
    Lent* lend(unsigned long symbol, const std::set<unsigned long>& inRound, std::set<uint8_t>& remapped)
        KESTRUNE_REQUIRES(lock_);
    void writeLoans(const std::set<uint8_t>& keycodes) KESTRUNE_REQUIRES(lock_);
    void giveBackLoans() KESTRUNE_REQUIRES(lock_);
    void stopRepeating(uint8_t keycode, Pressed& pressed) KESTRUNE_REQUIRES(lock_);
    void restoreRepeat(uint8_t keycode) KESTRUNE_REQUIRES(lock_);

    // The queue between `post` and the poster's thread.
    Mutex queueLock_;
    ConditionVariable queueChanged_;
    std::deque<Job> queue_ KESTRUNE_GUARDED_BY(queueLock_);
    bool busy_ KESTRUNE_GUARDED_BY(queueLock_) = false;     // the thread is running jobs it took
    bool stopping_ KESTRUNE_GUARDED_BY(queueLock_) = false; // the destructor asks the thread to end
    std::atomic<uint64_t> generation_{0};
    // Loans go back then, input having ended.
    std::optional<Clock::time_point> giveBackAt_ KESTRUNE_GUARDED_BY(queueLock_);
    std::thread thread_; // started by `open`, joined by the destructor

    // One request stream per connection, and everything the poster's thread keeps of the server's state.
    Mutex lock_;
    std::unique_ptr<X11Connection> connection_ KESTRUNE_GUARDED_BY(lock_);
    const Options options_;
    const int xkbEventBase_;
    _XkbDesc* keymap_ KESTRUNE_GUARDED_BY(lock_) = nullptr;
    bool keymapStale_ KESTRUNE_GUARDED_BY(lock_) = true;
    bool lossReported_ KESTRUNE_GUARDED_BY(lock_) = false;
    std::map<uint16_t, Pressed> pressed_ KESTRUNE_GUARDED_BY(lock_); // Mac key code -> how it went down
    std::set<unsigned int> heldButtons_ KESTRUNE_GUARDED_BY(lock_);
    // The lock as it was before the tablet's first change.
    std::optional<bool> capsLockFound_ KESTRUNE_GUARDED_BY(lock_);
    std::vector<Lent> lent_ KESTRUNE_GUARDED_BY(lock_);
    int64_t pixelRemainder1_ KESTRUNE_GUARDED_BY(lock_) = 0;
    int64_t pixelRemainder2_ KESTRUNE_GUARDED_BY(lock_) = 0;

    // Before the events are flushed only a set that gained keys or buttons is reported.
    void reportHeld(bool onlyPresses) KESTRUNE_REQUIRES(lock_);
    std::function<void(const HeldInput&)> heldObserver_ KESTRUNE_GUARDED_BY(lock_);
    HeldInput heldReported_ KESTRUNE_GUARDED_BY(lock_);
};

} // namespace kestrune
