/*
 * Checks the bytes exchanged around the handshake: frames with a two-byte big-endian length, the
 * pairing result, refusals that arrive in place of a handshake reply, the six-digit code and the
 * JSON payload with a name. The reader tests feed prepared chunks through a scripted stream, so
 * that chunk borders and frame borders can differ. The other tests call encoders and parsers
 * directly.
 */
#include "KestruneKit/Secure/HandshakeMessages.hpp"
#include "KestruneKit/Secure/HandshakeReader.hpp"
#include "KestruneKit/Secure/SecureSession.hpp"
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
    // An empty chunk in the list is returned as it is, so a test can tell it from the nullopt that
    // marks the end.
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

Bytes join(Bytes a, ByteView b) {
    appendBytes(a, b);
    return a;
}

// Runs f and returns the SecureSessionError it throws, so that a test can compare it whole. If
// nothing is thrown, the test is marked as failed and a default error returned; an exception of
// another type passes through to the caller.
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
    // 0x1000 is 4096, the longest content accepted; the next test sends 0x1001, one more.
    auto reader = readerOf({bytesFromHex("1000"), content});
    EXPECT_EQ(reader.readFrame(), content);
    EXPECT_TRUE(reader.buffer().empty());
}

TEST(HandshakeReader, RefusesLongerFramesAndKeepsTheLength) {
    // No content follows, so the refusal has to come from the length alone; waiting for content
    // would end in streamClosed instead.
    auto reader = readerOf({bytesFromHex("1001")});
    EXPECT_EQ(errorOf([&] { reader.readFrame(); }), SecureSessionError::handshakeMessageTooLong(4097));
    EXPECT_EQ(reader.buffer(), bytesFromHex("1001"));
}

TEST(HandshakeReader, EndOfStreamOrAnEmptyChunkIsStreamClosed) {
    auto cutShort = readerOf({bytesFromHex("00")});
    EXPECT_EQ(errorOf([&] { cutShort.readFrame(); }), SecureSessionError::streamClosed());
    // The empty chunk ends the read even though another byte is waiting behind it.
    auto empty = readerOf({Bytes{}, bytesFromHex("01")});
    EXPECT_EQ(errorOf([&] { empty.readByte(); }), SecureSessionError::streamClosed());
}

TEST(HandshakeReader, ReassemblesSplitFramesAndKeepsTrailingBytesInOrder) {
    // readByte takes 01 and must keep the 00 from the same chunk: it is the first half of the
    // length 0003, whose second half comes with the next chunk.
    auto split = readerOf({bytesFromHex("01 00"), bytesFromHex("03 aa"), bytesFromHex("bb"), bytesFromHex("cc")});
    EXPECT_EQ(split.readByte(), 1);
    EXPECT_EQ(split.readFrame(), bytesFromHex("aabbcc"));

    auto together = readerOf({bytesFromHex("0001 11 0002 2222 beef")});
    EXPECT_EQ(together.readFrame(), bytesFromHex("11"));
    EXPECT_EQ(together.readFrame(), bytesFromHex("2222"));
    // The stream will not deliver these bytes again, so whoever reads on after the last frame has
    // to take them from the buffer.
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
    // Text of these other lengths comes back unchanged and without an error.
    EXPECT_EQ(ShortAuthenticationString::formatted("12345"), "12345");
    EXPECT_EQ(ShortAuthenticationString::formatted(""), "");
}

TEST(SecureSession, FramesAndPairingResults) {
    EXPECT_EQ(SecureSession::frame(bytesFromHex("0102030405")), bytesFromHex("0005 0102030405"));
    EXPECT_EQ(SecureSession::frame({}), bytesFromHex("0000"));
    EXPECT_EQ(SecureSession::pairingResult(true, ""), bytesFromHex("010000"));
    // A refusal is a framed pairing result. The outer length counts the flag, the two-byte text
    // length and the text: 1 + 2 + 12 = 15, or 0x0F.
    EXPECT_EQ(SecureSession::refusal(RejectionReason::rateLimited),
              join(bytesFromHex("000F 00 000C"), bytesOf("rate-limited")));
    EXPECT_EQ(SecureSession::refusal(RejectionReason::pairingClosed),
              join(bytesFromHex("0011 00 000E"), bytesOf("pairing-closed")));
}

