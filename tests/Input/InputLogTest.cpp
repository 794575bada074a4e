/*
 * Checks the text form of recorded input, in which each line holds one JSON object for one event.
 * InputLog::parse reads such lines and carries the sequence number and the client time on from
 * line to line, so an entry may leave both out. InputLog::write goes the other way and spells both
 * out. Bad input surfaces as an InputLog::Error with a line number counted from 1 and a readable
 * detail, which the tests compare word for word.
 */
#include "KestruneKit/Input/InputLog.hpp"
#include "KestruneKit/Input/InputLogEntry.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

using namespace kestrune;

namespace {

// Hands back the error so a test can inspect its fields. If the text parses, the failure is
// recorded and an empty error returned, so the caller's own checks still run. An exception of
// another type passes through and fails the test.
InputLog::Error parseError(const std::string& text) {
    try {
        InputLog::parse(text);
    } catch (const InputLog::Error& error) {
        return error;
    }
    ADD_FAILURE() << "parsed: " << text;
    return {};
}

// A valid entry without "seq" or "t". It shows the carried values, and it also fills lines ahead
// of a bad one.
const std::string moveLine = R"({"kind":"pointerMove","x":0.5,"y":0.5})";

} // namespace

// A missing "seq" is the previous one plus 1, starting from 1, and a missing "t" is the previous
// time, starting from 0. So the entry after the explicit 10 gets 11, and the time 1000 holds to
// the end. Comments and blank lines use up no number.
TEST(InputLogTest, SequenceNumbersCountOnAndTimesCarryOver) {
    auto events = InputLog::parse("# recorded by hand\n\n" + moveLine + "\n" +
                                  R"({"kind":"pointerMove","x":0.5,"y":0.5,"t":1000})" + "\n" + moveLine + "\n" +
                                  R"({"seq":10,"kind":"text","text":"a"})" + "\n" + moveLine);
    ASSERT_EQ(events.size(), 5u);
    const uint32_t seqs[] = {1, 2, 3, 10, 11};
    const uint64_t times[] = {0, 1000, 1000, 1000, 1000};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(events[i].seq, seqs[i]);
        EXPECT_EQ(events[i].clientTime, times[i]);
    }
    EXPECT_EQ(events[0].message, InputMessage(InputMessage::PointerMove{0.5f, 0.5f}));
    EXPECT_TRUE(InputLog::parse("").empty());
    EXPECT_TRUE(InputLog::parse("# only\n   \n").empty());
}

TEST(InputLogTest, IntegersAreExactAndTheRunningSequenceNeverWraps) {
    auto events = InputLog::parse(R"({"seq":4294967295,"t":18446744073709551615,"kind":"text","text":""})");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].seq, 4294967295u);
    EXPECT_EQ(events[0].clientTime, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(InputLog::parse(R"({"t":9007199254740993,"kind":"text","text":""})")[0].clientTime,
              9007199254740993u); // 2^53 + 1: a double would lose it

    // 4294967295 is the largest 32-bit value and valid when written out. The next entry would need
    // one more, which is an error on its own line instead of a wrap to 0.
    auto error = parseError(R"({"seq":4294967295,"kind":"text","text":""})"
                            "\n"
                            R"({"kind":"text","text":""})");
    EXPECT_EQ(error.line, 2);
}

// A key can be given by name, by code or by both, as long as the two agree; "return" is 36.
TEST(InputLogTest, KeyEntries) {
    auto keyCodeOf = [](const std::string& line) {
        auto events = InputLog::parse(line);
        return events.at(0).message.get<InputMessage::Key>()->keyCode;
    };
    EXPECT_EQ(keyCodeOf(R"({"kind":"key","key":"return","down":true,"modifiers":[]})"), 36);
    EXPECT_EQ(keyCodeOf(R"({"kind":"key","key":"return","keyCode":36,"down":true,"modifiers":[]})"), 36);
    EXPECT_EQ(keyCodeOf(R"({"kind":"key","keyCode":65535,"down":false,"modifiers":[]})"), 65535);

    auto events = InputLog::parse(R"({"kind":"key","keyCode":0,"down":true,"modifiers":["shift","rightVariant"],)"
                                  R"("afterAudioSeq":9})");
    auto key = events.at(0).message.get<InputMessage::Key>();
    // The "rightVariant" bit 0x8000 joined with the shift bit 0x0001.
    EXPECT_EQ(key->modifiers, InputModifiers{0x8001});
    EXPECT_EQ(key->afterAudioSeq, 9u);
}

