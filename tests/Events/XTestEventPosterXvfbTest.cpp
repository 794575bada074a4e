/*
 * Drives the XTest poster, directly and through the injector, on a real X display and reads back
 * what an application there sees. The fixture holds a RecordingClient, a focused window on its own
 * connection, and a poster with an injector on top. A test posts or sends events, calls settle(),
 * then asks the client for events, text, held keys or keymap. Queries that go through read() empty
 * the client's queue, so each sees only what came since the last. Keymap and locks belong to the
 * whole server, so tests that change them put them back.
 */
#include "KestruneKit/Input/DesktopEventSink.hpp"
#include "KestruneKit/Input/InputInjector.hpp"
#include "KestruneKit/Input/ModifierKey.hpp"
#include "KestrunePlatform/Events/X11InputPermissionProbe.hpp"
#include "KestrunePlatform/Events/XTestEventPoster.hpp"

// gtest before Xlib: Xlib's None and Bool macros break gtest's headers.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

// An application of its own on the display: a focused window under the pointer, reading its events the way
// toolkits do, after the fact: keymap changes refresh its keymap, every key press is looked up with
// Xutf8LookupString through an input context.
class RecordingClient {
public:
    struct Press {
        KeySym symbol;
        std::string text;
        unsigned int state;
    };

    RecordingClient() {
        // Has to come before XOpenIM, which chooses the input method by the locale. Without a
        // UTF-8 locale there may be no input context, and SetUp then stops the test.
        std::setlocale(LC_CTYPE, "C.UTF-8");
        XSetLocaleModifiers("@im=none");
        display = XOpenDisplay(nullptr);
        if (!display) return;
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 800, 600, 0, 0, 0);
        // Releases are selected too, so that a test can show that neither half of a key stroke
        // arrived.
        XSelectInput(display, window, ButtonPressMask | KeyPressMask | KeyReleaseMask);
        int opcode, error, major = XkbMajorVersion, minor = XkbMinorVersion;
        XkbQueryExtension(display, &opcode, &xkbEventBase, &error, &major, &minor);
        XkbSelectEvents(display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                        XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
        XMapWindow(display, window);
        // Only a viewable window can take the focus; XSetInputFocus on one that is not yet mapped
        // fails with BadMatch.
        XSync(display, False);
        XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
        im = XOpenIM(display, nullptr, nullptr, nullptr);
        if (im)
            ic = XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                           XNFocusWindow, window, nullptr);
        XSync(display, False);
        // Takes in the notices caused by the set-up, so the first real query starts from an empty
        // queue.
        read();
    }
    ~RecordingClient() {
        if (ic) XDestroyIC(ic);
        if (im) XCloseIM(im);
        if (display) XCloseDisplay(display);
    }

    // Every event that has arrived, in order.
    std::vector<XEvent> read() {
        // After the round trip, every event the server had sent by then is in the queue, and
        // XPending can be trusted to say when it is drained.
        XSync(display, False);
        std::vector<XEvent> events;
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            // Keymap notices are consumed here and not returned; callers get button and key events
            // only.
            if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
            if (event.type == xkbEventBase) XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&event));
            if (event.type == ButtonPress || event.type == KeyPress || event.type == KeyRelease)
                events.push_back(event);
        }
        return events;
    }

    // read() handles the whole queue, keymap notices included, before the first lookup. Every
    // press is therefore read with the newest keymap, as by an application that falls behind: a
    // keycode given another character in the same batch would make the earlier press come out
    // wrong.
    std::vector<Press> presses() {
        std::vector<Press> out;
        for (auto& event : read()) {
            if (event.type != KeyPress) continue;
            char buffer[64];
            KeySym symbol = NoSymbol;
            Status status;
            int length = Xutf8LookupString(ic, &event.xkey, buffer, sizeof buffer, &symbol, &status);
            out.push_back({symbol, std::string(buffer, size_t(std::max(length, 0))), event.xkey.state});
        }
        return out;
    }
    // Like symbols(), keyPresses() and buttonsPressed(), this uses up the queue. A test can ask
    // only one of them about the same events; a second call finds nothing.
    std::string text() {
        std::string out;
        for (const auto& press : presses())
            out += press.text;
        return out;
    }
    std::vector<KeySym> symbols() {
        std::vector<KeySym> out;
        for (const auto& press : presses())
            out.push_back(press.symbol);
        return out;
    }
    int keyPresses() {
        int count = 0;
        for (const auto& event : read())
            count += event.type == KeyPress;
        return count;
    }
    std::vector<unsigned int> buttonsPressed() {
        std::vector<unsigned int> buttons;
        for (const auto& event : read())
            if (event.type == ButtonPress) buttons.push_back(event.xbutton.button);
        return buttons;
    }

    struct Pointer {
        int x, y;
        unsigned int mask;
    };
    Pointer pointer() {
        Window root, child;
        int rootX, rootY, winX, winY;
        unsigned int mask;
        XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
        // Modifier bits are dropped so that tests can compare buttons alone: with Shift and the
        // left button down, the result is just Button1Mask.
        return {rootX, rootY, mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)};
    }

    std::set<int> heldKeycodes() {
        char keys[32];
        XQueryKeymap(display, keys);
        std::set<int> held;
        // The server reports one bit per keycode, lowest bit first: keycode 38 is bit 6 of byte 4.
        for (int i = 0; i < 256; ++i)
            if (keys[i / 8] & (1 << (i % 8))) held.insert(i);
        return held;
    }

    int keycode(KeySym sym) { return XKeysymToKeycode(display, sym); }

    // A flat copy of the whole table, `per` keysyms for each keycode. Tests compare two snapshots
    // to see whether every lent keycode has been given back.
    std::vector<KeySym> keyboardMapping() {
        int minKeycode, maxKeycode, per;
        XDisplayKeycodes(display, &minKeycode, &maxKeycode);
        KeySym* map = XGetKeyboardMapping(display, KeyCode(minKeycode), maxKeycode - minKeycode + 1, &per);
        std::vector<KeySym> out(map, map + (maxKeycode - minKeycode + 1) * per);
        XFree(map);
        return out;
    }

    KeySym serverKeysym(int code) {
        int per;
        KeySym* row = XGetKeyboardMapping(display, KeyCode(code), 1, &per);
        KeySym sym = row[0];
        XFree(row);
        return sym;
    }

    // A keycode is spare when every one of its columns is NoSymbol. XGetKeyboardMapping asks the
    // server each time, so the answer does not depend on which notices this client has read.
    std::vector<int> spareKeycodes() {
        int minKeycode, maxKeycode;
        XDisplayKeycodes(display, &minKeycode, &maxKeycode);
        std::vector<int> spare;
        for (int code = minKeycode; code <= maxKeycode; ++code) {
            int per;
            KeySym* row = XGetKeyboardMapping(display, KeyCode(code), 1, &per);
            bool empty = std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; });
            XFree(row);
            if (empty) spare.push_back(code);
        }
        return spare;
    }

    // Gives `code` the one keysym `sym` (NoSymbol clears it), as a layout switch would.
    void setKeysym(int code, KeySym sym) {
        // When the second keysym is NoSymbol, the core protocol takes a single letter as its lower
        // and upper case pair, so XK_a alone still gives "A" with Shift.
        KeySym row[2] = {sym, NoSymbol};
        XChangeKeyboardMapping(display, code, 2, row, 1);
        XSync(display, False);
    }

    unsigned int lockedModifiers() {
        XkbStateRec state;
        XkbGetState(display, XkbUseCoreKbd, &state);
        return state.locked_mods;
    }
    // The modifier bit Num Lock is bound to on this server, or 0 when it is bound to none, which
    // callers must rule out before locking it.
    unsigned int numLockMask() { return XkbKeysymToModifiers(display, XK_Num_Lock); }

    std::vector<char> autoRepeats() {
        XKeyboardState state;
        XGetKeyboardControl(display, &state);
        // The same layout as in heldKeycodes(): 32 bytes, one bit for each of 256 keycodes.
        return std::vector<char>(state.auto_repeats, state.auto_repeats + 32);
    }
    bool repeats(int keycode) { return (autoRepeats()[size_t(keycode / 8)] & (1 << (keycode % 8))) != 0; }

    Display* display = nullptr;
    int xkbEventBase = 0;
    Window window = 0;
    XIM im = nullptr;
    XIC ic = nullptr;
};

