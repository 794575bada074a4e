/*
 * Feeds hand-built events to an InputInjector and checks what it posts to a recording sink: event
 * kind, location, flag bits and click count. The injector keeps state between events, namely the
 * pointer location, the held keys and buttons, the last press and the permissions, so the order of
 * sends within a test decides the outcome. What it can't post comes back through onProblem and is
 * collected next to the events. The sink keeps what it is given until cleared, so tests with
 * several rounds clear it in between.
 */
#include "KestruneKit/Input/InputInjector.hpp"
#include "Fakes/Kit/FakeEventSink.hpp"
#include "KestruneKit/Wire/InputCodec.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace kestrune;
using Kind = InjectedEvent::Kind;
using Problem = InputInjector::Problem;

namespace {

// Client times count nanoseconds: 500 * ms is the half second that the click rules below turn on.
constexpr uint64_t ms = 1'000'000;
// The raw flags expected while key code 56 is held; they drop back to 0 once it is released.
constexpr uint64_t shiftFlags = 0x20002;

// The default position is the centre, 0.5 of 1024 or 512 points, which is also where a new
// injector starts, so a plain press doesn't move the pointer.
InputMessage button(PointerButton b, bool down, float x = 0.5f, float y = 0.5f) {
    return InputMessage::PointerButton{x, y, b, down};
}
// The modifiers are the state the client claims at that moment, which the injector compares with
// the keys it holds. The closing 0 means there is no audio packet to wait for.
InputMessage key(uint16_t code, bool down, uint16_t modifiers = 0) {
    return InputMessage::Key{code, down, InputModifiers{modifiers}, 0};
}

// A 1024-point square at scale 1: offsets of n/1024 are exact floats and map to n points.
class InputInjectorTest : public ::testing::Test {
protected:
    InputInjectorTest()
        : sink(std::make_shared<FakeEventSink>()),
          injector(PointerMapping(Rect{0, 0, 1024, 1024}, 1), sink, InputPermissions(true, true)) {
        injector.onProblem = [this](const Problem& p) { problems.push_back(p); };
    }

    // Numbers start at 1 and rise by one per call. Without a time the event is stamped 0, so only
    // tests about click counts need to pass one.
    void send(InputMessage message, uint64_t time = 0) { injector.handle(InputEvent{++seq, time, std::move(message)}); }

    // One count per recorded event, not per press, so releases appear in the list too.
    std::vector<int64_t> clickCounts() {
        std::vector<int64_t> counts;
        for (const auto& e : sink->events())
            counts.push_back(e.clickCount);
        return counts;
    }

    std::vector<Kind> kinds() {
        std::vector<Kind> out;
        for (const auto& e : sink->events())
            out.push_back(e.kind);
        return out;
    }

    // Declared before the injector so that it exists when the injector is constructed with it. It
    // is shared, and the tests read it while the injector still posts to it.
    std::shared_ptr<FakeEventSink> sink;
    InputInjector injector;
    std::vector<Problem> problems;
    uint32_t seq = 0;
};

// A move is posted with the button pressed last among those still held, or with none. The left
// button stays down throughout, yet the last move belongs to the right one; the held list keeps
// the order of pressing.
TEST_F(InputInjectorTest, StartsAtTheCentreAndMovesWithTheNewestHeldButton) {
    EXPECT_EQ(injector.pointerLocation(), (Point{512, 512}));
    send(InputMessage::PointerMove{0.25f, 0.75f});
    send(button(PointerButton::left, true));
    send(InputMessage::PointerMove{0.25f, 0.25f});
    send(button(PointerButton::right, true));
    send(InputMessage::PointerMove{0.5f, 0.25f});
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::mouseMove(std::nullopt), Kind::mouseDown(PointerButton::left),
                                          Kind::mouseMove(PointerButton::left), Kind::mouseDown(PointerButton::right),
                                          Kind::mouseMove(PointerButton::right)}));
    // 0.25 and 0.75 of 1024 points are 256 and 768.
    EXPECT_EQ(sink->events()[0].location, (Point{256, 768}));
    EXPECT_EQ(injector.pointerLocation(), (Point{512, 256}));
    EXPECT_EQ(injector.heldPointerButtons(), (std::vector<PointerButton>{PointerButton::left, PointerButton::right}));
}

