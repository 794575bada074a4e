#include "KestruneKit/Input/CGEventSink.hpp"
#include "KestruneKit/Input/InputInjector.hpp"
#include "KestruneKit/Input/ModifierKey.hpp"
#include "KestrunePlatform/Events/X11InputPermissionProbe.hpp"
#include "KestrunePlatform/Events/XTestEventPoster.hpp"

// gtest before Xlib: Xlib's None and Bool macros break gtest's headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <climits>
#include <set>
#include <vector>

using namespace kestrune;

namespace {

// A second client that owns a window under the pointer and reads back what the server did.
class Observer {
public:
    Observer() {
        display = XOpenDisplay(nullptr);
        if (!display) return;
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 800, 600, 0, 0, 0);
        XSelectInput(display, window, ButtonPressMask | KeyPressMask | KeyReleaseMask);
        XMapWindow(display, window);
        XSync(display, False);
        XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
        XSync(display, False);
        drain();
    }
    ~Observer() {
        if (display) XCloseDisplay(display);
    }

    std::vector<XEvent> drain() {
        XSync(display, False);
        std::vector<XEvent> events;
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == ButtonPress || event.type == KeyPress || event.type == KeyRelease)
                events.push_back(event);
        }
        return events;
    }

    std::vector<unsigned int> buttonsPressed() {
        std::vector<unsigned int> buttons;
        for (const auto& event : drain())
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
        return {rootX, rootY, mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)};
    }

    std::set<int> heldKeycodes() {
        char keys[32];
        XQueryKeymap(display, keys);
        std::set<int> held;
        for (int i = 0; i < 256; ++i)
            if (keys[i / 8] & (1 << (i % 8))) held.insert(i);
        return held;
    }

    int keycode(KeySym sym) { return XKeysymToKeycode(display, sym); }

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

    // Keycodes with no keysym at all.
    std::vector<int> spareKeycodes() {
        int minKeycode, maxKeycode, per;
        XDisplayKeycodes(display, &minKeycode, &maxKeycode);
        auto map = keyboardMapping();
        per = int(map.size()) / (maxKeycode - minKeycode + 1);
        std::vector<int> spare;
        for (int code = minKeycode; code <= maxKeycode; ++code) {
            auto row = map.begin() + (code - minKeycode) * per;
            if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; })) spare.push_back(code);
        }
        return spare;
    }

    // Gives `code` the one keysym `sym` (NoSymbol clears it), as a layout switch would.
    void setKeysym(int code, KeySym sym) {
        int per;
        KeySym* row = XGetKeyboardMapping(display, KeyCode(code), 1, &per);
        XFree(row);
        std::vector<KeySym> fresh(size_t(per), NoSymbol);
        fresh[0] = sym;
        XChangeKeyboardMapping(display, code, per, fresh.data(), 1);
        XSync(display, False);
    }

    Display* display = nullptr;
    Window window = 0;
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
    e.keyDown = type != SystemEvent::Type::keyUp;
    e.flags = flags;
    return e;
}

SystemEvent wheel(SystemEvent::ScrollUnit unit, int32_t wheel1, int32_t wheel2) {
    SystemEvent e;
    e.type = SystemEvent::Type::scrollWheel;
    e.scrollUnit = unit;
    e.wheelCount = 2;
    e.wheel1 = wheel1;
    e.wheel2 = wheel2;
    return e;
}

class XTestEventPosterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(observer.display, nullptr) << "needs an X display (run under scripts/with-xvfb)";
        poster = XTestEventPoster::open();
        post(mouse(SystemEvent::Type::mouseMoved, 400, 300));
        observer.drain();
    }
    void post(const SystemEvent& event) { poster->post(event); }
    void settle() { poster->sync(); }

    static SystemEvent textEvent(std::u16string text) {
        SystemEvent e = keyboard(SystemEvent::Type::keyDown, 0);
        e.unicodeString = std::move(text);
        return e;
    }

    // What a client makes of the key presses when it gets round to them, after the text was typed.
    std::vector<KeySym> typed(std::u16string text) {
        post(textEvent(std::move(text)));
        settle();
        std::vector<KeySym> received;
        for (auto& event : observer.drain()) {
            if (event.type != KeyPress) continue;
            char characters[16];
            KeySym symbol = NoSymbol;
            XLookupString(&event.xkey, characters, sizeof characters, &symbol, nullptr);
            received.push_back(symbol);
        }
        return received;
    }

    Observer observer;
    std::shared_ptr<XTestEventPoster> poster;
};

using Type = SystemEvent::Type;

