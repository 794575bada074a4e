/*
 * Pins down the control messages between client and host: which bytes the encoders write, and what
 * the two decoders return or throw for good, bad and oversized frames. A frame goes through
 * decodeHostBound or decodeClientBound, and the outcome helpers turn the result into one
 * comparable value: a message, nothing for an unknown type, or the ChannelError thrown. Clock and
 * rekey messages are fixed-width binary, while the others are JSON objects. The refusal tables
 * build many payloads by hand, as hex or raw text, to reach states that the encoders don't
 * produce.
 */
#include "KestruneKit/Wire/ControlChannel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kestrune;

namespace kestrune {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// ChannelError. It makes a failed comparison show the error text.
void PrintTo(const ChannelError& error, std::ostream* out) {
    *out << error.what();
}
} // namespace kestrune

using CC = ControlChannel;

namespace {

constexpr uint64_t maxU64 = std::numeric_limits<uint64_t>::max();
constexpr int64_t minI64 = std::numeric_limits<int64_t>::min();
constexpr int64_t maxI64 = std::numeric_limits<int64_t>::max();

Frame control(uint8_t type, std::string_view payload) {
    return {Channel::control, type, bytesOf(payload)};
}
// Spaces in the hex are skipped, so callers can set the fields apart.
Frame controlHex(uint8_t type, std::string_view hex) {
    return {Channel::control, type, bytesFromHex(hex)};
}

ChannelError malformed(uint8_t type, std::string detail) {
    return ChannelError::malformedPayload(Channel::control, type, std::move(detail));
}

// What a decoder made of a frame: a value, nothing, or the error it threw.
template <class Decode> auto outcome(Decode decode, const Frame& frame) {
    using Message = typename decltype(decode(frame))::value_type;
    // Starts as an empty optional, the first alternative. Only a ChannelError is turned into a
    // value: another exception, such as a JsonError that a decoder let through, leaves this
    // function and fails the test.
    std::variant<std::optional<Message>, ChannelError> result;
    try {
        result = decode(frame);
    } catch (const ChannelError& error) {
        result = error;
    }
    return result;
}

auto hostOutcome(const Frame& frame) {
    return outcome(CC::decodeHostBound, frame);
}
auto clientOutcome(const Frame& frame) {
    return outcome(CC::decodeClientBound, frame);
}

LatencyReport report() {
    LatencyReport r;
    r.intervalSeconds = 1.25;
    r.framesShown = 75;
    r.framesDropped = 2;
    r.megabitsPerSecond = 31.5;
    r.pixelWidth = 2752;
    r.pixelHeight = 2064;
    r.roundTripMs = 3.75;
    r.encode = LatencyReport::Distribution({4, 5, 9});
    r.network = LatencyReport::Distribution({-1, 2});
    r.total = LatencyReport::Distribution({12.5});
    return r;
}

const FeatureSet hostFeatures = {KestruneFeature::videoHEVC,   KestruneFeature::videoH264,
                                 KestruneFeature::clockSync,   KestruneFeature::inputAbsolute,
                                 KestruneFeature::inputScroll, KestruneFeature::inputKeyboard};

} // namespace

TEST(ControlChannel, EveryClientMessageRoundTripsThroughTheHostDecoder) {
    CC::Hello hello(1, 1, "ipad-7", "Anna's iPad", {KestruneFeature::clockSync, KestruneFeature::videoHEVC},
                    DisplayGeometry::iPadPro13M4);
    CC::Hello extreme(minI64, maxI64, "", "\u00e9/\"\\", {}, {-1, 0, 0, -0.5});
    // Assigned after construction because the constructor sorts the list and drops duplicates. The
    // comparison below then shows that the decoder keeps the received list as it came.
    extreme.features = {"x", "x", "video/HEVC"}; // a peer may send duplicates and unknown names
    // The maximum would not survive a detour through a double, and 2^63 sets just the top bit,
    // which a signed reading would turn negative.
    const std::pair<Frame, CC::HostBound> cases[] = {
        {CC::hello(hello), hello},
        {CC::hello(extreme), extreme},
        {CC::goodbye(CC::Goodbye(GoodbyeReason::userQuit)), CC::Goodbye(GoodbyeReason::userQuit)},
        {CC::goodbye(CC::Goodbye(GoodbyeReason::idle, "bye")), CC::Goodbye(GoodbyeReason::idle, "bye")},
        {CC::clockPing(0), CC::ClockPing{0}},
        {CC::clockPing(maxU64), CC::ClockPing{maxU64}},
        {CC::rekey(1ull << 63), CC::Rekey{1ull << 63}},
        {CC::qualityHint({}), CC::QualityHint{}},
        {CC::qualityHint({maxI64, 120, 1.5}), CC::QualityHint{maxI64, 120, 1.5}},
        {CC::latencyReport(report()), report()},
    };
    for (const auto& [frame, expected] : cases) {
        SCOPED_TRACE(stringOf(frame.payload));
        EXPECT_EQ(frame.channel, Channel::control);
        EXPECT_EQ(CC::decodeHostBound(frame), expected);
    }
}

