/*
 * Checks a stream framing made of a 4-byte big-endian length, a channel byte, a type byte and the
 * payload. The length counts the channel and type bytes too, so a frame without payload says 2 and
 * takes 6 bytes. The tests encode frames or build bare headers, feed the bytes to a FrameDecoder,
 * and compare the returned frames, the thrown error and the number of bytes still buffered. A
 * decoder carries state from one append to the next, so what a call returns depends on earlier
 * calls as well as on the direction set at construction.
 */
#include "KestruneKit/Wire/FrameCodec.hpp"
#include "KestruneKit/Wire/ByteReader.hpp"

#include <gtest/gtest.h>

using namespace kestrune;

namespace {
using Error = FrameCodec::Error;

// Builds the six header bytes and nothing else. The length is written as given, so a test can
// declare one that no payload backs up; header(2, c, t) is a complete frame with an empty payload.
Bytes header(uint32_t length, uint8_t channel, uint8_t type) {
    Bytes out;
    appendUInt32BE(out, length);
    out.push_back(channel);
    out.push_back(type);
    return out;
}
} // namespace

TEST(Channel, TableOfRawValuesDirectionsAndPriorities) {
    struct Row {
        Channel channel;
        uint8_t raw;
        Channel::Direction direction;
        int64_t priority;
    };
    // The rows follow the order of Channel::allCases(), because the loop compares the two by
    // index.
    const Row rows[] = {
        {Channel::control, 1, Channel::Direction::both, 0},
        {Channel::video, 2, Channel::Direction::hostToClient, 3},
        {Channel::input, 3, Channel::Direction::clientToHost, 1},
        {Channel::micAudio, 4, Channel::Direction::clientToHost, 2},
        {Channel::systemAudio, 5, Channel::Direction::hostToClient, 2},
        {Channel::clipboard, 6, Channel::Direction::both, 1},
    };
    auto all = Channel::allCases();
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(rows[i].channel.name());
        EXPECT_EQ(all[i], rows[i].channel);
        EXPECT_EQ(rows[i].channel.rawValue(), rows[i].raw);
        EXPECT_EQ(Channel::fromRawValue(rows[i].raw), rows[i].channel);
        EXPECT_EQ(rows[i].channel.direction(), rows[i].direction);
        EXPECT_EQ(rows[i].channel.priority(), rows[i].priority);
    }
    // Raw values run from 1 to 6, so 0 and 7 are the nearest invalid neighbours and 255 is the
    // largest byte.
    EXPECT_EQ(Channel::fromRawValue(0), std::nullopt);
    EXPECT_EQ(Channel::fromRawValue(7), std::nullopt);
    EXPECT_EQ(Channel::fromRawValue(255), std::nullopt);
}

TEST(FrameCodec, EncodesHeaderAndPayloadAtTheLimits) {
    // No payload gives length 2 (channel and type); the two payload bytes of the next frame give
    // 4.
    EXPECT_EQ(FrameCodec::encode(Frame{Channel::input, 9, {}}), bytesFromHex("00000002 03 09"));
    EXPECT_EQ(FrameCodec::encode(Frame{Channel::clipboard, 0xff, {0xaa, 0xbb}}), bytesFromHex("00000004 06 ff aabb"));

    // The largest payload is 16,777,216 bytes. The length field then holds 16,777,218, and the
    // whole frame takes 6 bytes more than its payload.
    Frame largest{Channel::video, 1, Bytes(size_t(FrameCodec::maxPayloadLength), 0x5a)};
    Bytes encoded = FrameCodec::encode(largest);
    // Fatal on failure, because the next check reads the first four bytes of the buffer.
    ASSERT_EQ(encoded.size(), size_t(FrameCodec::maxPayloadLength + 6));
    EXPECT_EQ(loadUInt32BE(encoded.data()), 16'777'218u);

    largest.payload.push_back(0);
    // Starts with content so that both a half-written header and a cleared buffer would be noticed
    // after the throw.
    Bytes untouched = {1, 2, 3};
    try {
        FrameCodec::encodeAppending(largest, untouched);
        FAIL() << "a payload over the limit was encoded";
    } catch (const Error& e) {
        EXPECT_EQ(e, Error::payloadTooLong(16'777'217));
    }
    EXPECT_EQ(untouched, (Bytes{1, 2, 3}));
}

