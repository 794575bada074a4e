/*
 * Drives both ends of a Noise handshake in memory and checks turn order, the error each bad step
 * gives and whether the two ends agree. makePair builds an initiator and a responder over the same
 * prologue, and whatever one end writes is handed straight to the other end's read; complete
 * repeats this until both report the end. Transport states can be taken only from then on. The
 * failure tests damage or shorten the bytes between a write and the matching read, which ties an
 * error to one step. Fixed ephemeral keys have to be set before the first write to make whole runs
 * comparable byte for byte.
 */
#include "KestruneKit/Secure/NoiseHandshakeState.hpp"
#include "KestruneKit/Secure/NoiseError.hpp"
#include "TestSupport/ExpectNoiseError.hpp"
#include "TestSupport/NoiseTestingAccess.hpp"

#include <gtest/gtest.h>

using namespace kestrune;

namespace {

const X25519PrivateKey clientKey(Bytes(32, 0xc1));
const X25519PrivateKey hostKey(Bytes(32, 0x40));

struct Pair {
    NoiseHandshakeState initiator;
    NoiseHandshakeState responder;
};

// The pinned host key changes only what the IK initiator expects; the responder holds hostKey
// whatever is passed. A caller can thus create a mismatch by pinning another key. XX gets no
// remote key, because each side learns the other's during the handshake.
Pair makePair(NoisePattern pattern, const X25519PrivateKey& pinnedHost = hostKey) {
    std::optional<Bytes> remote;
    if (pattern == NoisePattern::ik) remote = pinnedHost.publicKey();
    return {NoiseHandshakeState(pattern, true, clientKey, remote, NoiseHandshakeState::prologue()),
            NoiseHandshakeState(pattern, false, hostKey, std::nullopt, NoiseHandshakeState::prologue())};
}

// Runs the handshake to the end, returning every message.
std::vector<Bytes> complete(Pair& pair) {
    std::vector<Bytes> messages;
    // The writer is chosen afresh on each pass from the initiator's turn, so this also finishes a
    // pair that has already exchanged some messages. The returned list then holds only the
    // remaining ones.
    while (!pair.initiator.isComplete() || !pair.responder.isComplete()) {
        const bool initiatorWrites = pair.initiator.isMyTurnToWrite();
        NoiseHandshakeState& writer = initiatorWrites ? pair.initiator : pair.responder;
        NoiseHandshakeState& reader = initiatorWrites ? pair.responder : pair.initiator;
        messages.push_back(writer.writeMessage(bytesOf("payload")));
        EXPECT_EQ(reader.readMessage(messages.back()), bytesOf("payload"));
    }
    return messages;
}

} // namespace

TEST(NoiseHandshakeState, BothPatternsCompleteWithMatchingKeysAndPeers) {
    for (NoisePattern pattern : NoisePattern::allCases()) {
        SCOPED_TRACE(pattern.protocolName());
        Pair pair = makePair(pattern);
        EXPECT_TRUE(pair.initiator.isMyTurnToWrite());
        EXPECT_FALSE(pair.responder.isMyTurnToWrite());
        EXPECT_EQ(complete(pair).size(), pattern == NoisePattern::xx ? 3u : 2u);
        EXPECT_FALSE(pair.initiator.isMyTurnToWrite() || pair.responder.isMyTurnToWrite());
        ASSERT_TRUE(pair.initiator.handshakeHash().has_value());
        EXPECT_EQ(pair.initiator.handshakeHash(), pair.responder.handshakeHash());
        EXPECT_EQ(pair.initiator.remoteStaticPublicKey(), hostKey.publicKey());
        EXPECT_EQ(pair.responder.remoteStaticPublicKey(), clientKey.publicKey());
        const NoiseTransportStates client = pair.initiator.transportStates();
        const NoiseTransportStates host = pair.responder.transportStates();
        // Keys match crosswise: what one end sends with, the other receives with. The last
        // comparison makes sure the two directions do not share a key, since both count nonces
        // separately and would otherwise reuse them.
        EXPECT_TRUE(*client.sending.key() == *host.receiving.key());
        EXPECT_TRUE(*client.receiving.key() == *host.sending.key());
        EXPECT_FALSE(*client.sending.key() == *client.receiving.key());
    }
    EXPECT_EQ(NoisePattern::fromRawValue(1), NoisePattern::xx);
    EXPECT_EQ(NoisePattern::fromRawValue(2), NoisePattern::ik);
    EXPECT_FALSE(NoisePattern::fromRawValue(3).has_value());
    EXPECT_EQ(stringOf(NoiseHandshakeState::prologue()), "Quorvalen/1");
}