// The times come from the events themselves, so the delay between the calls plays no part. The
// second press is 200 ms after the first and counts 2, and each release repeats the count of its
// press.
TEST_F(InputInjectorTest, DoubleClickCountsOnTheClientClock) {
    send(button(PointerButton::left, true), 1000 * ms);
    send(button(PointerButton::left, false), 1100 * ms);
    send(button(PointerButton::left, true), 1200 * ms);
    send(button(PointerButton::left, false), 1300 * ms);
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::mouseDown(PointerButton::left), Kind::mouseUp(PointerButton::left),
                                          Kind::mouseDown(PointerButton::left), Kind::mouseUp(PointerButton::left)}));
    EXPECT_EQ(clickCounts(), (std::vector<int64_t>{1, 1, 2, 2}));
}

TEST_F(InputInjectorTest, ClickCountRules) {
    struct Press {
        PointerButton button;
        uint64_t time;
        // Kept in points so the 4-point limit can be read off directly; the loop turns them into
        // fractions of the square.
        float dx = 0, dy = 0; // in points from the centre
    };
    struct Case {
        const char* name;
        std::vector<Press> presses;
        std::vector<int64_t> counts;
    };
    const auto L = PointerButton::left, R = PointerButton::right;
    // Both limits are inclusive: 500 ms counts and one nanosecond more does not, 4.0 points counts
    // and 4.01 does not. Distance is judged per axis, since (-4, 4) is about 5.7 points away in a
    // straight line and still counts. A press that breaks a rule starts again at 1.
    const Case cases[] = {
        {"0.5 s apart counts", {{L, 0}, {L, 500 * ms}}, {1, 2}},
        {"just over 0.5 s does not", {{L, 0}, {L, 500 * ms + 1}}, {1, 1}},
        {"a quick series counts on", {{L, 0}, {L, 100 * ms}, {L, 200 * ms}, {L, 300 * ms}}, {1, 2, 3, 4}},
        {"4.0 points away on one axis counts", {{L, 0}, {L, 100 * ms, 4, 0}}, {1, 2}},
        {"4.0 points away on both axes counts", {{L, 0}, {L, 100 * ms, -4, 4}}, {1, 2}},
        {"4.01 points away across does not", {{L, 0}, {L, 100 * ms, 4.01f, 0}}, {1, 1}},
        {"4.01 points away down does not", {{L, 0}, {L, 100 * ms, 0, 4.01f}}, {1, 1}},
        {"5 points away does not", {{L, 0}, {L, 100 * ms, 0, 5}}, {1, 1}},
        {"another button resets", {{L, 0}, {R, 100 * ms}, {L, 200 * ms}}, {1, 1, 1}},
        {"an earlier client time resets", {{L, 500 * ms}, {L, 400 * ms}}, {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new injector for each case, because the last press of the case before could otherwise
        // raise the first count.
        InputInjector fresh(PointerMapping(Rect{0, 0, 1024, 1024}, 1), sink, InputPermissions(true, false));
        sink->clear();
        std::vector<int64_t> counts;
        for (const auto& p : c.presses) {
            // 4 points become 0.5 + 4/1024 = 0.50390625, which a float holds exactly, so the limit
            // itself is tested and not a rounded neighbour.
            float x = 0.5f + p.dx / 1024, y = 0.5f + p.dy / 1024;
            fresh.handle(InputEvent{1, p.time, button(p.button, true, x, y)});
            // Read before the release is sent, while the press is still the newest event in the
            // sink.
            counts.push_back(sink->events().back().clickCount);
            // Without this release the next press of the same button would be ignored as already
            // held, and back() would return the old event.
            fresh.handle(InputEvent{1, p.time, button(p.button, false, x, y)});
        }
        EXPECT_EQ(counts, c.counts);
    }
}

// The injector remembers one click count for all buttons. Right goes down at 20 ms and again at 40
// ms, which makes 2, and the left release at 50 ms carries that 2 although left was pressed with
// 1.
TEST_F(InputInjectorTest, ReleaseCarriesTheLastPressCountAndRepeatsAreIgnored) {
    const auto L = PointerButton::left, R = PointerButton::right;
    send(button(L, true), 0);
    send(button(L, true), 10 * ms); // already held: nothing
    send(button(R, true), 20 * ms);
    send(button(R, false), 30 * ms);
    send(button(R, true), 40 * ms);  // a double click of right
    send(button(L, false), 50 * ms); // carries the right button's count
    send(button(L, false), 60 * ms); // not held: nothing
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::mouseDown(L), Kind::mouseDown(R), Kind::mouseUp(R), Kind::mouseDown(R),
                                          Kind::mouseUp(L)}));
    EXPECT_EQ(clickCounts(), (std::vector<int64_t>{1, 1, 1, 2, 2}));
}

