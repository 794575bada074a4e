// Public cacophony vectors for Noise_XX and Noise_IK over 25519, ChaChaPoly and SHA256: every handshake message,
// the handshake hash and the transport messages after it must match byte for byte.

#include "KestruneKit/Secure/NoiseHandshakeState.hpp"
#include "KestruneKit/Secure/NoiseRecordCipher.hpp"
#include "KestruneKit/Support/Json.hpp"
#include "TestSupport/NoiseTestingAccess.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace kestrune;

namespace {

// The directory comes from a macro joined to the path as adjacent string literals, so the build
// has to define it as a quoted string.
Json loadVectors() {
    const std::string path = KESTRUNE_TESTDATA_DIR "/noise/cacophony-xx-ik.json";
    std::ifstream file(path);
    // A missing file must say which, not fail later as unparsable JSON.
    if (!file) throw std::runtime_error("cannot read test data file " + path);
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(text.str());
}

// A missing field, or one that is not a string, is reported by requireString under its key and
// never reaches the hex decoder.
Bytes hexField(const Json& object, const char* key) {
    return bytesFromHex(json::requireString(object, key));
}

} // namespace

TEST(NoiseVectors, HandshakeAndTransportMatchCacophony) {
    // Held by value because the parsed document is a temporary that ends with this statement. The
    // reference to the messages further down is fine, as it points into this copy.
    const Json vectors = json::requireMember(loadVectors(), "vectors");
    ASSERT_EQ(vectors.size(), 2u);
    for (const Json& vector : vectors) {
        const std::string name = json::requireString(vector, "protocol_name");
        SCOPED_TRACE(name);
        // Stays empty when no known pattern has the vector's protocol name, and the assertion
        // below then stops the test before the value is used.
        std::optional<NoisePattern> pattern;
        for (NoisePattern candidate : NoisePattern::allCases())
            if (candidate.protocolName() == name) pattern = candidate;
        ASSERT_TRUE(pattern.has_value());

        const X25519PrivateKey initiatorStatic(hexField(vector, "init_static"));
        const X25519PrivateKey responderStatic(hexField(vector, "resp_static"));
        // Stays empty for a vector without the field. An IK initiator needs it, since it cannot be
        // constructed without the host's key.
        std::optional<Bytes> remoteStatic;
        if (vector.contains("init_remote_static")) remoteStatic = hexField(vector, "init_remote_static");
        NoiseHandshakeState initiator(*pattern, true, initiatorStatic, remoteStatic, hexField(vector, "init_prologue"));
        NoiseHandshakeState responder(*pattern, false, responderStatic, std::nullopt,
                                      hexField(vector, "resp_prologue"));
        // The ephemeral keys are normally random, so they must be fixed before the first write for
        // the bytes to match the vector.
        NoiseTestingAccess::setFixedEphemerals(initiator, {hexField(vector, "init_ephemeral")});
        NoiseTestingAccess::setFixedEphemerals(responder, {hexField(vector, "resp_ephemeral")});

        const Json& messages = json::requireMember(vector, "messages");
        const size_t handshakeMessages = *pattern == NoisePattern::xx ? 3 : 2;
        // Strictly greater, so every vector must bring at least one transport message and the last
        // loop cannot pass by doing nothing.
        ASSERT_GT(messages.size(), handshakeMessages);
        // Runs on through both loops, so that even messages are the initiator's and odd ones the
        // responder's throughout. After three XX messages index 3 falls to the responder; after
        // two IK messages index 2 falls to the initiator.
        size_t index = 0;
        for (; index < handshakeMessages; ++index) {
            SCOPED_TRACE("handshake message " + std::to_string(index + 1));
            const Bytes payload = hexField(messages[index], "payload");
            NoiseHandshakeState& writer = index % 2 == 0 ? initiator : responder;
            NoiseHandshakeState& reader = index % 2 == 0 ? responder : initiator;
            const Bytes message = writer.writeMessage(payload);
            EXPECT_EQ(hexString(message), json::requireString(messages[index], "ciphertext"));
            EXPECT_EQ(reader.readMessage(message), payload);
        }
        ASSERT_TRUE(initiator.isComplete() && responder.isComplete());
        EXPECT_EQ(hexString(*initiator.handshakeHash()), json::requireString(vector, "handshake_hash"));
        EXPECT_EQ(responder.handshakeHash(), initiator.handshakeHash());
        EXPECT_EQ(responder.remoteStaticPublicKey(), initiatorStatic.publicKey());
        EXPECT_EQ(initiator.remoteStaticPublicKey(), responderStatic.publicKey());

        // The sides keep alternating after the handshake. The record cipher built from the same handshake must
        // produce the same records as the bare transport states.
        NoiseTransportStates initiatorStates = initiator.transportStates();
        NoiseTransportStates responderStates = responder.transportStates();
        const RekeyPolicy policy(268'435'456, 900);
        // Built from the same finished handshakes as the bare states above, yet with nonces of
        // their own. Each message is encrypted once by either route, and both must give the same
        // bytes, so neither may advance the other's nonce.
        NoiseRecordCipher initiatorRecords(initiator, policy), responderRecords(responder, policy);
        for (; index < messages.size(); ++index) {
            SCOPED_TRACE("transport message " + std::to_string(index + 1));
            const Bytes payload = hexField(messages[index], "payload");
            const std::string expected = json::requireString(messages[index], "ciphertext");
            const bool fromInitiator = index % 2 == 0;
            NoiseTransportStates& writer = fromInitiator ? initiatorStates : responderStates;
            NoiseTransportStates& reader = fromInitiator ? responderStates : initiatorStates;
            // The associated data is empty, which is what seal must use as well for the two
            // results to agree.
            const Bytes ciphertext = writer.sending.encrypt({}, payload);
            EXPECT_EQ(hexString(ciphertext), expected);
            // Each ciphertext has to be opened before the next from the same side, or the
            // receiving nonce would fall out of step.
            EXPECT_EQ(reader.receiving.decrypt({}, ciphertext), payload);
            const Bytes record = (fromInitiator ? initiatorRecords : responderRecords).seal(payload);
            EXPECT_EQ(hexString(record), expected);
            EXPECT_EQ((fromInitiator ? responderRecords : initiatorRecords).open(record), payload);
        }
    }
}