TEST(ControlChannel, EveryHostMessageRoundTripsThroughTheClientDecoder) {
    CC::Welcome accepted(true, 1, "studio", "ab:cd", hostFeatures, DisplayGeometry{2752, 2064, 2, 120.0}, std::nullopt);
    CC::Welcome rejected(false, 1, "studio", "ab:cd", {}, std::nullopt, RejectionReason::pairingDeclined);
    const std::pair<Frame, CC::ClientBound> cases[] = {
        {CC::welcome(accepted), accepted},
        {CC::welcome(rejected), rejected},
        {CC::goodbye(CC::Goodbye(GoodbyeReason::displayLost, "gone")), CC::Goodbye(GoodbyeReason::displayLost, "gone")},
        {CC::clockPong(maxU64, 42), CC::ClockPong{maxU64, 42}},
        {CC::rekey(7), CC::Rekey{7}},
        {CC::sessionState({true, false, std::nullopt}), CC::SessionState{true, false, std::nullopt}},
        {CC::sessionState({false, true, "muted"}), CC::SessionState{false, true, "muted"}},
    };
    for (const auto& [frame, expected] : cases) {
        SCOPED_TRACE(stringOf(frame.payload));
        EXPECT_EQ(CC::decodeClientBound(frame), expected);
    }
    // std::get throws if the frame decoded to another kind of message. The reason travels as text,
    // and rejection() maps it back to the enum value.
    auto decoded = std::get<CC::Welcome>(*CC::decodeClientBound(CC::welcome(rejected)));
    EXPECT_EQ(decoded.rejection(), RejectionReason::pairingDeclined);
    EXPECT_EQ(std::get<CC::Welcome>(*CC::decodeClientBound(CC::welcome(accepted))).knownFeatures(), hostFeatures);
}

TEST(ControlChannel, WireBytes) {
    // Integers are big-endian and eight bytes wide: 258 is 0x0102, so the last two bytes are 01
    // and 02.
    EXPECT_EQ(CC::clockPing(258), controlHex(4, "0000000000000102"));
    EXPECT_EQ(CC::clockPong(1, 2), controlHex(5, "0000000000000001 0000000000000002"));
    EXPECT_EQ(CC::rekey(0x0102030405060708), controlHex(6, "0102030405060708"));
    EXPECT_EQ(CC::goodbye(CC::Goodbye(GoodbyeReason::userQuit)), control(3, R"({"reason":"user-quit"})"));
    // An absent message leaves its key out, so the payload is the reason member and its braces
    // alone.
    EXPECT_EQ(CC::goodbye(CC::Goodbye(GoodbyeReason::userQuit)).payload.size(), 22u);
    // JSON keys come out in alphabetical order, slashes are escaped as \/ and a whole refresh rate
    // keeps its decimal as 60.0. The features are given with video first and written with clock
    // first, since the constructor sorts them.
    EXPECT_EQ(CC::hello(CC::Hello(1, 2, "d/1", "iPad", {KestruneFeature::videoHEVC, KestruneFeature::clockSync},
                                  DisplayGeometry::iPadPro13M4)),
              control(1, R"({"clientName":"iPad","deviceID":"d\/1","display":{"pixelHeight":2064,"pixelWidth":2752,)"
                         R"("refreshRate":60.0,"scale":2},"features":["clock\/sync","video\/hevc"],"versionMax":2,)"
                         R"("versionMin":1})"));
    // Neither "display" nor "reason" when absent.
    EXPECT_EQ(CC::welcome(CC::Welcome(true, 1, "h", "f", {}, std::nullopt, std::nullopt)),
              control(2, R"({"accepted":true,"features":[],"hostFingerprint":"f","hostName":"h","version":1})"));
    EXPECT_EQ(CC::welcome(CC::Welcome(false, 1, "h", "f", {}, std::nullopt, RejectionReason::rateLimited)),
              control(2, R"({"accepted":false,"features":[],"hostFingerprint":"f","hostName":"h",)"
                         R"("reason":"rate-limited","version":1})"));
    EXPECT_EQ(CC::qualityHint({}), control(7, "{}"));
    EXPECT_EQ(CC::sessionState({true, false, "x"}),
              control(8, R"({"detail":"x","displayAvailable":true,"micRouted":false})"));
}

