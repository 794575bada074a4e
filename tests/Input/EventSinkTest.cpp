/*
 * Checks how injected pointer, scroll, keyboard and text events become system events, and how a
 * recording sink stores what it is given. Most desktop cases go through one helper, which posts a
 * single event through a new sink into a fake poster and returns what the poster received. Each
 * call has its own poster and sink, so no case depends on an earlier one. The tests then compare
 * the type, location, flags and extra fields of the result.
 */
#include "Fakes/Kit/FakeEventPoster.hpp"
#include "Fakes/Kit/FakeEventSink.hpp"
#include "KestruneKit/Input/DesktopEventSink.hpp"

#include <gtest/gtest.h>

using namespace kestrune;
using Kind = InjectedEvent::Kind;
using Type = SystemEvent::Type;
using Field = SystemEvent::Field;

namespace {

// Only for kinds that yield exactly one system event; a kind that posts none would fail the size
// check here. Every event gets the same point, so callers can tell whether the location was
// carried over or left out.
SystemEvent built(Kind kind, uint64_t flags = 0, int64_t clickCount = 1) {
    auto poster = std::make_shared<FakeEventPoster>();
    DesktopEventSink sink(poster);
    sink.post(InjectedEvent(std::move(kind), Point{10.5, 20.25}, flags, clickCount));
    EXPECT_EQ(poster->events().size(), 1u);
    // EXPECT_EQ does not stop the function, and front() on an empty container is undefined, so a
    // default event is returned after a failed check.
    return poster->events().empty() ? SystemEvent{} : poster->events().front();
}

} // namespace

TEST(RecordingEventSinkTest, KeepsEventsInOrderUntilCleared) {
    FakeEventSink sink;
    InjectedEvent first(Kind::keyDown(0), {}, 0, 1);
    // An e followed by a combining acute accent, two code points that the comparison below matches
    // against the single precomposed one.
    InjectedEvent second(Kind::text("e\u0301"), {1, 2}, 0x20002, 1);
    sink.post(first);
    sink.post(second);
    // ASSERT stops the test here on a wrong count, before the indexing below could run out of
    // range.
    ASSERT_EQ(sink.events().size(), 2u);
    EXPECT_EQ(sink.events()[0], first);
    // Texts compare under canonical equivalence.
    EXPECT_EQ(sink.events()[1], InjectedEvent(Kind::text("\u00e9"), {1, 2}, 0x20002, 1));
    sink.clear();
    EXPECT_TRUE(sink.events().empty());
}

TEST(DesktopEventSinkTest, MouseEventsByButton) {
    struct Case {
        Kind kind;
        Type type;
        int64_t button;
    };
    // Button 0 stands for both a plain move and a left drag, so only the type tells them apart.
    const Case cases[] = {
        {Kind::mouseMove(std::nullopt), Type::mouseMoved, 0},
        {Kind::mouseMove(PointerButton::left), Type::leftMouseDragged, 0},
        {Kind::mouseMove(PointerButton::right), Type::rightMouseDragged, 1},
        {Kind::mouseMove(PointerButton::middle), Type::otherMouseDragged, 2},
        {Kind::mouseDown(PointerButton::left), Type::leftMouseDown, 0},
        {Kind::mouseDown(PointerButton::right), Type::rightMouseDown, 1},
        {Kind::mouseDown(PointerButton::middle), Type::otherMouseDown, 2},
        {Kind::mouseUp(PointerButton::left), Type::leftMouseUp, 0},
        {Kind::mouseUp(PointerButton::right), Type::rightMouseUp, 1},
        {Kind::mouseUp(PointerButton::middle), Type::otherMouseUp, 2},
    };
    for (const auto& c : cases) {
        SystemEvent e = built(c.kind, 0x100008, 3);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.mouseButton, c.button);
        EXPECT_EQ(e.location, (Point{10.5, 20.25}));
        EXPECT_EQ(e.flags, 0x100008u);
        // Comparing the whole map also proves that no further field was set, which single lookups
        // would miss.
        EXPECT_EQ(e.fields, (std::map<Field, int64_t>{{Field::mouseClickState, 3},
                                                      {Field::sourceUserData, DesktopEventSink::userDataTag}}));
    }
}

