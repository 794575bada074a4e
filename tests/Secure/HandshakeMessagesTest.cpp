#include "KestruneKit/Secure/HandshakeReader.hpp"
#include "KestruneKit/Secure/SecureSessionError.hpp"
#include "KestruneKit/Secure/ShortAuthenticationString.hpp"

#include <gtest/gtest.h>

#include <deque>

using namespace kestrune;

namespace {

// Hands out the given chunks in order, then the end of the stream.
class ScriptedStream final : public TransportStream {
public:
    explicit ScriptedStream(std::deque<Bytes> chunks) : chunks_(std::move(chunks)) {}
    TransportCapabilities capabilities() const override { return {}; }
    void send(ByteView) override {}
    int64_t queuedByteCount() const override { return 0; }
    std::optional<Bytes> receive() override {
        if (chunks_.empty()) return std::nullopt;
        Bytes chunk = std::move(chunks_.front());
        chunks_.pop_front();
        return chunk;
    }
    void close() override {}
    std::string remoteDescription() const override { return "scripted"; }

private:
    std::deque<Bytes> chunks_;
};

HandshakeReader readerOf(std::deque<Bytes> chunks) {
    return HandshakeReader(std::make_shared<ScriptedStream>(std::move(chunks)));
}

template <typename F> SecureSessionError errorOf(F&& f) {
    try {
        f();
    } catch (const SecureSessionError& error) {
        return error;
    }
    ADD_FAILURE() << "no SecureSessionError";
    return {};
}

} // namespace

TEST(HandshakeReader, AcceptsFramesUpTo4096Bytes) {
    Bytes content(4096, 0xAB);
    auto reader = readerOf({bytesFromHex("1000"), content});
    EXPECT_EQ(reader.readFrame(), content);
    EXPECT_TRUE(reader.buffer().empty());
}

TEST(HandshakeReader, RefusesLongerFramesAndKeepsTheLength) {
    auto reader = readerOf({bytesFromHex("1001")});
    EXPECT_EQ(errorOf([&] { reader.readFrame(); }), SecureSessionError::handshakeMessageTooLong(4097));
    EXPECT_EQ(reader.buffer(), bytesFromHex("1001"));
}

TEST(HandshakeReader, EndOfStreamOrAnEmptyChunkIsStreamClosed) {
    auto cutShort = readerOf({bytesFromHex("00")});
    EXPECT_EQ(errorOf([&] { cutShort.readFrame(); }), SecureSessionError::streamClosed());
    auto empty = readerOf({Bytes{}, bytesFromHex("01")});
    EXPECT_EQ(errorOf([&] { empty.readByte(); }), SecureSessionError::streamClosed());
}

TEST(HandshakeReader, ReassemblesSplitFramesAndKeepsTrailingBytesInOrder) {
    auto split = readerOf({bytesFromHex("01 00"), bytesFromHex("03 aa"), bytesFromHex("bb"), bytesFromHex("cc")});
    EXPECT_EQ(split.readByte(), 1);
    EXPECT_EQ(split.readFrame(), bytesFromHex("aabbcc"));

    auto together = readerOf({bytesFromHex("0001 11 0002 2222 beef")});
    EXPECT_EQ(together.readFrame(), bytesFromHex("11"));
    EXPECT_EQ(together.readFrame(), bytesFromHex("2222"));
    EXPECT_EQ(together.buffer(), bytesFromHex("beef"));
}

TEST(ShortAuthenticationString, SixDigitsFromTheHandshakeHash) {
    EXPECT_EQ(ShortAuthenticationString::digits(Bytes(32, 3)), "029010"); // leading zero kept
    Bytes counting(32);
    for (size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(ShortAuthenticationString::digits(counting), "612894");
    EXPECT_EQ(ShortAuthenticationString::label(), bytesOf("Quorvalen/1 sas"));
}

TEST(ShortAuthenticationString, GroupsOnlySixCharacters) {
    EXPECT_EQ(ShortAuthenticationString::formatted("123456"), "123 456");
    EXPECT_EQ(ShortAuthenticationString::formatted("012345"), "012 345");
    EXPECT_EQ(ShortAuthenticationString::formatted("12345"), "12345");
    EXPECT_EQ(ShortAuthenticationString::formatted(""), "");
}