TEST(ControlChannel, HostDecoderRefusalsAndAbsentResults) {
    using Outcome = decltype(hostOutcome(Frame{}));
    // Real encoder output, so the refusal of a welcome below is due to its direction and not to
    // its content.
    const std::string welcomeJson = stringOf(CC::welcome(CC::Welcome(true, 1, "h", "f", {}, {}, {})).payload);
    const std::string helloJson =
        stringOf(CC::hello(CC::Hello(1, 1, "d", "c", {}, DisplayGeometry::iPadPro13M4)).payload);
    Json lacking = report().toJson();
    lacking.erase("total");
    const std::string withoutTotal = json::dumpCompact(lacking);
    struct Case {
        const char* name;
        Frame frame;
        Outcome expected;
    };
    // Unknown types give nothing without a look at the payload, which is why garbage and a lone
    // brace don't throw. Types 2, 5 and 8 are refused for their direction, whether the payload is
    // complete or not. Binary payloads may be too long but not too short: the nine-byte ping
    // yields 0x102 from its first eight bytes and the ninth is ignored. In JSON, null counts as
    // absent, so a null reason is a missing key and a null scale is unset, while 60.0 passes as
    // the integer 60 and 59.5 does not.
    const Case cases[] = {
        {"type 0", control(0, "garbage"), std::nullopt},
        {"type 10", control(10, ""), std::nullopt},
        {"type 255", control(255, "{"), std::nullopt},
        {"video channel", Frame{Channel::video, 1, {}}, ChannelError::wrongDirection(Channel::video)},
        {"valid welcome", control(2, welcomeJson), malformed(2, "host-to-client type from client")},
        {"pong", controlHex(5, "00000000000000010000000000000002"), malformed(5, "host-to-client type from client")},
        {"session state", control(8, "{}"), malformed(8, "host-to-client type from client")},
        {"ping of 7 bytes", controlHex(4, "00000000000001"), malformed(4, "truncated")},
        {"ping of 9 bytes", controlHex(4, "000000000000010203"), CC::HostBound{CC::ClockPing{0x102}}},
        {"rekey of 0 bytes", control(6, ""), malformed(6, "truncated")},
        {"hello not JSON", control(1, "hello"), malformed(1, "JsonError.notJson")},
        {"hello an array", control(1, "[]"), malformed(1, "JsonError.notObject")},
        {"hello without display",
         control(1, R"({"clientName":"c","deviceID":"d","features":[],"versionMax":1,)"
                    R"("versionMin":1})"),
         malformed(1, "JsonError.missingKey: display")},
        {"versionMin a string",
         control(1, R"({"clientName":"c","deviceID":"d","display":{"pixelHeight":1,"pixelWidth":1,)"
                    R"("refreshRate":60,"scale":1},"features":[],"versionMax":1,"versionMin":"1"})"),
         malformed(1, "JsonError.wrongType: versionMin")},
        {"versionMin 2^63",
         control(1, R"({"clientName":"c","deviceID":"d","display":{"pixelHeight":1,"pixelWidth":1,)"
                    R"("refreshRate":60,"scale":1},"features":[],"versionMax":1,"versionMin":9223372036854775808})"),
         malformed(1, "JsonError.outOfRange: versionMin")},
        {"feature not a string",
         control(1, R"({"clientName":"c","deviceID":"d","display":{"pixelHeight":1,"pixelWidth":1,)"
                    R"("refreshRate":60,"scale":1},"features":[1],"versionMax":1,"versionMin":1})"),
         malformed(1, "JsonError.wrongType: features")},
        {"goodbye reason null", control(3, R"({"reason":null})"), malformed(3, "JsonError.missingKey: reason")},
        {"hint with fractional fps", control(7, R"({"maxFPS":59.5})"), malformed(7, "JsonError.wrongType: maxFPS")},
        {"hint written as 60.0", control(7, R"({"maxFPS":60.0,"scale":null,"extra":[1]})"),
         CC::HostBound{CC::QualityHint{std::nullopt, 60, std::nullopt}}},
        {"report without total", control(9, withoutTotal), malformed(9, "JsonError.missingKey: total")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hostOutcome(c.frame), c.expected);
    }
    // Unknown keys are ignored.
    std::string extended = helloJson;
    extended.insert(1, R"("zzz":{"nested":[null]},)");
    EXPECT_EQ(CC::decodeHostBound(control(1, extended)), CC::decodeHostBound(control(1, helloJson)));
    Json lackingP95 = report().toJson();
    // An error inside a nested object names the inner key alone: p95, without total before it.
    lackingP95["total"].erase("p95");
    EXPECT_EQ(hostOutcome(control(9, json::dumpCompact(lackingP95))),
              Outcome(malformed(9, "JsonError.missingKey: p95")));
}