TEST(NoiseHandshakeState, IkFailsAgainstTheWrongHostKeyOrWithoutOne) {
    Pair pair = makePair(NoisePattern::ik, X25519PrivateKey(Bytes(32, 0x41)));
    // Writing succeeds even with the wrong pinned key, as the initiator has no means of noticing.
    // The mismatch shows only when the responder derives a different secret and fails to decrypt.
    const Bytes message = pair.initiator.writeMessage({});
    expectNoiseError([&] { pair.responder.readMessage(message); }, NoiseError::Case::decryptionFailed);
    expectNoiseError([] { NoiseHandshakeState(NoisePattern::ik, true, clientKey, std::nullopt, {}); },
                     NoiseError::Case::missingRemoteStatic);
}

TEST(NoiseHandshakeState, MessagesOutOfTurnOrAfterTheEndAreRefused) {
    Pair pair = makePair(NoisePattern::xx);
    // 32 bytes would be long enough for a first XX message, so the refusal comes from the turn and
    // not from the length.
    expectNoiseError([&] { pair.initiator.readMessage(Bytes(32, 9)); }, NoiseError::Case::handshakeNotComplete);
    expectNoiseError([&] { pair.responder.writeMessage({}); }, NoiseError::Case::handshakeNotComplete);
    expectNoiseError([&] { pair.initiator.transportStates(); }, NoiseError::Case::handshakeNotComplete);
    pair.responder.readMessage(pair.initiator.writeMessage({}));
    expectNoiseError([&] { pair.initiator.writeMessage({}); }, NoiseError::Case::handshakeNotComplete);
    // The index counts the one message written; the refused second write did not advance it.
    EXPECT_EQ(pair.initiator.messageIndex(), 1);
    // Resumes at message 2 with the responder writing, which also shows that the refused calls
    // above left both states usable.
    complete(pair);
    expectNoiseError([&] { pair.initiator.writeMessage({}); }, NoiseError::Case::handshakeAlreadyComplete);
    expectNoiseError([&] { pair.responder.readMessage({}); }, NoiseError::Case::handshakeAlreadyComplete);
    EXPECT_NO_THROW(pair.responder.transportStates()) << "may be asked again";
}