SystemEvent mouse(SystemEvent::Type type, double x, double y) {
    SystemEvent e;
    e.type = type;
    e.location = Point{x, y};
    return e;
}

SystemEvent keyboard(SystemEvent::Type type, uint16_t keyCode, uint64_t flags = 0) {
    SystemEvent e;
    e.type = type;
    e.keyCode = keyCode;
    // A flagsChanged event is marked keyDown even when the modifier is released. Its direction is
    // in the flags: key code 56 with flags 0 lets Left Shift go.
    e.keyDown = type != SystemEvent::Type::keyUp;
    e.flags = flags;
    return e;
}

// wheel1 is the vertical amount, positive for up, and wheel2 the horizontal one, positive for
// left.
SystemEvent wheel(SystemEvent::ScrollUnit unit, int32_t wheel1, int32_t wheel2) {
    SystemEvent e;
    e.type = SystemEvent::Type::scrollWheel;
    e.scrollUnit = unit;
    e.wheelCount = 2;
    e.wheel1 = wheel1;
    e.wheel2 = wheel2;
    return e;
}

// The sentence that came out garbled, and a Russian one of 13 distinct characters none of which the US layout has.
const std::string quickBrownFox =
    "The quick brown fox jumps over the lazy dog, then 12 more; \"Why?\" she asked (it's #1 @ 50% & ~3).";
const std::string russian = "\u043f\u0440\u0438\u0432\u0435\u0442, \u043a\u0430\u043a \u0434\u0435\u043b\u0430 "
                            "\u0443 \u0442\u0435\u0431\u044f?";

class XTestEventPosterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // display and the input context without checking them again.
        ASSERT_NE(client.display, nullptr) << "needs an X display (run under scripts/with-xvfb)";
        ASSERT_NE(client.ic, nullptr) << "no input context for C.UTF-8";
        open();
    }
    void open(XTestEventPoster::Options options = {}) {
        poster = XTestEventPoster::open({}, options);
        injector =
            std::make_unique<InputInjector>(PointerMapping(Rect{0, 0, 800, 600}, 1),
                                            std::make_shared<DesktopEventSink>(poster), InputPermissions(true, true));
        // Puts the pointer in the middle of the client's window and then empties the queue, so
        // that each test counts only its own events.
        post(mouse(SystemEvent::Type::mouseMoved, 400, 300));
        settle();
        client.read();
    }
    void reopen(XTestEventPoster::Options options) {
        // The injector's sink was made from the poster, so it goes before the poster it would post
        // to. Tests that close the poster themselves keep the same order.
        injector.reset();
        poster.reset();
        open(options);
    }
    void post(const SystemEvent& event) { poster->post(event); }
    void settle() { poster->sync(); }
    // seq keeps rising across reopen(), so a new injector simply starts at a higher number.
    void send(InputMessage message) { injector->handle(InputEvent{++seq, 0, std::move(message)}); }
    void key(uint16_t code, bool down, uint16_t modifiers = 0) {
        send(InputMessage::Key{code, down, InputModifiers{modifiers}, 0});
    }
    void tap(uint16_t code, uint16_t modifiers = 0) { key(code, true, modifiers), key(code, false, modifiers); }
    void text(std::string characters) { send(InputMessage::Text{std::move(characters)}); }

    // Members are destroyed in reverse order: the injector first, then the poster, and the client
    // last.
    RecordingClient client;
    std::shared_ptr<XTestEventPoster> poster;
    std::unique_ptr<InputInjector> injector;
    uint32_t seq = 0;
};

using Type = SystemEvent::Type;

TEST_F(XTestEventPosterTest, PointerButtonsAndKeysAreHeldAsSent) {
    // 56 is Left Shift here and 0 the key that types "a"; the flags passed along say which
    // modifiers are held at that moment.
    uint64_t shiftFlags = ModifierKey::named(56)->flagBits();
    post(mouse(Type::mouseMoved, 100.7, 200.2));
    post(mouse(Type::leftMouseDown, 120, 220));
    post(mouse(Type::leftMouseDragged, 130.5, 240));
    post(mouse(Type::rightMouseDown, 131, 241));
    post(keyboard(Type::flagsChanged, 56, shiftFlags));
    post(keyboard(Type::keyDown, 0, shiftFlags));
    settle();

    auto pointer = client.pointer();
    EXPECT_EQ(pointer.x, 131);
    EXPECT_EQ(pointer.y, 241);
    // The right button is button 3 in X and the "other" one button 2. Below, after the left button
    // is up and the other one down, the mask is therefore made of buttons 2 and 3.
    EXPECT_EQ(pointer.mask, unsigned(Button1Mask | Button3Mask));
    EXPECT_EQ(client.heldKeycodes(), (std::set<int>{client.keycode(XK_a), client.keycode(XK_Shift_L)}));

    post(mouse(Type::leftMouseUp, 131, 241));
    post(mouse(Type::otherMouseDown, 10, 20));
    post(keyboard(Type::keyUp, 0, shiftFlags));
    post(keyboard(Type::flagsChanged, 56, 0));
    settle();
    pointer = client.pointer();
    EXPECT_EQ(pointer.x, 10);
    EXPECT_EQ(pointer.y, 20);
    EXPECT_EQ(pointer.mask, unsigned(Button2Mask | Button3Mask));
    EXPECT_TRUE(client.heldKeycodes().empty());

    post(mouse(Type::rightMouseUp, 10, 20));
    post(mouse(Type::otherMouseUp, 10, 20));
    settle();
    EXPECT_EQ(client.pointer().mask, 0u);
    // Only presses are looked up, so the releases add nothing. The letter reads as a capital
    // because Shift was down when it was pressed.
    EXPECT_EQ(client.symbols(), (std::vector<KeySym>{XK_Shift_L, XK_A}));
}

TEST_F(XTestEventPosterTest, RightHandModifierFollowsItsOwnSideBit) {
    const auto rightShift = *ModifierKey::named(60);
    const auto leftShift = *ModifierKey::named(56);
    post(keyboard(Type::flagsChanged, 60, rightShift.flagBits()));
    // The flags describe every modifier held after the change, not just the one whose key code is
    // given.
    post(keyboard(Type::flagsChanged, 56, rightShift.flagBits() | leftShift.flagBits()));
    settle();
    EXPECT_EQ(client.heldKeycodes().size(), 2u);
    // Left Shift released while Right Shift stays down: the family bit is still set.
    post(keyboard(Type::flagsChanged, 56, rightShift.flagBits()));
    settle();
    EXPECT_EQ(client.heldKeycodes(), std::set<int>{client.keycode(XK_Shift_R)});
    post(keyboard(Type::flagsChanged, 60, 0));
    settle();
    EXPECT_TRUE(client.heldKeycodes().empty());
}

