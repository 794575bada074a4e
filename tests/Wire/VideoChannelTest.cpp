/*
 * Checks how the video channel turns formats, frames and keyframe requests into wire frames and
 * back, down to exact bytes and exact error texts. The helpers build one known format and one
 * known frame, and most tests either encode them and compare the payload or hand bytes to the
 * decoder for one direction. Decoding has three outcomes that the tests keep apart: a value, an
 * empty optional for an unassigned type number, and a thrown ChannelError.
 */
#include "KestruneKit/Wire/VideoChannel.hpp"
#include "KestruneKit/Wire/KestruneProtocol.hpp"

#include <gtest/gtest.h>

namespace kestrune {
// Must stay in the namespace of ChannelError, because GoogleTest finds PrintTo by
// argument-dependent lookup. Without it a failed comparison would show raw object bytes instead of
// the error text.
void PrintTo(const ChannelError& e, std::ostream* os) {
    *os << e.what();
}
} // namespace kestrune

using namespace kestrune;
using VC = VideoChannel;

namespace {

ChannelError malformed(uint8_t type, std::string detail) {
    return ChannelError::malformedPayload(Channel::video, type, std::move(detail));
}

Frame videoFrame(uint8_t type, const std::string& hex) {
    return Frame{Channel::video, type, bytesFromHex(hex)};
}

// Catches only ChannelError, so another exception type leaves the helper and fails the test by
// itself. ADD_FAILURE is used because FAIL returns void and can't stand in a function with a
// result. The value returned after it only satisfies the signature: even where a caller expects
// that same value, the test has already failed.
template <class F> ChannelError errorOf(F&& call) {
    try {
        call();
    } catch (const ChannelError& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return ChannelError::wrongDirection(Channel::control);
}

VC::Format hostFormat() {
    return VC::Format(VideoCodec::hevc, 2752, 2064, 2, KestruneProtocol::nalLengthSize, false,
                      VC::ColorTag::primaries709, VC::ColorTag::transferSRGB, VC::ColorTag::matrix709);
}

VideoFrame exampleFrame() {
    VideoFrame f;
    f.sequence = 1;
    f.codec = VideoCodec::hevc;
    f.isKeyframe = true;
    // The three times differ, so an encoder or decoder that swaps two of them fails the byte
    // comparison.
    f.captureTime = 10;
    f.encodedTime = 20;
    f.sentTime = 30;
    f.parameterSets = {bytesFromHex("AABBCC")};
    f.sampleData = bytesFromHex("DD");
    return f;
}

// Spaces separate the fields: sequence (8 bytes), codec (1), flags (1), capture, encoded and sent
// time (8 each), number of parameter sets (1), then a two-byte length before each set, and the
// samples as the unprefixed rest. Integers are big-endian. That is 35 fixed bytes, plus 2 + 3 for
// the set and 1 for the sample, giving 41.
const char* exampleHex = "0000000000000001 02 01 000000000000000A 0000000000000014 000000000000001E 01 0003 AABBCC DD";

} // namespace

TEST(VideoCodec, NamesAndFeatures) {
    EXPECT_EQ(VideoCodec::fromRawValue(1), VideoCodec::h264);
    EXPECT_EQ(VideoCodec::fromRawValue(2), VideoCodec::hevc);
    EXPECT_EQ(VideoCodec::fromRawValue(0), std::nullopt);
    EXPECT_EQ(VideoCodec::fromRawValue(3), std::nullopt);
    EXPECT_EQ(VideoCodec::fromWireName("hevc"), VideoCodec::hevc);
    EXPECT_EQ(VideoCodec::fromWireName("HEVC"), std::nullopt);
    EXPECT_STREQ(VideoCodec(VideoCodec::h264).wireName(), "h264");
    EXPECT_EQ(VideoCodec(VideoCodec::h264).feature(), KestruneFeature::videoH264);
    EXPECT_EQ(VideoCodec(VideoCodec::hevc).feature(), KestruneFeature::videoHEVC);
}

TEST(VideoChannel, FrameFlagsSetOperations) {
    using F = VC::FrameFlags;
    F both{F::keyframe, F::followsDrop};
    EXPECT_EQ(both.rawValue, 0x03);
    EXPECT_TRUE(F::keyframe.isSubset(both));
    EXPECT_TRUE(F::keyframe.isDisjoint(F::followsDrop));
    // 0x03 ^ 0x01 leaves 0x02, which is followsDrop alone.
    EXPECT_EQ(both ^ F::keyframe, F::followsDrop);
    EXPECT_EQ(both & F::keyframe, F::keyframe);
    F f;
    f.insert(F::followsDrop);
    f.remove(F::followsDrop);
    EXPECT_TRUE(f.isEmpty());
}

TEST(VideoChannel, ExampleFrameBytes) {
    Frame frame = VC::frame(exampleFrame());
    EXPECT_EQ(frame.channel, Channel::video);
    EXPECT_EQ(frame.type, 2);
    EXPECT_EQ(frame.payload.size(), 41u);
    // Both sides pass through hexString, so the spacing of the example doesn't matter and a
    // mismatch prints as readable hex.
    EXPECT_EQ(hexString(frame.payload), hexString(bytesFromHex(exampleHex)));
}

TEST(VideoChannel, EveryClientBoundMessageRoundTrips) {
    VideoFrame dropped;
    dropped.sequence = UINT64_MAX;
    dropped.codec = VideoCodec::h264;
    dropped.followsDrop = true;
    dropped.captureTime = dropped.encodedTime = dropped.sentTime = UINT64_MAX;
    dropped.sampleData = Bytes(1000, 0x5A);
    VideoFrame bare; // 35 bytes: no sets, no samples
    VideoFrame manySets = exampleFrame();
    // 255 sets is the most a one-byte count can hold, and 65535 bytes the most a two-byte length
    // can. The empty set after the long one shows that a zero length still keeps its place in the
    // list.
    manySets.parameterSets = std::vector<Bytes>(255, Bytes{0x01});
    manySets.parameterSets[7] = Bytes(65535, 0x02);
    manySets.parameterSets[8] = Bytes{};
    VC::Format odd = hostFormat();
    odd.codec = "vp9/x"; // neither wire name: still carried
    odd.pixelWidth = INT64_MIN;
    odd.fullRange = true;

    struct Case {
        const char* name;
        Frame frame;
        VC::ClientBound expected;
    };
    const Case cases[] = {
        {"example", VC::frame(exampleFrame()), {exampleFrame()}},
        {"follows drop", VC::frame(dropped), {dropped}},
        {"bare", VC::frame(bare), {bare}},
        {"255 sets, one of 65535 bytes", VC::frame(manySets), {manySets}},
        {"host format", VC::format(hostFormat()), {hostFormat()}},
        {"odd format", VC::format(odd), {odd}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.frame.channel, Channel::video);
        EXPECT_EQ(VC::decodeClientBound(c.frame), c.expected);
    }
    EXPECT_EQ(VC::frame(bare).payload.size(), 35u);
    // Index 9 is the flags byte, after eight bytes of sequence and one of codec. A frame that
    // follows a drop and isn't a keyframe has only 0x02 set.
    EXPECT_EQ(VC::frame(dropped).payload[9], 0x02);
    EXPECT_EQ(VC::decodeHostBound(VC::requestKeyframe()), VC::HostBound{});
    EXPECT_TRUE(VC::requestKeyframe().payload.empty());
    EXPECT_EQ(VC::requestKeyframe().type, 3);
}

TEST(VideoChannel, FormatJsonAndDerivedMembers) {
    Frame frame = VC::format(hostFormat());
    // The text is compared exactly, so sorted keys, the absence of whitespace and whole numbers
    // without a fraction are all part of what is pinned.
    EXPECT_EQ(stringOf(frame.payload), R"({"codec":"hevc","fullRange":false,"matrix":"ITU_R_709_2",)"
                                       R"("nalLengthSize":4,"pixelHeight":2064,"pixelWidth":2752,)"
                                       R"("primaries":"ITU_R_709_2","scale":2,"transfer":"sRGB"})");
    // Neither the constructor arguments nor the JSON keys include the 60.0, so geometry() supplies
    // it itself.
    EXPECT_EQ(hostFormat().geometry(), (DisplayGeometry{2752, 2064, 2, 60.0}));
    EXPECT_EQ(hostFormat().videoCodec(), VideoCodec::hevc);
    VC::Format upper = hostFormat();
    upper.codec = "HEVC";
    EXPECT_EQ(upper.videoCodec(), std::nullopt);
    // Any number form, unknown keys ignored.
    auto decoded = VC::decodeClientBound(videoFrame(
        1, hexString(bytesOf(R"({"codec":"hevc","fullRange":false,"matrix":"ITU_R_709_2","nalLengthSize":4.0,)"
                             R"("pixelHeight":2064,"pixelWidth":2752e0,"primaries":"ITU_R_709_2","scale":2,)"
                             R"("transfer":"sRGB","x":[1]})"))));
    EXPECT_EQ(decoded, VC::ClientBound{hostFormat()});
}

TEST(VideoChannel, EncoderLimits) {
    VideoFrame f = exampleFrame();
    f.parameterSets = std::vector<Bytes>(256, Bytes{});
    EXPECT_EQ(errorOf([&] { VC::frame(f); }), malformed(2, "too many parameter sets"));
    // The first set is valid, so the length check has to reach beyond the first element. 65536 is
    // one more than the two-byte length can express.
    f.parameterSets = {Bytes{1}, Bytes(65536, 0)};
    EXPECT_EQ(errorOf([&] { VC::frame(f); }), malformed(2, "parameter set too long"));
    VC::Format notUtf8 = hostFormat();
    notUtf8.primaries = "\xFF";
    // Encoding lets the JsonError through as it is, whereas decoding wraps it in a ChannelError of
    // type 1.
    EXPECT_THROW(VC::format(notUtf8), JsonError);
}

TEST(VideoChannel, ClientDecodeErrors) {
    // Exactly the 35 fixed bytes, with a set count of zero. Cutting three characters drops the
    // last byte and its space, leaving 34 bytes; cutting two drops only the count, so a case can
    // append its own.
    const std::string fixed = "0000000000000001 02 01 000000000000000A 0000000000000014 000000000000001E 00";
    struct Case {
        const char* name;
        Frame frame;
        ChannelError expected;
    };
    // The short payloads with a bad codec show that the codec is checked before the remaining
    // length, or they would report "truncated". The object holding only a codec lacks several
    // keys, so the expected text also depends on pixelWidth being the first missing key noticed.
    const Case cases[] = {
        {"34 bytes", videoFrame(2, fixed.substr(0, fixed.size() - 3)), malformed(2, "truncated")},
        {"codec 0, payload short", videoFrame(2, "0000000000000001 00"), malformed(2, "unknown codec 0")},
        {"codec 3", videoFrame(2, "0000000000000001 03 00"), malformed(2, "unknown codec 3")},
        {"codec 255", videoFrame(2, "0000000000000001 FF"), malformed(2, "unknown codec 255")},
        {"set past the end", videoFrame(2, fixed.substr(0, fixed.size() - 2) + "01 0004 AABBCC"),
         malformed(2, "truncated")},
        {"set length cut", videoFrame(2, fixed.substr(0, fixed.size() - 2) + "01 00"), malformed(2, "truncated")},
        {"format not JSON", videoFrame(1, "7B"), malformed(1, "JsonError.notJson")},
        {"format missing key", videoFrame(1, hexString(bytesOf(R"({"codec":"hevc"})"))),
         malformed(1, "JsonError.missingKey: pixelWidth")},
        {"format fractional width",
         videoFrame(1, hexString(bytesOf(R"({"codec":"hevc","fullRange":false,"matrix":"m","nalLengthSize":4,)"
                                         R"("pixelHeight":1,"pixelWidth":1.5,"primaries":"p","scale":2,)"
                                         R"("transfer":"t"})"))),
         malformed(1, "JsonError.wrongType: pixelWidth")},
        {"request from host", VC::requestKeyframe(), malformed(3, "client-to-host type from host")},
        {"control frame", Frame{Channel::control, 2, {}}, ChannelError::wrongDirection(Channel::control)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { VC::decodeClientBound(c.frame); }), c.expected);
    }
    // Unassigned types give an empty result instead of an error, whatever their payload, so a peer
    // can send a newer message type without breaking the decoder.
    EXPECT_EQ(VC::decodeClientBound(videoFrame(0, "")), std::nullopt);
    EXPECT_EQ(VC::decodeClientBound(videoFrame(4, "FF")), std::nullopt);
}