TEST_F(XTestEventPosterTest, PointerButtonsAndKeysAreHeldAsSent) {
    uint64_t shiftFlags = ModifierKey::named(56)->flagBits();
    post(mouse(Type::mouseMoved, 100.7, 200.2));
    post(mouse(Type::leftMouseDown, 120, 220));
    post(mouse(Type::leftMouseDragged, 130.5, 240));
    post(mouse(Type::rightMouseDown, 131, 241));
    post(keyboard(Type::flagsChanged, 56, shiftFlags));
    post(keyboard(Type::keyDown, 0, shiftFlags));
    settle();

    auto pointer = observer.pointer();
    EXPECT_EQ(pointer.x, 131);
    EXPECT_EQ(pointer.y, 241);
    EXPECT_EQ(pointer.mask, unsigned(Button1Mask | Button3Mask));
    EXPECT_EQ(observer.heldKeycodes(), (std::set<int>{observer.keycode(XK_a), observer.keycode(XK_Shift_L)}));

    post(mouse(Type::leftMouseUp, 131, 241));
    post(mouse(Type::otherMouseDown, 10, 20));
    post(keyboard(Type::keyUp, 0, shiftFlags));
    post(keyboard(Type::flagsChanged, 56, 0));
    settle();
    pointer = observer.pointer();
    EXPECT_EQ(pointer.x, 10);
    EXPECT_EQ(pointer.y, 20);
    EXPECT_EQ(pointer.mask, unsigned(Button2Mask | Button3Mask));
    EXPECT_TRUE(observer.heldKeycodes().empty());

    post(mouse(Type::rightMouseUp, 10, 20));
    post(mouse(Type::otherMouseUp, 10, 20));
    settle();
    EXPECT_EQ(observer.pointer().mask, 0u);
}

TEST_F(XTestEventPosterTest, RightHandModifierFollowsItsOwnSideBit) {
    const auto rightShift = *ModifierKey::named(60);
    const auto leftShift = *ModifierKey::named(56);
    post(keyboard(Type::flagsChanged, 60, rightShift.flagBits()));
    post(keyboard(Type::flagsChanged, 56, rightShift.flagBits() | leftShift.flagBits()));
    settle();
    EXPECT_EQ(observer.heldKeycodes().size(), 2u);
    // Left Shift released while Right Shift stays down: the family bit is still set.
    post(keyboard(Type::flagsChanged, 56, rightShift.flagBits()));
    settle();
    EXPECT_EQ(observer.heldKeycodes(), std::set<int>{observer.keycode(XK_Shift_R)});
    post(keyboard(Type::flagsChanged, 60, 0));
    settle();
    EXPECT_TRUE(observer.heldKeycodes().empty());
}

TEST_F(XTestEventPosterTest, TextArrivesThroughSpareKeycodesGivenBackWhenThePosterCloses) {
    auto before = observer.keyboardMapping();
    EXPECT_EQ(typed(u"Hé €\U0001F600!"),
              (std::vector<KeySym>{XK_H, XK_eacute, XK_space, 0x10020AC, 0x101F600, XK_exclam}));
    EXPECT_EQ(typed(u"éH"), (std::vector<KeySym>{XK_eacute, XK_H}));
    EXPECT_TRUE(observer.heldKeycodes().empty());
    // A CR LF pair is one line break.
    EXPECT_EQ(typed(u"a\r\nb\nc\rd"), (std::vector<KeySym>{XK_a, XK_Return, XK_b, XK_Return, XK_c, XK_Return, XK_d}));

    // Once the poster has looked up a key, as every session does, the server tells it of each remapping; those
    // notices do not pile up on its connection.
    post(keyboard(Type::keyDown, 0));
    post(keyboard(Type::keyUp, 0));
    for (char16_t c = u'\u4E00'; c < u'\u4E14'; ++c)
        post(textEvent(std::u16string(1, c)));
    post(mouse(Type::mouseMoved, 1, 1));
    EXPECT_EQ(poster->queuedEventsForTesting(), 0);

    poster.reset();
    EXPECT_EQ(observer.keyboardMapping(), before);
}

TEST_F(XTestEventPosterTest, MoreDistinctCharactersThanSpareKeycodesAreTypedInBatches) {
    const size_t spare = observer.spareKeycodes().size();
    ASSERT_GE(spare, 6u);
    std::u16string text;
    std::vector<KeySym> expected;
    for (char16_t c = u'\u4E00'; text.size() < spare + 5; ++c) {
        text += c;
        expected.push_back(0x1000000 | c);
    }
    text += u"\u4E00"; // lent again after being taken back for a later character
    expected.push_back(0x1004E00);
    std::vector<KeySym> received;
    int batches = 0;
    poster->afterTypingBatchForTesting = [&] {
        ++batches;
        for (const auto& event : observer.drain())
            if (event.type == KeyPress) received.push_back(observer.serverKeysym(event.xkey.keycode));
    };
    post(textEvent(text));
    settle();
    EXPECT_EQ(batches, 2);
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(observer.heldKeycodes().empty());
}