// A key event that claims no shift while key code 56 is held shows that its release was lost. The
// injector first posts the missing release, with flags already 0, so that the key goes down
// unshifted.
TEST_F(InputInjectorTest, StaleModifiersAreReleasedBeforeTheKeyAndReportedOnce) {
    send(key(56, true));
    send(key(0, true, InputModifiers::shift));
    send(key(0, true, 0));
    // Fatal on purpose: the lines below index the four events.
    ASSERT_EQ(sink->events().size(), 4u);
    EXPECT_EQ(sink->events()[0], InjectedEvent(Kind::flagsChanged(56), {512, 512}, shiftFlags, 1));
    EXPECT_EQ(sink->events()[1], InjectedEvent(Kind::keyDown(0), {512, 512}, shiftFlags, 1));
    EXPECT_EQ(sink->events()[2], InjectedEvent(Kind::flagsChanged(56), {512, 512}, 0, 1));
    EXPECT_EQ(sink->events()[3], InjectedEvent(Kind::keyDown(0), {512, 512}, 0, 1));
    EXPECT_EQ(problems, (std::vector<Problem>{Problem::modifierDrift({"Left Shift"})}));
}

// Only ordinary keys trigger the comparison: the presses of 59 and 54 claim no modifiers either,
// yet release nothing. Key 0 claims right Command alone, so 59 and then 56 are released, while the
// report lists them in the order they were pressed.
TEST_F(InputInjectorTest, DriftReleasesNewestFirstAndNamesOldestFirst) {
    send(key(56, true));                                                        // Left Shift
    send(key(59, true));                                                        // Left Control
    send(key(54, true));                                                        // Right Command
    send(key(0, true, InputModifiers::command | InputModifiers::rightVariant)); // Right Command still held
    EXPECT_TRUE(problems.size() == 1 && problems[0] == Problem::modifierDrift({"Left Shift", "Left Control"}));
    auto events = kinds();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[3], Kind::flagsChanged(59));
    EXPECT_EQ(events[4], Kind::flagsChanged(56));
    // Event 5 is the press of key 0 itself, after three modifier presses and two releases, with
    // only Right Command left in the flags.
    EXPECT_EQ(sink->events()[5].flagsRawValue, 0x100010u);
    // The held list has modifiers and ordinary keys together, in pressing order.
    EXPECT_EQ(injector.heldKeyCodes(), (std::vector<uint16_t>{54, 0}));
}

// Ordinary keys post on every press and release, which lets a held key repeat and lets a release
// through even if its press was never seen. Modifiers post only when their state changes.
TEST_F(InputInjectorTest, KeysRepeatAndAlwaysRelease) {
    send(key(0, true));
    send(key(0, true));
    // The repeat was posted but not listed twice, so one release is enough to empty the list.
    EXPECT_EQ(injector.heldKeyCodes(), std::vector<uint16_t>{0});
    send(key(0, false));
    send(key(1, false));  // never pressed, still posted
    send(key(56, false)); // a modifier not held: nothing
    send(key(56, true));
    send(key(56, true)); // already held: nothing
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::keyDown(0), Kind::keyDown(0), Kind::keyUp(0), Kind::keyUp(1),
                                          Kind::flagsChanged(56)}));
    EXPECT_EQ(injector.flagsRawValue(), shiftFlags);
    EXPECT_TRUE(problems.empty());
}