TEST(VideoChannel, FlagsByteIgnoresUnknownBits) {
    std::string hex = exampleHex;
    // Only the flags byte changes, from 01 to FF. The codec byte 02 is part of the search text so
    // that the match falls on the right place.
    hex.replace(hex.find(" 02 01 "), 7, " 02 FF ");
    auto decoded = VC::decodeClientBound(videoFrame(2, hex));
    // Being fatal, this assertion stops the test before the lines below dereference an empty
    // result.
    ASSERT_TRUE(decoded && decoded->frame());
    EXPECT_TRUE(decoded->frame()->isKeyframe);
    EXPECT_TRUE(decoded->frame()->followsDrop);
}

TEST(VideoChannel, HostDecoding) {
    // A keyframe request is recognised by its type alone: the five payload bytes are ignored.
    EXPECT_EQ(VC::decodeHostBound(videoFrame(3, "0102030405")), VC::HostBound{});
    EXPECT_EQ(VC::decodeHostBound(videoFrame(0, "")), std::nullopt);
    EXPECT_EQ(VC::decodeHostBound(videoFrame(4, "")), std::nullopt);
    EXPECT_EQ(errorOf([] { VC::decodeHostBound(VC::frame(exampleFrame())); }),
              malformed(2, "host-to-client type from client"));
    EXPECT_EQ(errorOf([] { VC::decodeHostBound(VC::format(hostFormat())); }),
              malformed(1, "host-to-client type from client"));
    // Type 3 would be a valid request on the video channel, so this error can come only from the
    // channel check.
    EXPECT_EQ(errorOf([] {
                  VC::decodeHostBound(Frame{Channel::control, 3, {}});
              }),
              ChannelError::wrongDirection(Channel::control));
}