TEST(FrameDecoder, CutsFramesFromAnySplitOfTheStream) {
    // Encoded sizes are 8, 6 and 306 bytes, so the frames end at stream positions 8, 14 and 320.
    std::vector<Frame> frames = {
        {Channel::control, 1, bytesOf("{}")}, {Channel::input, 2, {}}, {Channel::clipboard, 3, Bytes(300, 7)}};
    Bytes stream;
    for (const auto& f : frames)
        appendBytes(stream, FrameCodec::encode(f));

    // All at once, then one byte at a time: the same frames, each exactly when its last byte arrives.
    FrameDecoder whole(Channel::Direction::clientToHost);
    EXPECT_EQ(whole.append(stream), frames);
    EXPECT_EQ(whole.bufferedByteCount(), 0u);

    FrameDecoder byByte(Channel::Direction::clientToHost);
    std::vector<Frame> got;
    size_t end = 0;
    for (size_t i = 0; i < stream.size(); ++i) {
        // A single byte can finish at most one frame, since a frame has at least six bytes. That
        // is why looking at out[0] below is enough.
        auto out = byByte.append(ByteView(&stream[i], 1));
        if (!out.empty()) {
            // Running end position of the frames returned so far; it must match the number of
            // bytes fed, i + 1.
            end += FrameCodec::headerLength + out[0].payload.size();
            EXPECT_EQ(i + 1, end) << "frame returned before its last byte";
        }
        got.insert(got.end(), out.begin(), out.end());
    }
    EXPECT_EQ(got, frames);
}

// Two kinds of failure leave different states. A bad length leaves the six header bytes in the
// buffer, as the end of such a frame can't be trusted; a bad channel or direction comes with a
// usable length, so that frame is removed and the buffer ends up empty.
TEST(FrameDecoder, ErrorsAndWhatStaysBuffered) {
    struct Case {
        const char* name;
        Bytes input;
        Error expected;
        size_t bufferedAfter;
    };
    // Valid lengths run from 2 to 16,777,218, so 1 and 16,777,219 lie just outside. The inputs are
    // bare headers: a length error must come from the header alone, without waiting for the
    // declared payload.
    const Case cases[] = {
        {"length 0", header(0, 1, 0), Error::lengthOutOfRange(0), 6},
        {"length 1", header(1, 1, 0), Error::lengthOutOfRange(1), 6},
        {"length 16,777,219 before any payload", header(16'777'219, 1, 0), Error::lengthOutOfRange(16'777'219), 6},
        {"length 0xffffffff", header(0xffffffff, 1, 0), Error::lengthOutOfRange(0xffffffff), 6},
        {"channel 0", header(2, 0, 0), Error::unknownChannel(0), 0},
        {"channel 7", header(2, 7, 0), Error::unknownChannel(7), 0},
        {"systemAudio towards the host", header(2, 5, 0), Error::wrongDirection(Channel::systemAudio), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new decoder for each case, because a bad length stays buffered and would spoil the
        // next one.
        FrameDecoder decoder(Channel::Direction::clientToHost);
        try {
            decoder.append(c.input);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e, c.expected);
        }
        // Read after the exception was caught: the decoder must still report a definite buffer
        // state then.
        EXPECT_EQ(decoder.bufferedByteCount(), c.bufferedAfter);
    }

    // A bad length header stays in front: every later append fails the same way.
    FrameDecoder stuck(Channel::Direction::hostToClient);
    EXPECT_THROW(stuck.append(header(1, 1, 0)), Error);
    EXPECT_THROW(stuck.append(FrameCodec::encode(Frame{Channel::control, 1, {}})), Error);
}

// The stream is 7 + 6 + 7 bytes. The first call decodes the good frame, then throws at the second,
// so its return value never reaches the caller. The first 13 bytes are gone by then, and the last
// 7 wait in the buffer.
TEST(FrameDecoder, FramesBehindAnUnknownChannelDecodeOnTheNextCallAndEarlierOnesAreLost) {
    Frame good{Channel::control, 4, {1}};
    Bytes stream = FrameCodec::encode(good);
    appendBytes(stream, header(2, 7, 0));
    appendBytes(stream, FrameCodec::encode(good));
    FrameDecoder decoder(Channel::Direction::clientToHost);
    EXPECT_THROW(decoder.append(stream), Error); // the first good frame goes down with the call
    // An empty append adds no bytes but still decodes what is buffered, which is how a caller gets
    // at the frames behind a rejected one.
    EXPECT_EQ(decoder.append({}), std::vector<Frame>{good});
}