TEST_F(XTestEventPosterTest, TextOfManyPiecesBackToBackReadsBackAsTypedByALateClient) {
    // Counted before any text is typed; the difference at the end is the number of keycodes on
    // loan.
    const size_t spareBefore = client.spareKeycodes().size();
    const std::vector<std::string> texts = {
        quickBrownFox, russian, "H\u00e9 \u20ac\U0001F600!", "a\r\nb\tc", quickBrownFox, russian,
    };
    std::string expected;
    for (const auto& t : texts) {
        text(t);
        expected += t;
    }
    settle();
    std::this_thread::sleep_for(300ms); // the application gets round to its events late
    const std::string typed = client.text();
    // Line breaks are Return and tabs Tab, whose lookups give CR and TAB.
    std::string wanted;
    for (size_t i = 0; i < expected.size(); ++i) {
        // A CR directly before an LF is dropped and the LF becomes a CR, so "a\r\nb\tc" is
        // expected as "a\rb\tc": one Return for the pair.
        if (expected[i] == '\r' && i + 1 < expected.size() && expected[i + 1] == '\n') continue;
        wanted += expected[i] == '\n' ? '\r' : expected[i];
    }
    EXPECT_EQ(typed, wanted);
    EXPECT_TRUE(client.heldKeycodes().empty());
    // Characters the layout has are typed on their own keys: only the 16 others take spare keycodes.
    ASSERT_GE(spareBefore, 16u);
    // The Russian sentence has 13 distinct letters, and "é", the euro sign and the emoji make 16.
    // The texts sent a second time take no further keycodes.
    EXPECT_EQ(spareBefore - client.spareKeycodes().size(), 16u);
    EXPECT_FALSE(client.lockedModifiers() & (ShiftMask | LockMask));
}

TEST_F(XTestEventPosterTest, MoreDistinctCharactersThanSpareKeycodesReachALiveClient) {
    const size_t spare = client.spareKeycodes().size();
    ASSERT_GE(spare, 4u);
    std::string characters;
    // Two full rounds of the spare keycodes and three more characters: with 20 spare ones, 43
    // characters. Keycodes must change their character while the text is still being typed, which
    // works only if the client reads along.
    for (char32_t c = U'\u4E00'; c < U'\u4E00' + 2 * spare + 3; ++c) {
        // Three-byte UTF-8 made by hand: U+4E00 becomes E4 B8 80. The final 0 ends the string for
        // the append.
        char utf8[4] = {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F)), 0};
        characters += utf8;
    }
    // An application reading as the events come, on a thread of its own.
    RecordingClient live;
    ASSERT_NE(live.ic, nullptr);
    std::string received;
    // The thread alone uses `live` and `received` until the join below, so neither needs a lock.
    // The deadline lets the join return even when characters are missing, and the comparison then
    // fails.
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (received.size() < characters.size() && std::chrono::steady_clock::now() < deadline) {
            if (!XPending(live.display)) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            XEvent event;
            XNextEvent(live.display, &event);
            if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
            if (event.type != KeyPress) continue;
            char buffer[64];
            KeySym symbol;
            Status status;
            int length = Xutf8LookupString(live.ic, &event.xkey, buffer, sizeof buffer, &symbol, &status);
            received.append(buffer, size_t(std::max(length, 0)));
        }
    });
    std::this_thread::sleep_for(50ms); // the reader's window has the focus now
    text(characters);
    settle();
    reader.join();
    EXPECT_EQ(received, characters);
}