TEST(SecureSession, ParsesPairingResults) {
    using Result = std::pair<bool, std::string>;
    EXPECT_EQ(SecureSession::parsePairingResult(bytesFromHex("010000")), (Result{true, ""}));
    // The text length is 1, so only 61 is read and the trailing 7A is ignored.
    EXPECT_EQ(SecureSession::parsePairingResult(bytesFromHex("000001617A")), (Result{false, "a"}));
    // A flag of 02 is no error; it reads as not accepted.
    EXPECT_EQ(SecureSession::parsePairingResult(bytesFromHex("020000")), (Result{false, ""}));
    // FF is not valid UTF-8 and turns into the replacement character, so bad text does not cost
    // the reader the result itself.
    EXPECT_EQ(SecureSession::parsePairingResult(bytesFromHex("000003 61FF62")), (Result{false, "a\xEF\xBF\xBD"
                                                                                               "b"}));
    // The first is shorter than the three-byte header; the second announces 5 bytes of text and
    // brings 3.
    for (const char* hex : {"0000", "000005616263"}) {
        SCOPED_TRACE(hex);
        EXPECT_EQ(errorOf([&] { SecureSession::parsePairingResult(bytesFromHex(hex)); }),
                  SecureSessionError::malformedPairingResult());
    }
}

TEST(SecureSession, RefusalsBeforeTheHandshake) {
    auto body = [](bool accepted, const char* text) { return SecureSession::pairingResult(accepted, text); };
    EXPECT_EQ(SecureSession::parseRefusal(body(false, "rate-limited")), RejectionReason::rateLimited);
    EXPECT_EQ(SecureSession::parseRefusal(body(false, "pairing-closed")), RejectionReason::pairingClosed);
    EXPECT_EQ(SecureSession::parseRefusal(Bytes(48, 0)), std::nullopt); // a handshake reply
    // Content too short to be a handshake reply must name one of the reasons allowed at this
    // point, or it is an error. A reason that is known but belongs to a later step fails just like
    // an unknown one.
    const std::pair<const char*, Bytes> malformed[] = {
        {"valid but not refusable", body(false, "busy")},
        {"declined is not refusable", body(false, "pairing-declined")},
        {"accepted", body(true, "")},
        {"40 bytes", Bytes(40, 0)},
        {"unknown reason", body(false, "nope")},
        {"too short", bytesFromHex("00")},
    };
    for (const auto& [name, content] : malformed) {
        SCOPED_TRACE(name);
        EXPECT_EQ(errorOf([&] { SecureSession::parseRefusal(content); }), SecureSessionError::malformedRefusal());
    }
}

TEST(SecureSession, MinimumResponseIsTheSmallestResponderReply) {
    auto host = X25519PrivateKey::generate();
    NoiseHandshakeState initiator(NoisePattern::ik, true, X25519PrivateKey::generate(), host.publicKey(),
                                  NoiseHandshakeState::prologue());
    NoiseHandshakeState responder(NoisePattern::ik, false, host, std::nullopt, NoiseHandshakeState::prologue());
    // The responder must read the first message before it can write, since its reply is keyed with
    // the initiator's keys from that message.
    responder.readMessage(initiator.writeMessage({}));
    // An IK reply with an empty payload is a 32-byte ephemeral key and a 16-byte tag, 48 bytes.
    // The refusal for pairing-closed has only 3 + 14 = 17 bytes of content, so length can tell the
    // two apart.
    EXPECT_EQ(static_cast<int64_t>(responder.writeMessage({}).size()), SecureSession::minimumResponseLength());
}

TEST(HandshakePayload, NameInCompactJson) {
    EXPECT_EQ(stringOf(HandshakePayload{"Anna's iPad"}.encoded()), "{\"name\":\"Anna's iPad\"}");
    // A name that is not valid UTF-8 has no JSON form; the result is empty bytes and not an
    // exception.
    EXPECT_TRUE(HandshakePayload{"bad \xFF"}.encoded().empty());
    EXPECT_EQ(HandshakePayload::decode(bytesOf("{\"x\":1,\"name\":\"n\"}")), HandshakePayload{"n"});
    // Valid JSON of the wrong shape is treated like text that is not JSON at all.
    for (const char* text : {"not json", "{\"name\":5}", "[\"name\"]", "{}"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(HandshakePayload::decode(bytesOf(text)), std::nullopt);
    }
}