TEST_F(InputInjectorTest, KeysWaitForTheirAudioPacket) {
    std::vector<uint32_t> waited;
    // Runs inside handle, before the key is posted. The empty sink proves that order: were the key
    // posted first, the check would fail.
    injector.waitForAudioPacket = [&](uint32_t seq) {
        waited.push_back(seq);
        EXPECT_TRUE(sink->events().empty());
    };
    send(InputMessage::Key{0, true, {}, 77});
    // An audio sequence of 0 means no wait, so only 77 is recorded.
    send(InputMessage::Key{0, false, {}, 0});
    EXPECT_EQ(waited, std::vector<uint32_t>{77});
    EXPECT_EQ(sink->events().size(), 2u);
}

// Units are UTF-16 code units. A piece grows cluster by cluster until the next one would take it
// past 16; a cluster that is longer than 16 by itself goes out whole.
TEST_F(InputInjectorTest, TextIsSplitAtGraphemesIntoPiecesOfSixteenUnits) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> pieces;
    };
    const std::string letters40(40, 'a');
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"; // 11 units
    const std::string france = "\U0001F1EB\U0001F1F7", germany = "\U0001F1E9\U0001F1EA";     // 4 units each
    std::string long20 = "e";
    for (int i = 0; i < 19; ++i)
        long20 += "\u0301"; // one cluster of 20 units
    // In the fourth case 6 + 11 is 17, so the letters go alone; 11 + 4 is 15 and fits; another 4
    // would make 19, so the last flag starts a new piece.
    const Case cases[] = {
        {"short text is one piece", "caf\u00e9", {"caf\u00e9"}},
        {"forty letters", letters40, {std::string(16, 'a'), std::string(16, 'a'), std::string(8, 'a')}},
        {"one long cluster stays whole", long20, {long20}},
        {"clusters are never cut", "abcdef" + family + france + germany, {"abcdef", family + france, germany}},
        {"a long cluster between letters", "ab" + long20 + "cd", {"ab", long20, "cd"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink->clear();
        send(InputMessage::Text{c.text});
        std::vector<std::string> posted;
        for (const auto& e : sink->events())
            posted.push_back(e.kind.characters);
        EXPECT_EQ(posted, c.pieces);
    }
    sink->clear();
    // Empty text produces no event at all, not one event with an empty string.
    send(InputMessage::Text{""});
    EXPECT_TRUE(sink->events().empty());
}

// Ordinary keys go up first, newest first, then buttons, then modifiers. With the modifiers last,
// the keys and the button are released under the flags they were held with.
TEST_F(InputInjectorTest, ReleaseAllOrderAndFlags) {
    send(key(0, true));
    send(key(1, true));
    send(button(PointerButton::left, true), 0);
    // Ignored because the button is already down, so a single mouseUp follows below.
    send(button(PointerButton::left, true), 0);
    send(key(56, true));
    sink->clear();
    injector.releaseAll();
    const Point at{512, 512};
    EXPECT_EQ(sink->events(), (std::vector<InjectedEvent>{
                                  InjectedEvent(Kind::keyUp(1), at, shiftFlags, 1),
                                  InjectedEvent(Kind::keyUp(0), at, shiftFlags, 1),
                                  InjectedEvent(Kind::mouseUp(PointerButton::left), at, shiftFlags, 1),
                                  InjectedEvent(Kind::flagsChanged(56), at, 0, 1),
                              }));
    sink->clear();
    // The first call emptied the held state, so a second one has nothing to post.
    injector.releaseAll();
    EXPECT_TRUE(sink->events().empty());
    EXPECT_TRUE(injector.heldKeyCodes().empty());
}

// The destructor does the same as releaseAll: button first, modifier last. The sink is shared and
// outlives the inner scope, so the releases can be read afterwards.
TEST_F(InputInjectorTest, DestroyingTheInjectorReleasesWhatItHolds) {
    {
        InputInjector scoped(PointerMapping(Rect{0, 0, 100, 100}, 1), sink, InputPermissions(true, true));
        scoped.handle(InputEvent{1, 0, key(55, true)});
        scoped.handle(InputEvent{2, 0, button(PointerButton::middle, true)});
    }
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::flagsChanged(55), Kind::mouseDown(PointerButton::middle),
                                          Kind::mouseUp(PointerButton::middle), Kind::flagsChanged(55)}));
}