TEST_F(XTestEventPosterTest, LentKeycodesGoBackOnlyAfterTheGracePeriod) {
    // Nothing has been typed yet, so this is the keymap without loans.
    const auto before = client.keyboardMapping();
    reopen(XTestEventPoster::Options{1500ms});
    text(russian);
    injector.reset();
    poster.reset(); // closes before the application has read anything
    // Well inside the 1500 ms of grace. The client looks the presses up only now, so the lent
    // keysyms must outlive the poster; taken back on closing, they would leave these keycodes
    // without their characters.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(client.text(), russian);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The loans may go back at some moment after the grace period, so the keymap is polled for up
    // to 5 seconds instead of being read once.
    while (client.keyboardMapping() != before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(client.keyboardMapping(), before);
}

TEST_F(XTestEventPosterTest, AHeldKeyDoesNotAutorepeatAndEachClientRepeatIsAPress) {
    const int a = client.keycode(XK_a);
    const auto before = client.autoRepeats();
    ASSERT_TRUE(client.repeats(a));
    key(0, true);
    settle();
    EXPECT_FALSE(client.repeats(a));
    std::this_thread::sleep_for(1200ms); // well past the server's repeat delay
    for (int i = 0; i < 5; ++i)
        key(0, true); // the client's own repeats
    settle();
    std::this_thread::sleep_for(100ms);
    // The first press and the five sent repeats. Had the server repeated the key during the 1200
    // ms, there would be more.
    EXPECT_EQ(client.keyPresses(), 6);
    key(0, false);
    settle();
    EXPECT_EQ(client.autoRepeats(), before);

    // A key still held when the poster closes gets its repeat back too.
    key(11, true);
    settle();
    EXPECT_FALSE(client.repeats(client.keycode(XK_b)));
    injector.reset();
    poster.reset();
    // No settle() is possible once the poster is gone, so its destructor must have brought the
    // change to the server before returning.
    EXPECT_EQ(client.autoRepeats(), before);
}

TEST_F(XTestEventPosterTest, CapsLockFollowsTheTabletAndIsClearedWhenThePosterCloses) {
    constexpr uint16_t caps = InputModifiers::capsLock;
    key(57, true, caps);
    tap(0, caps);
    text("abc \u00e9"); // text is typed as it is, whatever the lock
    settle();
    EXPECT_TRUE(client.lockedModifiers() & LockMask);
    key(57, false);
    tap(0);
    settle();
    EXPECT_FALSE(client.lockedModifiers() & LockMask);
    // "A" is the key with the lock on, "abc é" the text that ignores the lock, and the last "a"
    // the same key after the lock went off.
    EXPECT_EQ(client.text(), "Aabc \u00e9a");

    key(57, true, caps);
    settle();
    EXPECT_TRUE(client.lockedModifiers() & LockMask);
    injector.reset();
    poster.reset();
    EXPECT_FALSE(client.lockedModifiers() & LockMask);
}

TEST_F(XTestEventPosterTest, CapsLockGoesBackAsTheUserHadItWhenInputEnds) {
    constexpr uint16_t caps = InputModifiers::capsLock;
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    // The three ways input can end. The first two leave the poster object open; only the last
    // destroys it.
    const Case cases[] = {
        {"the session ends", [&] { injector->releaseAll(), poster->endOfInput(), settle(); }},
        {"the host is stopped by a signal", [&] { XTestEventPoster::releaseAllPosters(); }},
        {"the poster closes", [&] { injector.reset(), poster.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XkbLockModifiers(client.display, XkbUseCoreKbd, LockMask, LockMask); // the user's Caps Lock is on
        XSync(client.display, False);
        key(57, true, caps); // the tablet turns it on, then off
        key(57, false);
        // Shows that the tablet's state has won over the user's for the time being: a capital here
        // would mean the lock was still on.
        tap(0);
        settle();
        EXPECT_FALSE(client.lockedModifiers() & LockMask);
        EXPECT_EQ(client.text(), "a");
        c.end();
        EXPECT_TRUE(client.lockedModifiers() & LockMask);
        // The first two cases hand the same poster on to the next one, which also shows that it
        // still works after its input has ended.
        if (!poster) open();
    }
    XkbLockModifiers(client.display, XkbUseCoreKbd, LockMask, 0);
    XSync(client.display, False);
}

TEST_F(XTestEventPosterTest, LentKeycodesGoBackWhenInputEndsWhileThePosterStaysOpen) {
    const auto before = client.keyboardMapping();
    reopen(XTestEventPoster::Options{300ms});
    text(russian);
    settle();
    // The text is read while the loans are still in place; the next check then shows that some
    // keycodes really were lent, without which their return would prove nothing.
    EXPECT_EQ(client.text(), russian);
    EXPECT_NE(client.keyboardMapping(), before);
    poster->endOfInput();
    settle(); // someone still waiting for the server does not keep the loans
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (client.keyboardMapping() != before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(client.keyboardMapping(), before);
    // The next session lends afresh.
    text(russian);
    settle();
    EXPECT_EQ(client.text(), russian);
}

TEST_F(XTestEventPosterTest, CharactersXlibReadsOtherwiseFromTheirLegacyKeysymArriveAsTyped) {
    // Corner brackets, Hangul compatibility jamo, box drawing and a technical symbol.
    const std::string characters = "\u300c\u5f15\u300d \u3131\u314f \u2502\u250c \u2264\u2260";
    text(characters);
    settle();
    EXPECT_EQ(client.text(), characters);
}

// Every legacy keysym xkbcommon gives for a character, read back by Xlib from a key: the poster's list of those
// Xlib reads as other text is exactly right.
TEST_F(XTestEventPosterTest, TheKeysymsXlibReadsOtherwiseAreExactlyTheListedOnes) {
    const auto spare = client.spareKeycodes();
    ASSERT_FALSE(spare.empty());
    // One spare keycode is given each keysym in turn, so the test needs no more than a single free
    // key.
    const int code = spare.back();
    std::set<unsigned long> seen;
    std::vector<std::string> wrong;
    for (char32_t c = 0x20; c <= 0x10FFFF; ++c) {
        // Surrogates are not characters, and DEL and the C1 controls are left out.
        if ((c >= 0xD800 && c <= 0xDFFF) || (c >= 0x7F && c < 0xA0)) continue;
        const xkb_keysym_t symbol = xkb_utf32_to_keysym(uint32_t(c));
        // xkbcommon gives 0 for a character without a keysym and 0x1000000 plus the code point
        // where no legacy keysym exists: U+4E00 gives 0x1004E00 and is skipped. Keysyms already
        // seen are skipped too.
        if (symbol == 0 || symbol >= 0x1000000 || !seen.insert(symbol).second) continue;
        KeySym row[2] = {symbol, symbol}; // one keysym on both levels, as a loan has it
        XChangeKeyboardMapping(client.display, code, 2, row, 1);
        client.read(); // takes the notice in
        // The press is made up locally and never sent. The lookup needs only the display, the
        // window and the keycode, with no modifiers set.
        XKeyEvent press{};
        press.type = KeyPress;
        press.display = client.display;
        press.window = client.window;
        press.root = DefaultRootWindow(client.display);
        press.keycode = unsigned(code);
        press.same_screen = True;
        char buffer[64], expected[8];
        KeySym got;
        Status status;
        int length = Xutf8LookupString(client.ic, &press, buffer, sizeof buffer, &got, &status);
        // The returned size includes the terminating zero, hence the 1 taken off. A failed
        // conversion goes below zero and counts as empty text.
        int expectedLength = xkb_keysym_to_utf8(symbol, expected, sizeof expected) - 1;
        const bool differs = std::string(buffer, size_t(std::max(length, 0))) !=
                             std::string(expected, size_t(std::max(expectedLength, 0)));
        // Works in both directions: a keysym missing from the poster's list and one listed without
        // need both end up in `wrong`.
        if (differs != XTestEventPoster::xlibReadsOtherwise(symbol)) {
            char name[16];
            std::snprintf(name, sizeof name, "0x%04lx", static_cast<unsigned long>(symbol));
            wrong.push_back(name);
        }
    }
    client.setKeysym(code, NoSymbol);
    // Guards against an empty success: if the loop had skipped nearly everything, `wrong` would be
    // empty too.
    EXPECT_GT(seen.size(), 900u);
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

TEST_F(XTestEventPosterTest, KeypadKeysTypeTheKeypadWhateverNumLockAndClearIsClear) {
    const unsigned int numLock = client.numLockMask();
    ASSERT_NE(numLock, 0u);
    const std::vector<KeySym> keypad = {XK_KP_1, XK_KP_0, XK_KP_Decimal, XK_KP_Enter, XK_KP_Add, XK_Clear};
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "Num Lock on" : "Num Lock off");
        // Without special care the lock decides what these keys mean: with Num Lock off, the 1 on
        // the keypad is End.
        XkbLockModifiers(client.display, XkbUseCoreKbd, numLock, on ? numLock : 0);
        XSync(client.display, False);
        for (uint16_t code : {83, 82, 65, 76, 69, 71})
            tap(code);
        key(83, true);
        key(83, true); // a repeat
        key(83, false);
        settle();
        auto expected = keypad;
        // Two more presses of 1: the second key down without a release between them counts as a
        // press of its own.
        expected.push_back(XK_KP_1), expected.push_back(XK_KP_1);
        EXPECT_EQ(client.symbols(), expected);
        EXPECT_EQ((client.lockedModifiers() & numLock) != 0, on); // Clear leaves Num Lock alone
    }
    XkbLockModifiers(client.display, XkbUseCoreKbd, numLock, 0);
    XSync(client.display, False);
}

TEST_F(XTestEventPosterTest, FunctionKeysBeyondF12ArriveWhereTheLayoutHasThem) {
    // F13, F14, F15 (PC keyboards' Print Screen, Scroll Lock and Pause keys), F16 and F1.
    for (uint16_t code : {105, 107, 113, 106, 122})
        tap(code);
    settle();
    auto symbols = client.symbols();
    ASSERT_EQ(symbols.size(), 5u);
    for (KeySym s : symbols)
        EXPECT_NE(s, NoSymbol);
    // Key code 122 was tapped last, so F1 in the last place also shows that the order was kept.
    EXPECT_EQ(symbols.back(), XK_F1);
}

// The server's keyboard in another layout for the duration of one test.
class GermanLayoutTest : public XTestEventPosterTest {
protected:
    void SetUp() override {
        // The layout is set before the base class opens the poster, which so starts on the German
        // keymap. The client is a member and already connected; it catches up through its keymap
        // notices.
        ASSERT_EQ(std::system("setxkbmap -layout de"), 0) << "needs setxkbmap (x11-xkb-utils)";
        XTestEventPosterTest::SetUp();
    }
    // gtest calls TearDown even when SetUp failed, so the next test finds the US layout in either
    // case.
    void TearDown() override { EXPECT_EQ(std::system("setxkbmap -layout us"), 0); }
};

TEST_F(GermanLayoutTest, MacKeysTypeWhatTheGermanKeyboardHasInTheirPlace) {
    struct Case {
        uint16_t macKey;
        KeySym expected;
    };
    // Key codes name places on the keyboard, not letters. Codes 16 and 6 give "z" and "y" here,
    // while on the US layout 16 gives "y", as the test of the layout change relies on.
    const Case cases[] = {
        {16, XK_z},          {6, XK_y},           {33, XK_udiaeresis},
        {41, XK_odiaeresis}, {27, XK_ssharp},     {50, XK_dead_circumflex},
        {10, XK_less},       {42, XK_numbersign}, {0, XK_a},
        {24, XK_dead_acute},
    };
    for (const auto& c : cases)
        tap(c.macKey);
    // AltGr (Right Option) with Q types "@"; with Shift, the key next to 0 types "?".
    key(61, true);
    tap(12, InputModifiers::option | InputModifiers::rightVariant);
    key(61, false);
    key(56, true);
    tap(27, InputModifiers::shift);
    key(56, false);
    settle();
    std::vector<KeySym> expected;
    for (const auto& c : cases)
        expected.push_back(c.expected);
    // The modifier keys are presses as well, so each stands in the list before the character it
    // changes.
    expected.insert(expected.end(), {XK_ISO_Level3_Shift, XK_at, XK_Shift_L, XK_question});
    EXPECT_EQ(client.symbols(), expected);
}

TEST_F(GermanLayoutTest, TheKeypadDecimalKeyTypesTheGermanKeypadsComma) {
    for (bool numLock : {false, true}) {
        SCOPED_TRACE(numLock ? "Num Lock on" : "Num Lock off");
        // Asked for on each round because the mask depends on the keymap in force.
        const unsigned int mask = client.numLockMask();
        XkbLockModifiers(client.display, XkbUseCoreKbd, mask, numLock ? mask : 0);
        XSync(client.display, False);
        tap(65);
        settle();
        EXPECT_EQ(client.text(), ",");
    }
    XkbLockModifiers(client.display, XkbUseCoreKbd, client.numLockMask(), 0);
    XSync(client.display, False);
}

TEST_F(GermanLayoutTest, TextUsesTheGermanKeysAndALayoutChangeWhileOpenIsFollowed) {
    text("Gr\u00fc\u00dfe, Zy @ 1\u20ac");
    settle();
    EXPECT_EQ(client.text(), "Gr\u00fc\u00dfe, Zy @ 1\u20ac");
    ASSERT_EQ(std::system("setxkbmap -layout us"), 0);
    // Nothing tells the poster about the switch. Typed with the German keymap, this key would be
    // sent for "z"; the expected "y" shows that the US one is used.
    tap(16);
    text("Zy");
    settle();
    EXPECT_EQ(client.text(), "yZy");
}

TEST_F(XTestEventPosterTest, EverythingPressedIsReleasedWhenThePosterIsDestroyed) {
    post(mouse(Type::leftMouseDown, 100, 100));
    post(keyboard(Type::flagsChanged, 56, ModifierKey::named(56)->flagBits()));
    post(keyboard(Type::keyDown, 0));
    settle();
    // Left Shift and "a". The count makes sure something is held, so the empty set after closing
    // means a release.
    EXPECT_EQ(client.heldKeycodes().size(), 2u);
    injector.reset();
    poster.reset(); // no releaseAll first
    EXPECT_TRUE(client.heldKeycodes().empty());
    EXPECT_EQ(client.pointer().mask, 0u);
}

TEST_F(XTestEventPosterTest, TheHostsSignalPathReleasesEverythingOnSigterm) {
    // The host child must not inherit an open poster of ours and write on its connection.
    injector.reset();
    poster.reset();
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        // The child inherits the client's X connection. It never uses `client` and leaves through
        // _exit, so only the parent writes on that connection.
        pid_t child = fork();
        if (child == 0) {
            // A host: signals taken on a thread of its own in normal context, as its main loop does.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGTERM);
            sigaddset(&set, SIGINT);
            // Blocked before the poster is opened, because new threads inherit the mask. The
            // signal then stays pending until sigwait takes it instead of ending the process.
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            auto held = XTestEventPoster::open();
            held->post(mouse(Type::leftMouseDown, 100, 100));
            held->post(keyboard(Type::flagsChanged, 56, ModifierKey::named(56)->flagBits()));
            held->post(keyboard(Type::keyDown, 0));
            held->sync();
            char byte = 1;
            // Written after the sync, so the parent looks at the held keys only when they have
            // been pressed.
            if (write(ready[1], &byte, 1) != 1) _exit(2);
            int received = 0;
            sigwait(&set, &received);
            XTestEventPoster::releaseAllPosters();
            _exit(0); // the host exits without running its destructors
        }
        // With the parent's write end closed, a child that dies early makes the read below return
        // 0, and the test fails instead of hanging.
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        EXPECT_EQ(client.heldKeycodes().size(), 2u);
        EXPECT_EQ(client.pointer().mask, unsigned(Button1Mask));
        kill(child, signal);
        int status = 0;
        waitpid(child, &status, 0);
        // An exit code of 0 means that the signal did not kill the child and releaseAllPosters()
        // returned. The server is asked only after the child is gone.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(client.heldKeycodes().empty());
        EXPECT_EQ(client.pointer().mask, 0u);
    }
}

TEST_F(XTestEventPosterTest, AKeyboardMappingChangedAfterOpeningIsFollowedAndKeptIntact) {
    post(keyboard(Type::keyDown, 0)); // "a" is held while the mapping changes
    settle();
    client.read();
    const int original = client.keycode(XK_a);
    const auto spare = client.spareKeycodes();
    ASSERT_GE(spare.size(), 2u);
    // The first spare keycode becomes the new place of "a"; the second gets a character of another
    // client's, which the poster must leave alone.
    const int moved = spare[0], taken = spare[1];
    // Another client moves "a" to a free keycode and puts a character on a second one.
    client.setKeysym(moved, XK_a);
    client.setKeysym(original, NoSymbol);
    client.setKeysym(taken, XK_oslash);
    settle();

    // The key goes up where it went down.
    post(keyboard(Type::keyUp, 0));
    settle();
    // The keycode that went down no longer has "a" in the keymap. Looking the key up afresh for
    // the release would have let go of the moved one and left the old one held.
    EXPECT_TRUE(client.heldKeycodes().empty());

    text("\u00fe\u00f0a");
    settle();
    EXPECT_EQ(client.text(), "\u00fe\u00f0a");
    // The two characters the layout lacks had to be placed on other keycodes, and "a" is typed
    // from its new place without a loan.
    EXPECT_EQ(client.serverKeysym(taken), XK_oslash);
    EXPECT_EQ(client.serverKeysym(moved), XK_a);
    EXPECT_TRUE(client.heldKeycodes().empty());

    client.setKeysym(moved, NoSymbol);
    client.setKeysym(taken, NoSymbol);
    // Gives the key both its levels back, so that later tests find "a" and "A" where they were.
    KeySym row[2] = {XK_a, XK_A};
    XChangeKeyboardMapping(client.display, original, 2, row, 1);
    XSync(client.display, False);
}

TEST_F(XTestEventPosterTest, WheelDirections) {
    using Unit = SystemEvent::ScrollUnit;
    struct Case {
        const char* name;
        SystemEvent event;
        std::vector<unsigned int> buttons;
    };
    // The order matters, because one poster serves all the cases and keeps the remainder: 25
    // pixels make two clicks of 10 and leave 5, and the next 5 complete the third. INT32_MIN is
    // the extreme value, whose positive counterpart does not fit into int32_t.
    const Case cases[] = {
        {"lines up", wheel(Unit::line, 2, 0), {4, 4}},
        {"lines down", wheel(Unit::line, -1, 0), {5}},
        {"lines left", wheel(Unit::line, 0, 1), {6}},
        {"lines right", wheel(Unit::line, 0, -1), {7}},
        {"25 pixels up: two clicks, 5 kept", wheel(Unit::pixel, 25, 0), {4, 4}},
        {"5 more pixels complete a click", wheel(Unit::pixel, 5, 0), {4}},
        {"a huge delta is capped", wheel(Unit::line, INT32_MIN, 0),
         std::vector<unsigned int>(XTestEventPoster::maxWheelClicks, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        post(c.event);
        settle();
        EXPECT_EQ(client.buttonsPressed(), c.buttons);
    }
    // Every click was a press and a release; a wheel button left down would still show in the
    // mask.
    EXPECT_EQ(client.pointer().mask, 0u);
}

TEST_F(XTestEventPosterTest, KeyCodesWithoutAKeyAreDropped) {
    for (uint16_t code : {52, 63, 95, 127, 128, 200, 65535}) {
        post(keyboard(Type::keyDown, code));
        post(keyboard(Type::keyUp, code));
    }
    settle();
    EXPECT_TRUE(client.heldKeycodes().empty());
    // Releases are among the events read, so this also rules out a lone key up reaching the
    // application.
    EXPECT_TRUE(client.read().empty());
}

TEST_F(XTestEventPosterTest, TheInjectorsEventsReachTheDisplayAndReleaseAllLeavesNothingHeld) {
    send(InputMessage::PointerMove{0.1f, 0.5f});
    send(InputMessage::PointerButton{0.1f, 0.5f, PointerButton::left, true});
    key(56, true);
    key(0, true, InputModifiers::shift);
    settle();
    auto pointer = client.pointer();
    // Positions are fractions of the mapped 800x600 rectangle: 0.1 of 800 is 80 and 0.5 of 600 is
    // 300.
    EXPECT_EQ(pointer.x, 80);
    EXPECT_EQ(pointer.y, 300);
    EXPECT_EQ(pointer.mask, unsigned(Button1Mask));
    EXPECT_EQ(client.heldKeycodes(), (std::set<int>{client.keycode(XK_a), client.keycode(XK_Shift_L)}));

    // No key up or button up was sent, so the injector has to know by itself what it still holds.
    injector->releaseAll();
    settle();
    EXPECT_EQ(client.pointer().mask, 0u);
    EXPECT_TRUE(client.heldKeycodes().empty());
}

TEST(X11InputPermissionProbeTest, GrantedOnTheTestDisplayAndRefusedWithoutOne) {
    X11InputPermissionProbe probe;
    EXPECT_EQ(InputPermissions::current(probe), InputPermissions(true, true));
    // A display number where no server is expected, so the probe cannot connect and both
    // permissions come out as refused.
    X11InputPermissionProbe missing(":4999");
    EXPECT_EQ(InputPermissions::current(missing), InputPermissions(false, false));
    EXPECT_FALSE(InputPermissions::requestAccessibility(missing));
}

} // namespace