TEST_F(XTestEventPosterTest, AKeyboardMappingChangedAfterOpeningIsFollowedAndKeptIntact) {
    post(keyboard(Type::keyDown, 0)); // "a" is held while the mapping changes
    settle();
    observer.drain();
    const int original = observer.keycode(XK_a);
    const auto spare = observer.spareKeycodes();
    ASSERT_GE(spare.size(), 2u);
    const int moved = spare[0], taken = spare[1];
    // Another client moves "a" to a free keycode and puts a character on a second one.
    observer.setKeysym(moved, XK_a);
    observer.setKeysym(original, NoSymbol);
    observer.setKeysym(taken, XK_oslash);
    settle(); // the poster's connection has the server's notices now

    // The key goes up where it went down.
    post(keyboard(Type::keyUp, 0));
    settle();
    EXPECT_TRUE(observer.heldKeycodes().empty());

    post(keyboard(Type::keyDown, 0));
    settle();
    EXPECT_EQ(observer.heldKeycodes(), std::set<int>{moved});
    post(keyboard(Type::keyUp, 0));

    post(textEvent(u"\u00fe\u00f0"));
    settle();
    EXPECT_EQ(observer.serverKeysym(taken), XK_oslash);
    EXPECT_EQ(observer.serverKeysym(moved), XK_a);
    EXPECT_TRUE(observer.heldKeycodes().empty());

    observer.setKeysym(original, XK_a);
    observer.setKeysym(moved, NoSymbol);
    observer.setKeysym(taken, NoSymbol);
}

TEST_F(XTestEventPosterTest, WheelDirections) {
    using Unit = SystemEvent::ScrollUnit;
    struct Case {
        const char* name;
        SystemEvent event;
        std::vector<unsigned int> buttons;
    };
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
        EXPECT_EQ(observer.buttonsPressed(), c.buttons);
    }
    EXPECT_EQ(observer.pointer().mask, 0u);
}

TEST_F(XTestEventPosterTest, KeyCodesOutsideTheTableAreDropped) {
    for (uint16_t code : {52, 63, 95, 127, 128, 200, 65535}) {
        EXPECT_EQ(XTestEventPoster::keysymForMacKeyCode(code), 0u) << code;
        post(keyboard(Type::keyDown, code));
    }
    settle();
    EXPECT_TRUE(observer.heldKeycodes().empty());
    EXPECT_TRUE(observer.drain().empty());
}

TEST_F(XTestEventPosterTest, TheInjectorsEventsReachTheDisplayAndReleaseAllLeavesNothingHeld) {
    InputInjector injector(PointerMapping(Rect{0, 0, 6000, 2400}, 1), std::make_shared<CGEventSink>(poster),
                           InputPermissions(true, true));
    injector.handle(InputEvent{1, 0, InputMessage::PointerMove{0.1f, 0.5f}});
    injector.handle(InputEvent{2, 0, InputMessage::PointerButton{0.1f, 0.5f, PointerButton::left, true}});
    injector.handle(InputEvent{3, 0, InputMessage::Key{56, true, {}, 0}});
    injector.handle(InputEvent{4, 0, InputMessage::Key{0, true, InputModifiers{InputModifiers::shift}, 0}});
    injector.handle(InputEvent{5, 0, InputMessage::Text{"\u00e9t\u00e9"}});
    settle();
    auto pointer = observer.pointer();
    EXPECT_EQ(pointer.x, 600);
    EXPECT_EQ(pointer.y, 1200);
    EXPECT_EQ(pointer.mask, unsigned(Button1Mask));
    EXPECT_EQ(observer.heldKeycodes(), (std::set<int>{observer.keycode(XK_a), observer.keycode(XK_Shift_L)}));

    injector.releaseAll();
    settle();
    EXPECT_EQ(observer.pointer().mask, 0u);
    EXPECT_TRUE(observer.heldKeycodes().empty());
}

TEST(X11InputPermissionProbeTest, GrantedOnTheTestDisplayAndRefusedWithoutOne) {
    X11InputPermissionProbe probe;
    EXPECT_EQ(InputPermissions::current(probe), InputPermissions(true, true));
    X11InputPermissionProbe missing(":4999");
    EXPECT_EQ(InputPermissions::current(missing), InputPermissions(false, false));
    EXPECT_FALSE(InputPermissions::requestAccessibility(missing));
}

} // namespace