TEST(ControlChannel, ClientDecoderRefusalsAndDerivedMembers) {
    using Outcome = decltype(clientOutcome(Frame{}));
    struct Case {
        const char* name;
        Frame frame;
        Outcome expected;
    };
    // Mirror of the host table: types 1, 4, 7 and 9 travel from client to host and are refused
    // here, while goodbye and rekey are accepted by both decoders. A pong needs sixteen bytes, so
    // eight are too few and a seventeenth is ignored. When display is a string, the error names
    // pixelWidth, the member sought inside it, and not display itself.
    const Case cases[] = {
        {"type 0", control(0, ""), std::nullopt},
        {"input channel", Frame{Channel::input, 2, {}}, ChannelError::wrongDirection(Channel::input)},
        {"hello", control(1, "{}"), malformed(1, "client-to-host type from host")},
        {"ping", controlHex(4, "0000000000000001"), malformed(4, "client-to-host type from host")},
        {"hint", control(7, "{}"), malformed(7, "client-to-host type from host")},
        {"report", control(9, "{}"), malformed(9, "client-to-host type from host")},
        {"pong of 8 bytes", controlHex(5, "0000000000000001"), malformed(5, "truncated")},
        {"pong of 17 bytes", controlHex(5, "0000000000000001 0000000000000002 ff"),
         CC::ClientBound{CC::ClockPong{1, 2}}},
        {"state detail null", control(8, R"({"detail":null,"displayAvailable":true,"micRouted":true})"),
         CC::ClientBound{CC::SessionState{true, true, std::nullopt}}},
        {"state without micRouted", control(8, R"({"displayAvailable":true})"),
         malformed(8, "JsonError.missingKey: micRouted")},
        {"welcome display a string",
         control(2, R"({"accepted":true,"display":"big","features":[],"hostFingerprint":"f","hostName":"h",)"
                    R"("version":1})"),
         malformed(2, "JsonError.notObject: pixelWidth")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clientOutcome(c.frame), c.expected);
    }

    auto welcomeWith = [](std::string_view reason) {
        std::string text = R"({"accepted":false,"features":[],"hostFingerprint":"f","hostName":"h","version":1)";
        text += reason.empty() ? "}" : std::string(R"(,"reason":")") + std::string(reason) + "\"}";
        return std::get<CC::Welcome>(*CC::decodeClientBound(control(2, text)));
    };
    EXPECT_EQ(welcomeWith("busy").rejection(), RejectionReason::busy);
    // The match is case-sensitive, and an unknown reason is no error: the welcome still decodes
    // and rejection() is empty.
    EXPECT_EQ(welcomeWith("Busy").rejection(), std::nullopt);
    EXPECT_EQ(welcomeWith("").rejection(), std::nullopt);

    auto goodbyeWith = [](std::string_view reason) {
        auto frame = control(3, std::string(R"({"reason":")") + std::string(reason) + "\"}");
        return std::get<CC::Goodbye>(*CC::decodeClientBound(frame));
    };
    EXPECT_EQ(goodbyeWith("idle").knownReason(), GoodbyeReason::idle);
    EXPECT_EQ(goodbyeWith("tired").reason, "tired");
    EXPECT_EQ(goodbyeWith("tired").knownReason(), std::nullopt);
}

TEST(ControlChannel, EncodersRefuseWhatJsonCannotCarry) {
    // JSON has no form for NaN or infinity, so the encoders throw instead of writing a payload the
    // peer couldn't read.
    EXPECT_THROW(CC::qualityHint({std::nullopt, std::nullopt, std::nan("")}), JsonError);
    EXPECT_THROW(CC::welcome(CC::Welcome(true, 1, "h", "f", {}, DisplayGeometry{1, 1, 1, INFINITY}, std::nullopt)),
                 JsonError);
    LatencyReport r = report();
    r.roundTripMs = -INFINITY;
    EXPECT_THROW(CC::latencyReport(r), JsonError);
    // Bytes that are not UTF-8 would otherwise escape as the JSON library's own exception.
    EXPECT_THROW(CC::goodbye(CC::Goodbye(GoodbyeReason::userQuit, "\xFF")), JsonError);
    // 0xC3 opens a two-byte UTF-8 character, so a name that ends there is cut off in
    // mid-character.
    EXPECT_THROW(CC::welcome(CC::Welcome(true, 1, "caf\xC3", "f", {}, std::nullopt, std::nullopt)), JsonError);
}