TEST(FrameDecoder, DirectionChecks) {
    struct Case {
        Channel::Direction expecting;
        Channel channel;
        bool accepted;
    };
    // Acceptance is not the same as Channel::direction(): video is declared hostToClient, yet a
    // decoder expecting clientToHost must let it through, while systemAudio with the same declared
    // direction is refused.
    const Case cases[] = {
        {Channel::Direction::clientToHost, Channel::control, true},
        {Channel::Direction::clientToHost, Channel::input, true},
        {Channel::Direction::clientToHost, Channel::micAudio, true},
        {Channel::Direction::clientToHost, Channel::clipboard, true},
        // The client asks for keyframes on the video channel.
        {Channel::Direction::clientToHost, Channel::video, true},
        {Channel::Direction::clientToHost, Channel::systemAudio, false},
        {Channel::Direction::hostToClient, Channel::control, true},
        {Channel::Direction::hostToClient, Channel::video, true},
        {Channel::Direction::hostToClient, Channel::systemAudio, true},
        {Channel::Direction::hostToClient, Channel::clipboard, true},
        {Channel::Direction::hostToClient, Channel::input, false},
        {Channel::Direction::hostToClient, Channel::micAudio, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(directionName(c.expecting)) + " " + c.channel.name());
        FrameDecoder decoder(c.expecting);
        // Encoding succeeds for the refused channels as well; the direction is judged by the
        // decoder.
        Bytes frame = FrameCodec::encode(Frame{c.channel, 3, {9}});
        if (c.accepted) {
            EXPECT_EQ(decoder.append(frame).size(), 1u);
        } else {
            try {
                decoder.append(frame);
                ADD_FAILURE() << "accepted";
            } catch (const Error& e) {
                EXPECT_EQ(e, Error::wrongDirection(c.channel));
            }
        }
    }
}

// A failed read must not move the offset. After two of three bytes are read, readUInt16 throws at
// offset 2, and readUInt8 can still fetch the last byte.
TEST(ByteReader, ReadsBigEndianAndLeavesOffsetOnTruncation) {
    Bytes data = {0x01, 0x02, 0x03};
    ByteReader reader(data);
    EXPECT_EQ(reader.readUInt16(), 0x0102);
    EXPECT_THROW(reader.readUInt16(), ByteReadError);
    EXPECT_EQ(reader.offset(), 2);
    EXPECT_EQ(reader.readUInt8(), 0x03);
    EXPECT_THROW(reader.readUInt8(), ByteReadError);

    Bytes wide = bytesFromHex("ff 0102030405060708 090a0b0c");
    // Starts at offset 1, so the leading ff is skipped; 8 + 4 bytes then bring the reader exactly
    // to the end of the 13.
    ByteReader slice(wide, 1);
    EXPECT_EQ(slice.readUInt64(), 0x0102030405060708ull);
    EXPECT_EQ(slice.readUInt32(), 0x090a0b0cu);
    EXPECT_EQ(slice.remaining(), 0);
    EXPECT_TRUE(slice.rest().empty());
    EXPECT_THROW(slice.readBytes(1), ByteReadError);
}

TEST(FrameDecoder, DecodesAFrameOfTheLargestAllowedLength) {
    // The length limit is inclusive: 16,777,216 payload bytes (length field 16,777,218) make a frame.
    const Frame largest{Channel::video, 2, Bytes(size_t(FrameCodec::maxPayloadLength), 0x5a)};
    const Bytes stream = FrameCodec::encode(largest);
    ASSERT_EQ(loadUInt32BE(stream.data()), 16'777'218u);

    FrameDecoder whole(Channel::Direction::hostToClient);
    EXPECT_TRUE(whole.append(stream) == std::vector<Frame>{largest});

    // In record-sized pieces, with the header split: the frame comes with its last byte.
    FrameDecoder pieces(Channel::Direction::hostToClient);
    std::vector<Frame> got;
    // The first piece is 3 bytes, which cuts inside the length field. The following ones take up
    // to 65,519 bytes, and std::min shortens the last to 4,355. Each end becomes the next start.
    for (size_t at = 0, end = 0; at < stream.size(); at = end) {
        end = std::min(stream.size(), at == 0 ? size_t(3) : at + 65519);
        auto out = pieces.append(ByteView(stream).subspan(at, end - at));
        // Before the last piece the decoder may not return anything, however much payload it
        // already holds.
        if (end < stream.size()) {
            EXPECT_TRUE(out.empty());
        }
        // Moves the frames out, which avoids copying a 16 MiB payload; out is not used afterwards.
        got.insert(got.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    }
    EXPECT_TRUE(got == std::vector<Frame>{largest});
    EXPECT_EQ(pieces.bufferedByteCount(), 0u);
}

TEST(FrameCodecError, WhatNamesTheCaseAndItsPayload) {
    // The numbers appear in the text as plain digits, and a channel appears by name rather than by
    // raw value.
    const std::pair<Error, std::string> cases[] = {
        {Error::payloadTooLong(16'777'217), "FrameCodec.Error.payloadTooLong(16777217)"},
        {Error::lengthOutOfRange(1), "FrameCodec.Error.lengthOutOfRange(1)"},
        {Error::unknownChannel(7), "FrameCodec.Error.unknownChannel(7)"},
        {Error::wrongDirection(Channel::systemAudio), "FrameCodec.Error.wrongDirection(systemAudio)"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(std::string(error.what()), text);
    // A decoder's error carries the received value.
    FrameDecoder decoder(Channel::Direction::clientToHost);
    // Caught as std::exception, so this also requires Error to derive from it and to override
    // what().
    try {
        decoder.append(header(16'777'219, 1, 0));
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "FrameCodec.Error.lengthOutOfRange(16777219)");
    }
}
