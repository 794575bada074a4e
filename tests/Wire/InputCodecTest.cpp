/*
 * Checks how input events are turned into frames on the input channel and back. A payload starts
 * with a 4-byte seq and an 8-byte clientTime, both big-endian, and the frame's type decides how
 * the rest is read. Valid events go through encode and decode and are compared with hand-written
 * bytes; broken frames go through decodeError, which turns the thrown error into a value to
 * compare. The later tests cover message equality, where text is compared by canonical
 * equivalence, and the strict UTF-8 check that text has to pass.
 */
#include "KestruneKit/Wire/InputCodec.hpp"
#include "KestruneKit/Support/Utf8.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace kestrune;
using M = InputMessage;
using E = InputCodec::Error;

namespace {

Frame inputFrame(uint8_t type, const std::string& hex) {
    return Frame{Channel::input, type, bytesFromHex(hex)};
}

// Twelve bytes, with 0x3E8 = 1000. It is a plain char pointer, so the cases wrap it in std::string
// before appending a body; a pointer and a literal can't be added.
const char* header = "00000007 00000000000003E8"; // seq 7, clientTime 1000

// Returns the error that decoding threw. If nothing was thrown, the recorded failure already fails
// the test, even for a case that expects truncated; the value returned then just satisfies the
// signature. ADD_FAILURE fits here because FAIL needs a function returning void.
E decodeError(const Frame& frame) {
    try {
        InputCodec::decode(frame);
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "decoded";
    return E::truncated();
}

} // namespace

TEST(InputCodec, EveryMessageRoundTripsWithItsWireBytes) {
    struct Case {
        const char* name;
        InputEvent event;
        std::string payloadHex; // empty: only the round trip is checked
    };
    // Floats travel as big-endian IEEE 754 bits: 0.5 is 3F000000, -2.5 is C0200000, infinity is
    // 7F800000. Text carries a 2-byte length counting UTF-8 bytes, not characters, so "hé" says 3.
    // Modifier bits without a name, such as 0x7FC0, must come through unchanged.
    const Case cases[] = {
        {"pointer move", {7, 1000, M::PointerMove{0.5f, 0.25f}}, "00000007 00000000000003E8 3F000000 3E800000"},
        {"button",
         {1, 2, M::PointerButton{1, 0, PointerButton::middle, true}},
         "00000001 0000000000000002 3F800000 00000000 03 01"},
        {"scroll",
         {UINT32_MAX, UINT64_MAX, M::Scroll{0, 1, -2.5f, INFINITY, ScrollPhase::momentum}},
         "FFFFFFFF FFFFFFFFFFFFFFFF 00000000 3F800000 C0200000 7F800000 03"},
        {"key",
         {7, 1000, M::Key{36, true, {InputModifiers::shift | InputModifiers::rightVariant}, 0}},
         "00000007 00000000000003E8 0024 01 8001 00000000"},
        {"key up, unknown modifier bits",
         {0, 0, M::Key{0xFFFF, false, {0x7FC0}, 0xDEADBEEF}},
         "00000000 0000000000000000 FFFF 00 7FC0 DEADBEEF"},
        {"text", {3, 4, M::Text{"h\xC3\xA9"}}, "00000003 0000000000000004 0003 68C3A9"},
        {"empty text", {3, 4, M::Text{""}}, "00000003 0000000000000004 0000"},
        {"longest text", {0, 0, M::Text{std::string(65535, 'a')}}, ""},
        {"magnify",
         {9, 9, M::Magnify{0.5f, 0.5f, -0.125f, ScrollPhase::ended}},
         "00000009 0000000000000009 3F000000 3F000000 BE000000 02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame = InputCodec::encode(c.event);
        EXPECT_EQ(frame.channel, Channel::input);
        EXPECT_EQ(frame.type, c.event.message.type());
        if (!c.payloadHex.empty()) {
            // Both sides go through hexString, so spaces in the table don't matter and a mismatch
            // is shown as readable hex.
            EXPECT_EQ(hexString(frame.payload), hexString(bytesFromHex(c.payloadHex)));
        }
        // Works because no case holds a NaN, which would make an event unequal to itself.
        EXPECT_EQ(InputCodec::decode(frame), c.event);
    }
    // The table skips the byte check for this text. Its length 65,535 fills the 2-byte field at
    // offsets 12 and 13, right behind the 12 header bytes.
    Frame longest = InputCodec::encode({0, 0, M::Text{std::string(65535, 'a')}});
    EXPECT_EQ(longest.payload[12], 0xFF);
    EXPECT_EQ(longest.payload[13], 0xFF);
}

TEST(InputCodec, DecodeErrors) {
    struct Case {
        const char* name;
        Frame frame;
        E expected;
    };
    // Each frame has one fault, except "type 7, short header", which has two and fixes their
    // order: the header is read before the type is judged, so the result is truncated. The
    // wrong-channel frame has a valid pointer-move body, leaving the channel as its sole fault. In
    // "C3 28" a two-byte sequence lacks its continuation byte, and ED A0 80 would be the surrogate
    // U+D800. Surplus bytes are counted, not just detected.
    const Case cases[] = {
        {"control channel", Frame{Channel::control, 1, bytesFromHex("000000070000000000000003E83F0000003E800000")},
         E::wrongChannel(Channel::control)},
        {"type 0, full header", inputFrame(0, header), E::unknownType(0)},
        {"type 7, full header", inputFrame(7, header), E::unknownType(7)},
        {"type 7, short header", inputFrame(7, "0000000700"), E::truncated()},
        {"move cut short", inputFrame(1, std::string(header) + "3F000000 3E80"), E::truncated()},
        {"button 0", inputFrame(2, std::string(header) + "00000000 00000000 00 01"), E::badEnum("button", 0)},
        {"button 4", inputFrame(2, std::string(header) + "00000000 00000000 04 01"), E::badEnum("button", 4)},
        {"button without down byte", inputFrame(2, std::string(header) + "00000000 00000000 01"), E::truncated()},
        {"scroll phase 4", inputFrame(3, std::string(header) + "00000000 00000000 00000000 00000000 04"),
         E::badEnum("phase", 4)},
        {"magnify phase 255", inputFrame(6, std::string(header) + "00000000 00000000 00000000 FF"),
         E::badEnum("phase", 255)},
        {"text longer than its bytes", inputFrame(5, std::string(header) + "0003 6162"), E::truncated()},
        {"text C3 28", inputFrame(5, std::string(header) + "0002 C328"), E::invalidUTF8()},
        {"text with a surrogate", inputFrame(5, std::string(header) + "0003 EDA080"), E::invalidUTF8()},
        {"move plus one byte", inputFrame(1, std::string(header) + "3F000000 3E800000 00"), E::trailingBytes(1)},
        {"key plus three bytes", inputFrame(4, std::string(header) + "0024 01 8001 00000000 000000"),
         E::trailingBytes(3)},
        {"text plus one byte", inputFrame(5, std::string(header) + "0001 61 62"), E::trailingBytes(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeError(c.frame), c.expected);
    }
}

// The down byte is read leniently, unlike button and phase, whose unknown values raise badEnum.
// Such an event is not re-encoded to the same bytes: true is written as 01, whatever byte was
// received.
TEST(InputCodec, DownByteOtherThanZeroIsDown) {
    auto event = InputCodec::decode(inputFrame(4, std::string(header) + "0024 02 0000 00000000"));
    EXPECT_TRUE(event.message.get<M::Key>()->down);
    event = InputCodec::decode(inputFrame(2, std::string(header) + "00000000 00000000 02 FF"));
    EXPECT_TRUE(event.message.get<M::PointerButton>()->down);
    EXPECT_EQ(event.message.get<M::PointerButton>()->button, PointerButton::right);
}

TEST(InputCodec, EncoderRefusesTextsThatWouldNotDecode) {
    // 65,536 is one more than the 2-byte length field can express. Both texts must fail in encode,
    // before a frame exists that the other side would refuse.
    const std::pair<std::string, E> cases[] = {
        {std::string(65536, 'a'), E::textTooLong(65536)},
        // an overlong NUL
        {"\xC0\x80", E::invalidUTF8()},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(expected.description());
        try {
            InputCodec::encode({0, 0, M::Text{text}});
            ADD_FAILURE() << "encoded";
        } catch (const E& e) {
            EXPECT_EQ(e, expected);
        }
    }
}

TEST(InputCodec, ErrorDescriptionsNameCaseAndValues) {
    EXPECT_EQ(E::truncated().description(), "truncated");
    EXPECT_EQ(E::invalidUTF8().description(), "invalidUTF8");
    EXPECT_EQ(E::unknownType(7).description(), "unknownType(7)");
    EXPECT_EQ(E::trailingBytes(1).description(), "trailingBytes(1)");
    EXPECT_EQ(E::textTooLong(65536).description(), "textTooLong(65536)");
    EXPECT_EQ(E::wrongChannel(Channel::video).description(), "wrongChannel(video)");
    // badEnum is the one with labelled values, and its field name is quoted.
    EXPECT_STREQ(E::badEnum("button", 4).what(), R"(badEnum(field: "button", value: 4))");
}

TEST(InputMessage, EqualityByValueAndCanonicalText) {
    InputModifiers mods{InputModifiers::command | InputModifiers::rightVariant};
    // heldMask() leaves out the rightVariant bit, so the held key can be compared without regard
    // to its side.
    EXPECT_EQ(mods.heldMask(), InputModifiers::command);
    // Floats compare by value: 0.0 and -0.0 are equal although their wire bytes differ, and a NaN
    // is not equal even to itself.
    EXPECT_EQ(M(M::PointerMove{0.0f, 1}), M(M::PointerMove{-0.0f, 1}));
    M nan = M::PointerMove{NAN, 0};
    EXPECT_FALSE(nan == nan);
    // A NaN has to survive the trip, but equality can't show that, hence the isnan check.
    auto decoded = InputCodec::decode(InputCodec::encode({0, 0, nan}));
    EXPECT_TRUE(std::isnan(decoded.message.get<M::PointerMove>()->x));
    // The two share their leading zero coordinates; the message type alone must keep them apart.
    EXPECT_NE(M(M::PointerMove{0, 0}), M(M::Magnify{0, 0, 0, ScrollPhase::began}));

    EXPECT_EQ(M(M::Text{"caf\xC3\xA9"}), M(M::Text{"cafe\xCC\x81"}));            // é versus e + combining acute
    EXPECT_EQ(M(M::Text{"\xE1\xB9\xA9"}), M(M::Text{"s\xCC\xA3\xCC\x87"}));      // ṩ, marks in canonical order
    // Canonical order puts the dot below (class 220) before the dot above (class 230), so both
    // spellings normalize to the same sequence.
    EXPECT_EQ(M(M::Text{"s\xCC\x87\xCC\xA3"}), M(M::Text{"s\xCC\xA3\xCC\x87"})); // marks reordered
    EXPECT_NE(M(M::Text{"cafe"}), M(M::Text{"caf\xC3\xA9"}));
    EXPECT_NE(M(M::Text{"\xEF\xAC\x81"}), M(M::Text{"fi"})); // ligature: only compatibility-equivalent
    EXPECT_NE(M(M::Text{"\xFF"}), M(M::Text{"\xFE"}));       // invalid bytes never collapse to U+FFFD
}

TEST(Utf8, StrictValidation) {
    struct Case {
        const char* hex;
        bool valid;
    };
    // The valid cases include the limits U+FFFF and U+10FFFF. The invalid ones are lone
    // continuation bytes, overlong forms (C0 AF, E0 80 AF and F0 80 80 AF all spell "/"), the
    // surrogate ends U+D800 and U+DFFF, values above U+10FFFF (F4 90 80 80 is U+110000), and
    // sequences that are cut off or interrupted.
    const Case cases[] = {
        {"", true},          {"41", true},      {"C2A9", true},    {"EFBFBF", true},    {"F09F9880", true},
        {"F48FBFBF", true},  {"80", false},     {"C0AF", false},   {"C1BF", false},     {"E080AF", false},
        {"F08080AF", false}, {"EDA080", false}, {"EDBFBF", false}, {"F4908080", false}, {"F5808080", false},
        {"C3", false},       {"E282", false},   {"C328", false},   {"FF", false},       {"E2 82 41", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        // The view points into a temporary, which lives long enough for this call; it must not be
        // stored.
        EXPECT_EQ(utf8::isValid(ByteView(bytesFromHex(c.hex))), c.valid);
    }
}