TEST(VideoChannel, FormatPayloadsAreBoundedBeforeParsing) {
    const VC::Format format(VideoCodec::hevc, 2752, 2064, 2, 4, false, VC::ColorTag::primaries709,
                            VC::ColorTag::transferSRGB, VC::ColorTag::matrix709);
    // The real format with its matrix tag padded to `size` bytes: still a valid format.
    auto formatOfSize = [&](size_t size) {
        VC::Format padded = format;
        padded.matrix.clear();
        // Measures the payload with an empty matrix tag. Each 'm' then adds exactly one byte,
        // since it needs no JSON escape, so the result has the requested size. A size below this
        // base would wrap around in the unsigned subtraction.
        const size_t base = VC::format(padded).payload.size();
        padded.matrix.assign(size - base, 'm');
        return VC::format(padded);
    };
    // 65536 bytes is the largest payload accepted; one byte more is refused although the JSON is
    // still well formed.
    auto decoded = VC::decodeClientBound(formatOfSize(65536));
    ASSERT_TRUE(decoded && decoded->format());
    EXPECT_EQ(decoded->format()->pixelWidth, 2752);
    EXPECT_EQ(errorOf([&] { VC::decodeClientBound(formatOfSize(65537)); }), malformed(1, "JsonError.tooLarge"));
    // The 10,000 empty arrays take 1 + 2 + 9,999 x 3 + 1 = 30,001 bytes, well under the size
    // accepted above. The same error therefore has to come from a limit on what the JSON contains,
    // not on its length.
    std::string flood = "[";
    for (int i = 0; i < 10000; ++i)
        flood += i ? ",[]" : "[]";
    flood += "]";
    EXPECT_EQ(errorOf([&] {
                  VC::decodeClientBound(Frame{Channel::video, 1, bytesOf(flood)});
              }),
              malformed(1, "JsonError.tooLarge"));
}