TEST(InputLogTest, BadLinesReportTheirNumberAndReason) {
    struct Case {
        std::string line;
        std::string detail;
    };
    // A nested fault is named by its path, so "modifiers.0" is the first element of that array.
    // Numbers are checked against the width of their field: 65536 is one above 16 bits and
    // 4294967296 one above 32. 2^64 no longer fits an integer, so its message shows the rounded
    // double.
    const Case cases[] = {
        {R"({"kind":"key","keyCode":48,"key":"return","down":true,"modifiers":[]})",
         R"("keyCode" 48 contradicts "key": "return" (36))"},
        {R"({"kind":"key","keyCode":0,"down":true})", R"(a key entry needs "modifiers" (use [] for none))"},
        {R"({"kind":"key","down":true,"modifiers":[]})", R"(a key entry needs "keyCode" or "key")"},
        {R"({"kind":"key","keyCode":0,"down":true,"modifiers":["hyper"]})", R"(unknown modifier "hyper")"},
        {R"({"kind":"key","key":"Return","down":true,"modifiers":[]})", R"(unknown key name "Return")"},
        {R"({"kind":"wiggle"})", R"(unknown kind "wiggle")"},
        {R"({"kind":"pointerButton","x":0,"y":0,"button":"back","down":true})", R"(unknown button "back")"},
        {R"({"kind":"scroll","x":0,"y":0,"phase":"stopped"})", R"(unknown phase "stopped")"},
        {R"({"kind":"pointerMove","x":0.5})", R"(missing "y")"},
        {R"({"x":0.5})", R"(missing "kind")"},
        {R"({"kind":"pointerMove","x":"left","y":0})", "x: expected a number, found a string"},
        {R"({"kind":"pointerMove","x":null,"y":0})", "x: expected a number, found null"},
        {R"({"kind":"key","keyCode":0,"down":true,"modifiers":[1]})", "modifiers.0: expected a string, found a number"},
        {R"([1,2])", "expected an object, found an array"},
        {R"({"kind":"pointerMove","x":1e39,"y":0})", "x: number 1e+39 does not fit a 32-bit float"},
        {R"({"kind":"pointerMove","x":0,"y":-3.4028235677973366e38})", // halfway to 2^128: rounds to infinity
         "y: number -3.4028235677973366e+38 does not fit a 32-bit float"},
        {R"({"seq":4294967296,"kind":"text","text":""})",
         "seq: number 4294967296 does not fit a 32-bit unsigned integer"},
        {R"({"t":18446744073709551616,"kind":"text","text":""})",
         "t: number 1.8446744073709552e+19 does not fit a 64-bit unsigned integer"},
        {R"({"t":-1,"kind":"text","text":""})", "t: number -1 does not fit a 64-bit unsigned integer"},
        {R"({"seq":1.5,"kind":"text","text":""})", "seq: expected an integer, found a number"},
        {R"({"kind":"key","keyCode":65536,"down":true,"modifiers":[]})",
         "keyCode: number 65536 does not fit a 16-bit unsigned integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parseError(moveLine + "\n# note\n\n" + c.line), InputLog::Error::badLine(4, c.detail));
    }
    EXPECT_STREQ(parseError("\n\n{}").what(), R"(line 3: missing "kind")");
    auto notJson = parseError("{kind");
    EXPECT_EQ(notJson.line, 1);
    // The JSON library puts its own tag at the start of its messages; the detail must be free of
    // it.
    EXPECT_EQ(notJson.detail.find("json.exception"), std::string::npos);
    EXPECT_FALSE(notJson.detail.empty());
}

TEST(InputLogTest, WhitespaceAndLineEnds) {
    // Tabs and space separators are trimmed, a CR before the line feed is not a line end.
    EXPECT_EQ(InputLog::parse("\t \u00a0" + moveLine + "\u3000 ").size(), 1u);
    EXPECT_EQ(InputLog::parse(moveLine + "\r\n").size(), 1u);
    EXPECT_EQ(parseError(moveLine + "\r\n" + moveLine + "\r\n").line, 1);
    EXPECT_EQ(InputLog::parse(moveLine + "\n" + moveLine + "\n").size(), 2u);
}

// "dx" and "dy" may be left out, unlike the position, whose absence is an error.
TEST(InputLogTest, ScrollDeltasDefaultToZero) {
    auto events = InputLog::parse(R"({"kind":"scroll","x":0.25,"y":0.75,"phase":"began"})");
    auto scroll = events.at(0).message.get<InputMessage::Scroll>();
    EXPECT_EQ(*scroll, (InputMessage::Scroll{0.25f, 0.75f, 0, 0, ScrollPhase::began}));
}

// Keys come in alphabetical order without spaces, so equal events give equal text. Lines are
// joined by a line feed with none after the last, which is why an empty list gives an empty
// string.
TEST(InputLogTest, WritesCompactSortedLines) {
    InputEvent key{1, 5, InputMessage::Key{36, true, InputModifiers{0x8001}, 0}};
    EXPECT_EQ(InputLog::write({key}),
              R"({"down":true,"keyCode":36,"kind":"key","modifiers":["shift","rightVariant"],"seq":1,"t":5})");
    InputEvent text{2, 6, InputMessage::Text{"a/b\nc"}};
    EXPECT_EQ(InputLog::write({text, text}), std::string(R"({"kind":"text","seq":2,"t":6,"text":"a/b\nc"})") + "\n" +
                                                 R"({"kind":"text","seq":2,"t":6,"text":"a/b\nc"})");
    EXPECT_EQ(InputLog::write({}), "");
    // 0.1f is written as 0.1, the short form that reads back as the same float, not as the longer
    // digits of its double value.
    EXPECT_EQ(InputLog::write({{3, 7, InputMessage::PointerMove{0.1f, 0.25f}}}),
              R"({"kind":"pointerMove","seq":3,"t":7,"x":0.1,"y":0.25})");
    // An audio sequence is written only when it isn't 0; compare the first key above. The bit
    // 0x4000 has no name and is dropped.
    EXPECT_EQ(InputLog::write({{4, 8, InputMessage::Key{0, false, InputModifiers{0x4000}, 3}}}),
              R"({"afterAudioSeq":3,"down":false,"keyCode":0,"kind":"key","modifiers":[],"seq":4,"t":8})");
}

// JSON has no way to write NaN or infinity, so write throws for a bad position as well as for a
// bad delta.
TEST(InputLogTest, NonFiniteFloatsFailToWrite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& message :
         {InputMessage(InputMessage::PointerMove{nan, 0}),
          InputMessage(InputMessage::Scroll{0, 0, std::numeric_limits<float>::infinity(), 0, ScrollPhase::ended})}) {
        EXPECT_THROW(InputLog::write({{1, 1, message}}), JsonError);
    }
}