TEST(NoiseHandshakeState, ShortMessagesAreRefusedByTheFieldTheyCut) {
    struct Case {
        const char* name;
        size_t messageNumber; // 1 or 2 of XX
        size_t length;
        std::optional<NoiseError::Case> error;
    };
    // Message 1 is a 32-byte ephemeral key followed by a clear payload. Message 2 is 32 bytes of
    // ephemeral key, 48 of encrypted static key (32 plus a 16-byte tag) and a 16-byte tag for the
    // empty payload, 96 in all. At 80 to 95 bytes both keys are whole and the payload is too short
    // for its tag; at 79 the static key itself is cut, which gives the other error.
    const Case cases[] = {
        {"message 1 of 32 bytes", 1, 32, std::nullopt},
        {"message 1 of 31 bytes", 1, 31, NoiseError::Case::handshakeMessageTruncated},
        {"message 1 of 40 bytes", 1, 40, std::nullopt},
        {"message 2 whole", 2, 96, std::nullopt},
        {"message 2 of 95 bytes", 2, 95, NoiseError::Case::ciphertextTooShort},
        {"message 2 of 80 bytes", 2, 80, NoiseError::Case::ciphertextTooShort},
        {"message 2 of 79 bytes", 2, 79, NoiseError::Case::handshakeMessageTruncated},
        {"message 2 of 31 bytes", 2, 31, NoiseError::Case::handshakeMessageTruncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair = makePair(NoisePattern::xx);
        Bytes message1 = pair.initiator.writeMessage({});
        if (c.messageNumber == 1) {
            // Growing to 40 first and cutting afterwards serves all three lengths: 31 cuts the
            // key, 32 leaves no payload and 40 leaves eight bytes of 0xee.
            message1.resize(40, 0xee); // bytes 32..39 read as a clear payload
            message1.resize(c.length);
            if (c.error) {
                expectNoiseError([&] { pair.responder.readMessage(message1); }, *c.error);
            } else {
                EXPECT_EQ(pair.responder.readMessage(message1), Bytes(c.length - 32, 0xee));
            }
            continue;
        }
        pair.responder.readMessage(message1);
        Bytes message2 = pair.responder.writeMessage({});
        ASSERT_EQ(message2.size(), 96u);
        message2.resize(c.length);
        if (c.error) {
            expectNoiseError([&] { pair.initiator.readMessage(message2); }, *c.error);
            // The index stays at 1, the initiator's own message, because a failed read does not
            // count as a message.
            EXPECT_EQ(pair.initiator.messageIndex(), 1);
        } else {
            EXPECT_EQ(pair.initiator.readMessage(message2), Bytes{});
        }
    }
}

TEST(NoiseHandshakeState, UnusableEphemeralKeysGiveInvalidPublicKey) {
    // IK: the responder's first DH (es) is in its read of message 1.
    Pair ik = makePair(NoisePattern::ik);
    Bytes message = ik.initiator.writeMessage({});
    // The first 32 bytes are the ephemeral public key. The expected error is that of the key
    // agreement, which runs before anything is decrypted; otherwise the altered message would give
    // decryptionFailed.
    std::fill(message.begin(), message.begin() + 32, 0);
    expectNoiseError([&] { ik.responder.readMessage(message); }, NoiseError::Case::invalidPublicKey);

    // XX: message 1 carries no DH; the zero key fails at the responder's ee.
    Pair xx = makePair(NoisePattern::xx);
    xx.responder.readMessage(Bytes(32, 0));
    expectNoiseError([&] { xx.responder.writeMessage({}); }, NoiseError::Case::invalidPublicKey);
}

TEST(NoiseHandshakeState, FixedEphemeralsMakeHandshakesReproducible) {
    const std::vector<Bytes> initiatorEphemeral{Bytes(32, 0x01)}, responderEphemeral{Bytes(32, 0x02)};
    auto run = [&](bool fixed) {
        Pair pair = makePair(NoisePattern::xx);
        if (fixed) {
            NoiseTestingAccess::setFixedEphemerals(pair.initiator, initiatorEphemeral);
            NoiseTestingAccess::setFixedEphemerals(pair.responder, responderEphemeral);
        }
        auto messages = complete(pair);
        // Zero means that the fixed key was used up by the run, or that none was set.
        EXPECT_EQ(NoiseTestingAccess::fixedEphemeralCount(pair.initiator), 0u);
        // Adding the handshake hash makes the comparisons below cover the final transcript as well
        // as the messages.
        messages.push_back(*pair.initiator.handshakeHash());
        return messages;
    };
    const auto first = run(true);
    EXPECT_EQ(Bytes(first[0].begin(), first[0].begin() + 32), X25519PrivateKey(initiatorEphemeral[0]).publicKey());
    EXPECT_EQ(run(true), first);
    EXPECT_NE(run(false), first);

    Pair pair = makePair(NoisePattern::xx);
    // The setter takes a key of the wrong length without complaint; the failure appears when the
    // write tries to use it, as a Crypto::Error and not a NoiseError.
    NoiseTestingAccess::setFixedEphemerals(pair.initiator, {Bytes(31, 1)});
    EXPECT_THROW(pair.initiator.writeMessage({}), Crypto::Error);
}