TEST(DesktopEventSinkTest, ScrollWheelsPhasesAndUnits) {
    // The second argument drives wheel1 and the first drives wheel2, signs kept. Halves round away
    // from zero: -2.5 gives -3 and 2.5 gives 3.
    SystemEvent changed = built(Kind::scroll(2.5, -2.5, ScrollUnit::pixel, ScrollPhase::changed));
    EXPECT_EQ(changed.type, Type::scrollWheel);
    EXPECT_EQ(changed.wheelCount, 2);
    EXPECT_EQ(changed.wheel1, -3);
    EXPECT_EQ(changed.wheel2, 3);
    EXPECT_EQ(changed.wheel3, 0);
    // Scroll events carry no location, although the helper supplied a point.
    EXPECT_EQ(changed.location, std::nullopt);
    EXPECT_EQ(changed.field(Field::scrollIsContinuous), 1);
    EXPECT_EQ(changed.field(Field::scrollPhase), 2);

    struct Case {
        ScrollPhase phase;
        int64_t scrollPhase, momentumPhase;
    };
    for (auto c : {Case{ScrollPhase::began, 1, 0}, Case{ScrollPhase::ended, 4, 0}, Case{ScrollPhase::momentum, 0, 2}}) {
        SystemEvent e = built(Kind::scroll(0, 1, ScrollUnit::pixel, c.phase));
        EXPECT_EQ(e.field(Field::scrollPhase), c.scrollPhase);
        // A missing field reads as 0, so hasField is needed to show that momentum leaves the
        // scroll phase out instead of storing 0.
        EXPECT_EQ(e.hasField(Field::scrollPhase), c.scrollPhase != 0);
        EXPECT_EQ(e.field(Field::scrollMomentumPhase), c.momentumPhase);
    }

    SystemEvent lines = built(Kind::scroll(0, 1, ScrollUnit::line, ScrollPhase::momentum));
    EXPECT_EQ(lines.scrollUnit, SystemEvent::ScrollUnit::line);
    // With line units neither the continuous mark nor a phase is written, even for a momentum
    // scroll.
    EXPECT_EQ(lines.fields, (std::map<Field, int64_t>{{Field::sourceUserData, DesktopEventSink::userDataTag}}));

    // Values beyond 32 bits are clamped to the nearest limit: 1e12 becomes INT32_MAX in wheel1 and
    // -1e300 becomes INT32_MIN in wheel2.
    SystemEvent huge = built(Kind::scroll(-1e300, 1e12, ScrollUnit::line, ScrollPhase::changed));
    EXPECT_EQ(huge.wheel1, INT32_MAX);
    EXPECT_EQ(huge.wheel2, INT32_MIN);
}

TEST(DesktopEventSinkTest, KeyboardFlagsAndText) {
    SystemEvent down = built(Kind::keyDown(36), 0x20002);
    EXPECT_EQ(down.type, Type::keyDown);
    EXPECT_EQ(down.keyCode, 36);
    EXPECT_EQ(down.flags, 0x20002u);
    EXPECT_EQ(down.location, std::nullopt);
    EXPECT_EQ(built(Kind::keyUp(36)).type, Type::keyUp);

    SystemEvent flags = built(Kind::flagsChanged(56), 0x20002);
    EXPECT_EQ(flags.type, Type::flagsChanged);
    EXPECT_EQ(flags.keyCode, 56);
    EXPECT_EQ(flags.flags, 0x20002u);
    EXPECT_EQ(flags.field(Field::sourceUserData), DesktopEventSink::userDataTag);

    SystemEvent text = built(Kind::text("caf\u00e9s"));
    // Text travels as a key press with key code 0, and the UTF-16 string holds the characters.
    EXPECT_EQ(text.type, Type::keyDown);
    EXPECT_EQ(text.keyCode, 0);
    EXPECT_EQ(text.unicodeString, u"caf\u00e9s");
}

// The helper cannot be used here because it expects one posted event.
TEST(DesktopEventSinkTest, AnEmptyTextPostsNothing) {
    auto poster = std::make_shared<FakeEventPoster>();
    DesktopEventSink sink(poster);
    sink.post(InjectedEvent(Kind::text(""), {}, 0, 1));
    EXPECT_TRUE(poster->events().empty());
    DesktopEventSink(nullptr).post(InjectedEvent(Kind::keyDown(0), {}, 0, 1)); // no poster: nothing happens
}