TEST(ControlChannel, ConstructedFeatureListsAreSortedWithoutDuplicates) {
    // The order is plain string order, so h264 comes before hevc because the digit 2 sorts below
    // the letter e.
    const std::vector<std::string> sorted = {"clock/sync",   "input/absolute", "input/keyboard",
                                             "input/scroll", "video/h264",     "video/hevc"};
    EXPECT_EQ(CC::Hello(1, 1, "d", "c", hostFeatures, {}).features, sorted);
    EXPECT_EQ(CC::Welcome(true, 1, "h", "f", hostFeatures, {}, {}).features, sorted);
}

// Unlike the decoders, this lookup answers a short payload or a foreign frame with nothing instead
// of an error, so a caller can try it on frames of other kinds.
TEST(ControlChannel, RekeyRecordIndexRecognisesOnlyWellFormedNotices) {
    EXPECT_EQ(CC::rekeyRecordIndex(CC::rekey(99)), 99u);
    EXPECT_EQ(CC::rekeyRecordIndex(controlHex(6, "0000000000000005 00")), 5u);
    EXPECT_EQ(CC::rekeyRecordIndex(controlHex(6, "00000000000005")), std::nullopt);
    // A ping has the same eight-byte payload as a rekey, so the type has to be checked, and the
    // next line shows the same for the channel.
    EXPECT_EQ(CC::rekeyRecordIndex(CC::clockPing(99)), std::nullopt);
    EXPECT_EQ(CC::rekeyRecordIndex(Frame{Channel::clipboard, 6, bytesFromHex("0000000000000005")}), std::nullopt);
}

TEST(ControlChannel, JsonPayloadsAreBoundedInSizeAndElementsBeforeParsing) {
    // Head and tail enclose the client name. The requested size has to be at least their joint
    // length, since the subtraction below is unsigned and would wrap.
    const std::string head = R"({"clientName":")";
    const std::string tail = R"(","deviceID":"d","display":{"pixelHeight":2,"pixelWidth":2,"refreshRate":60,)"
                             R"("scale":1},"features":[],"versionMax":1,"versionMin":1})";
    // A hello of exactly `size` bytes, padded in its client name.
    auto helloOfSize = [&](size_t size) { return head + std::string(size - head.size() - tail.size(), 'n') + tail; };
    // Each further feature adds four bytes, so 5,000 of them stay near 20 KB: far below the byte
    // limit, which leaves the element limit as the cause of a refusal.
    auto helloWithFeatures = [](size_t count) {
        std::string features;
        for (size_t i = 0; i < count; ++i)
            features += (i ? ",\"f\"" : "\"f\"");
        return R"({"clientName":"c","deviceID":"d","display":{"pixelHeight":2,"pixelWidth":2,"refreshRate":60,)"
               R"("scale":1},"features":[)" +
               features + R"(],"versionMax":1,"versionMin":1})";
    };
    // Each further object takes three bytes, 60,001 in all, which is under 65,536. The payload is
    // an array, so a decoder that checked its shape before its size would report notObject instead
    // of tooLarge.
    std::string flood = "[";
    for (int i = 0; i < 20000; ++i)
        flood += i ? ",{}" : "{}";
    flood += "]";

    // Unwraps three layers: the outcome holds a value and not an error, the optional isn't empty,
    // and the message is a Hello.
    auto accepted = [](const auto& result) {
        auto value = std::get_if<0>(&result);
        return value && *value && std::holds_alternative<CC::Hello>(**value);
    };
    EXPECT_TRUE(accepted(hostOutcome(control(1, helloOfSize(65536)))));
    EXPECT_TRUE(accepted(hostOutcome(control(1, helloWithFeatures(1000)))));
    struct Case {
        const char* name;
        std::string payload;
    };
    const Case refused[] = {
        {"a valid hello one byte above 64 KiB", helloOfSize(65537)},
        {"a 16 MiB hello", helloOfSize(16 << 20)},
        {"60 KB of empty objects", flood},
        {"a valid 20 KB hello of 5,000 features", helloWithFeatures(5000)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hostOutcome(control(1, c.payload)),
                  decltype(hostOutcome(Frame{}))(malformed(1, "JsonError.tooLarge")));
        // Sent as a goodbye, these payloads have no reason key, yet the error is tooLarge and not
        // missingKey. The limits therefore apply before members are read, in both decoders.
        EXPECT_EQ(clientOutcome(control(3, c.payload)),
                  decltype(clientOutcome(Frame{}))(malformed(3, "JsonError.tooLarge")));
    }
}