TEST(InputLogTest, WrittenEventsReadBack) {
    // Values at the edges of their types: the largest float in both signs, the highest sequence
    // number and time, and a tiny 1e-30. Sequence 3 appears twice, so repeats are accepted. The
    // key uses only modifier bits that have names, since others would not survive writing.
    const std::vector<InputEvent> events = {
        {1, 0, InputMessage::PointerMove{0.1f, 1e-30f}},
        {2, 10, InputMessage::PointerButton{0.3f, 0.7f, PointerButton::middle, true}},
        {3, 20, InputMessage::Scroll{0.5f, 0.5f, -FLT_MAX, FLT_MAX, ScrollPhase::momentum}},
        {3, 25, InputMessage::Scroll{0.5f, 0.5f, -3.4e38f, 1.0f / 3, ScrollPhase::changed}},
        {4, 30, InputMessage::Key{54, false, InputModifiers{0x803F}, 4294967295u}},
        {5, 40, InputMessage::Text{"h\u00e9llo \"w\u00f6rld\" \\ \U0001F600\n"}},
        {4294967295u, std::numeric_limits<uint64_t>::max(),
         InputMessage::Magnify{0.9f, 0.1f, -0.05f, ScrollPhase::began}},
    };
    EXPECT_EQ(InputLog::parse(InputLog::write(events)), events);
}

TEST(InputLogTest, LinesFollowTheKitsJsonRulesAndLimits) {
    // Five million nested arrays: the depth limit must end the parse with an ordinary error before
    // recursion can use up the stack.
    std::string deep = std::string(5'000'000, '[') + std::string(5'000'000, ']');
    // The padding sits under a key that no event uses, so the element limit applies to the whole
    // line and not just to the known fields.
    std::string wide = R"({"kind":"text","text":"","pad":[)";
    for (int i = 0; i < 100'000; ++i)
        wide += i ? ",{}" : "{}";
    wide += "]}";
    struct Case {
        const char* name;
        std::string line;
        std::string detail;
    };
    // An empty detail stands for any wording, as long as there is some.
    const Case cases[] = {
        {"a number beyond a double", R"({"kind":"pointerMove","x":1e400,"y":0})", ""},
        {"10 MB of brackets", deep, "nested more than 512 deep"},
        {"100,000 empty objects", wide, "more than 4096 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputLog::Error error;
        try {
            InputLog::parse(moveLine + "\n" + c.line);
            ADD_FAILURE() << "parsed";
        } catch (const InputLog::Error& e) {
            error = e;
        }
        EXPECT_EQ(error.line, 2);
        EXPECT_FALSE(error.detail.empty());
        if (!c.detail.empty()) {
            EXPECT_EQ(error.detail, c.detail);
        }
        EXPECT_EQ(error.detail.find("json.exception"), std::string::npos);
    }
    // A long text is only its own size.
    const std::string text(1'000'000, 'a');
    // A million characters are one string and so one element; the limits count structure, not
    // bytes.
    auto events = InputLog::parse(R"({"kind":"text","text":")" + text + "\"}");
    EXPECT_EQ(events.at(0).message.get<InputMessage::Text>()->text, text);
}