// Denied events are dropped before they touch the state, so the pointer stays at the centre. One
// report stands for the whole run of 100 moves.
TEST_F(InputInjectorTest, WithoutAccessibilityOneReportUntilGranted) {
    injector.updatePermissions(InputPermissions(false, true));
    for (int i = 0; i < 100; ++i)
        send(InputMessage::PointerMove{0.1f, 0.1f});
    EXPECT_TRUE(sink->events().empty());
    EXPECT_EQ(problems, std::vector<Problem>{Problem::accessibilityDenied()});
    EXPECT_EQ(injector.pointerLocation(), (Point{512, 512}));

    // Granting access arms the report again, so the next denied event adds a second one.
    injector.updatePermissions(InputPermissions(true, true));
    injector.updatePermissions(InputPermissions(false, true));
    send(InputMessage::PointerMove{0.1f, 0.1f});
    EXPECT_EQ(problems.size(), 2u);
    EXPECT_EQ(injector.currentPermissions(), InputPermissions(false, true));
}

// An unsupported gesture leaves the pointer where it is. A scroll moves it to its own position,
// and a delta that is infinite or not a number is replaced by 0 while the event still goes out
// with its phase.
TEST_F(InputInjectorTest, MagnifyIsUnsupportedAndScrollDropsNonFiniteDeltas) {
    send(InputMessage::Magnify{0.1f, 0.1f, 0.5f, ScrollPhase::changed});
    EXPECT_EQ(problems, std::vector<Problem>{Problem::unsupported("magnify")});
    EXPECT_EQ(injector.pointerLocation(), (Point{512, 512}));
    EXPECT_TRUE(sink->events().empty());

    const float inf = std::numeric_limits<float>::infinity();
    send(InputMessage::Scroll{0.25f, 0.25f, inf, std::numeric_limits<float>::quiet_NaN(), ScrollPhase::changed});
    send(InputMessage::Scroll{0.25f, 0.25f, -1.5f, 2.5f, ScrollPhase::momentum});
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::scroll(0, 0, ScrollUnit::pixel, ScrollPhase::changed),
                                          Kind::scroll(-1.5, 2.5, ScrollUnit::pixel, ScrollPhase::momentum)}));
    EXPECT_EQ(sink->events()[0].location, (Point{256, 256}));
}

TEST_F(InputInjectorTest, UndecodableFramesAreReportedAndDropped) {
    struct Case {
        Frame frame;
        std::string text;
    };
    Frame badButton = InputCodec::encode(InputEvent{1, 0, button(PointerButton::left, true)});
    // Byte 20 of this payload holds the button, and 4 is a value the codec doesn't know.
    badButton.payload[20] = 4;
    const Case cases[] = {
        {Frame{Channel::input, 7, Bytes(12, 0)}, "unknownType(7)"},
        {Frame{Channel::input, 1, Bytes(5, 0)}, "truncated"},
        {badButton, "badEnum(field: \"button\", value: 4)"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(injector.handle(c.frame));
    ASSERT_EQ(problems.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(problems[i], Problem::decodeFailed(cases[i].text));
    EXPECT_TRUE(sink->events().empty());

    // A good frame after three bad ones is still handled, and its return value of true tells it
    // from those.
    EXPECT_TRUE(injector.handle(InputCodec::encode(InputEvent{9, 0, InputMessage::PointerMove{0, 0}})));
    EXPECT_EQ(injector.pointerLocation(), (Point{0, 0}));
}

} // namespace
