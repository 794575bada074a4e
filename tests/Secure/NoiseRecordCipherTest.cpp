/*
 * Checks the cipher that seals and opens records once a handshake is done, alone and beneath
 * RecordLayer. The fixture runs a full XX handshake and gives each end its own cipher, so a record
 * sealed by one must be opened by the other, in sealing order, because each direction counts its
 * own nonce. Any failed open makes a cipher refuse all further work in both directions, while a
 * failed seal does not. Rekeying is done per direction and has to be matched by the peer before
 * the next record. Test access sets nonces and counters to values that cannot be reached by
 * sealing in reasonable time.
 */
#include "KestruneKit/Secure/NoiseRecordCipher.hpp"
#include "KestruneKit/Secure/NoiseError.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Wire/RecordLayer.hpp"
#include "TestSupport/ExpectNoiseError.hpp"
#include "TestSupport/NoiseTestingAccess.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace kestrune;

namespace {

// A rekey is due after 268,435,456 records, which is 2 to the power of 28, or after 900 seconds,
// whichever comes first.
const RekeyPolicy standardPolicy(268'435'456, 900);

// The two ends of one completed XX handshake, built while a manual clock reads `start`.
class NoiseRecordCipherTest : public ::testing::Test {
protected:
    static constexpr uint64_t start = 5'000'000'000;
    // Constructed before SetUp runs, so the ciphers take their first rekey time from this clock.
    // It counts nanoseconds.
    ManualClock clock{start};
    std::shared_ptr<NoiseRecordCipher> client, host;

    // The three messages must go in this order, and both ends must be finished before a cipher is
    // built from them. Calling this again replaces both ciphers with fresh ones under new keys.
    void SetUp() override {
        NoiseHandshakeState initiator(NoisePattern::xx, true, X25519PrivateKey::generate(), std::nullopt,
                                      NoiseHandshakeState::prologue());
        NoiseHandshakeState responder(NoisePattern::xx, false, X25519PrivateKey::generate(), std::nullopt,
                                      NoiseHandshakeState::prologue());
        responder.readMessage(initiator.writeMessage({}));
        initiator.readMessage(responder.writeMessage({}));
        responder.readMessage(initiator.writeMessage({}));
        client = std::make_shared<NoiseRecordCipher>(initiator, standardPolicy);
        host = std::make_shared<NoiseRecordCipher>(responder, standardPolicy);
    }

    // Pass a record that the cipher would have opened had it not failed, so that the refusal can
    // come only from the poisoning. Sending is checked too, because a failed open blocks both
    // directions.
    void expectPoisoned(NoiseRecordCipher& cipher, const Bytes& validRecord) {
        EXPECT_TRUE(cipher.isPoisoned());
        expectNoiseError([&] { cipher.open(validRecord); }, NoiseError::Case::decryptionFailed);
        expectNoiseError([&] { cipher.seal(bytesOf("x")); }, NoiseError::Case::decryptionFailed);
        expectNoiseError([&] { cipher.rekeySending(); }, NoiseError::Case::decryptionFailed);
        expectNoiseError([&] { cipher.rekeyReceiving(); }, NoiseError::Case::decryptionFailed);
    }
};

} // namespace

TEST_F(NoiseRecordCipherTest, EndsOpenEachOthersRecordsInOrderAndCountSealedRecords) {
    // The largest Noise message is 65535 bytes, and the 16-byte tag leaves 65519 for plaintext.
    EXPECT_EQ(client->maxPlaintextLength(), 65519);
    EXPECT_EQ(client->tagLength(), 16);
    EXPECT_EQ(host->open(client->seal(bytesOf("hello"))), bytesOf("hello"));
    EXPECT_EQ(client->open(host->seal(bytesOf("back"))), bytesOf("back"));
    const Bytes empty = client->seal({});
    EXPECT_EQ(empty.size(), 16u);
    // The empty record counts like any other: "hello" and the empty one make two. The record
    // opened from the host adds nothing, as only sealing is counted.
    EXPECT_EQ(client->nextSendingRecordIndex(), 2u);
    EXPECT_EQ(NoiseTestingAccess::recordsSinceRekey(*client), 2u);
    EXPECT_EQ(host->open(empty), Bytes{});

    // The append forms write after what the buffer already holds.
    Bytes out = bytesOf("head");
    client->sealAppending(bytesOf("tail"), out);
    ASSERT_EQ(out.size(), 4u + 4u + 16u);
    Bytes opened = bytesOf(">");
    // Skips the four bytes of "head", which are not part of the record; including them would make
    // the open fail.
    host->openAppending(ByteView(out).subspan(4), opened);
    EXPECT_EQ(opened, bytesOf(">tail"));
}

TEST_F(NoiseRecordCipherTest, FirstFailedOpenPoisonsForGood) {
    struct Case {
        const char* name;
        // What the host is given, from the client's first two records.
        std::function<Bytes(NoiseRecordCipher& host, const Bytes& first, const Bytes& second)> input;
        NoiseError::Case error;
    };
    const Case cases[] = {
        {"out of order", [](auto&, auto&, const Bytes& second) { return second; }, NoiseError::Case::decryptionFailed},
        {"15 bytes", [](auto&, const Bytes& first, auto&) { return Bytes(first.begin(), first.begin() + 15); },
         NoiseError::Case::ciphertextTooShort},
        {"altered",
         [](auto&, const Bytes& first, auto&) {
             Bytes altered = first;
             altered[3] ^= 1;
             return altered;
         },
         NoiseError::Case::decryptionFailed},
        {"receiving nonce exhausted",
         [](NoiseRecordCipher& host, const Bytes& first, auto&) {
             // The record is genuine, but the nonce it would need is reserved. Unlike the same
             // condition when sealing, this poisons the cipher.
             NoiseTestingAccess::setReceivingNonce(host, NoiseCipherState::reservedNonce);
             return first;
         },
         NoiseError::Case::nonceExhausted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case leaves the host poisoned, so the next needs new ends.
        SetUp();
        const Bytes first = client->seal(bytesOf("first"));
        const Bytes second = client->seal(bytesOf("second"));
        const Bytes input = c.input(*host, first, second);
        expectNoiseError([&] { host->open(input); }, c.error);
        // The first record is the one the host was still waiting for, even in the out-of-order
        // case.
        expectPoisoned(*host, first);
    }
}

TEST_F(NoiseRecordCipherTest, ExhaustedSendingNonceFailsTheSealWithoutPoisoning) {
    NoiseCipherState sending(SymmetricKey(Bytes(32, 3)));
    NoiseTestingAccess::setNonce(sending, NoiseCipherState::reservedNonce);
    NoiseRecordCipher cipher(sending, NoiseCipherState(SymmetricKey(Bytes(32, 4))), standardPolicy, 0);
    // Nothing has been received wrongly here, so the cipher reports the error and stays
    // unpoisoned, and the record index does not move.
    expectNoiseError([&] { cipher.seal(bytesOf("x")); }, NoiseError::Case::nonceExhausted);
    EXPECT_FALSE(cipher.isPoisoned());
    EXPECT_EQ(cipher.nextSendingRecordIndex(), 0u);
}

TEST_F(NoiseRecordCipherTest, RekeysKeepTheEndsInStepOnlyWhenBothSidesRekey) {
    host->open(client->seal(bytesOf("before")));
    clock.advance(7);
    client->rekeySending();
    EXPECT_EQ(NoiseTestingAccess::recordsSinceRekey(*client), 0u);
    EXPECT_EQ(NoiseTestingAccess::lastRekeyAt(*client), start + 7);
    // The record index and the count since the last rekey part ways here: one record was sealed
    // before the rekey, so the index stays at 1 while the other count returns to 0.
    EXPECT_EQ(client->nextSendingRecordIndex(), 1u) << "keeps counting across rekeys";
    host->rekeyReceiving();
    EXPECT_EQ(NoiseTestingAccess::lastRekeyAt(*host), start) << "a receiving rekey changes no counter";
    EXPECT_EQ(host->open(client->seal(bytesOf("after"))), bytesOf("after"));

    // This time the host is not rekeyed, so it tries the old key on a record made with the new
    // one, and that failure poisons it.
    client->rekeySending();
    const Bytes record = client->seal(bytesOf("unannounced"));
    expectNoiseError([&] { host->open(record); }, NoiseError::Case::decryptionFailed);
    EXPECT_TRUE(host->isPoisoned());
}

TEST_F(NoiseRecordCipherTest, RekeyIsDueAfterTheRecordLimitOrTheInterval) {
    const uint64_t interval = 900'000'000'000;
    struct Case {
        const char* name;
        uint64_t records;
        uint64_t now;
        bool due;
    };
    // Both limits are inclusive: 268,435,456 records or exactly 900 s make a rekey due, one record
    // or 1 ns less does not. A time earlier than the last rekey also counts as due, so a clock
    // that steps back cannot put a rekey off.
    const Case cases[] = {
        {"at construction", 0, start, false},
        {"record limit reached", 268'435'456, start, true},
        {"one record short", 268'435'455, start, false},
        {"exactly 900 s later", 0, start + interval, true},
        {"1 ns earlier", 0, start + interval - 1, false},
        {"a time before the last rekey", 0, start - 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the record count is set; the last rekey time remains `start` from construction,
        // which the times in the table are measured from.
        NoiseTestingAccess::setRecordsSinceRekey(*client, c.records);
        EXPECT_EQ(client->needsRekey(c.now), c.due);
    }
}

TEST_F(NoiseRecordCipherTest, UnfinishedHandshakeGivesNoCipher) {
    NoiseHandshakeState unfinished(NoisePattern::xx, true, X25519PrivateKey::generate(), std::nullopt, {});
    expectNoiseError([&] { NoiseRecordCipher(unfinished, standardPolicy); }, NoiseError::Case::handshakeNotComplete);
}

TEST_F(NoiseRecordCipherTest, RecordLayerCarriesLargePlaintextsThroughTheCipher) {
    Bytes plaintext(200'000);
    for (size_t i = 0; i < plaintext.size(); ++i)
        plaintext[i] = static_cast<uint8_t>(i * 31);
    RecordLayer sender(client), receiver(host);
    const Bytes records = sender.seal(plaintext);
    // Three full records carry 196,557 bytes and the fourth the remaining 3,443. Each adds 2 bytes
    // of framing and a 16-byte tag, so 200,000 bytes become 200,072.
    EXPECT_EQ(records.size(), plaintext.size() + 4 * (2 + 16)) << "four records of at most 65519 bytes";
    EXPECT_EQ(receiver.open(records), plaintext);
}

// Seal on one thread while another opens on the same cipher, as the connection's send and receive tasks do.
TEST_F(NoiseRecordCipherTest, SealAndOpenFromTwoThreadsAtOnce) {
    constexpr int count = 2000;
    // Sealed in advance, so that the main thread does nothing but open on the host while the other
    // thread seals on it.
    std::vector<Bytes> inbound;
    for (int i = 0; i < count; ++i)
        inbound.push_back(client->seal(bytesOf("to host " + std::to_string(i))));
    // Sized up front: the thread assigns to existing elements and the vector never reallocates.
    // Nobody else reads it until after the join.
    std::vector<Bytes> outbound(count);
    std::thread sender([&] {
        for (int i = 0; i < count; ++i)
            outbound[size_t(i)] = host->seal(bytesOf("to client " + std::to_string(i)));
    });
    int opened = 0;
    for (int i = 0; i < count; ++i)
        if (host->open(inbound[size_t(i)]) == bytesOf("to host " + std::to_string(i))) ++opened;
    sender.join();
    EXPECT_EQ(opened, count);
    EXPECT_EQ(host->nextSendingRecordIndex(), uint64_t(count));
    // Opening in index order succeeds only if each seal took the next nonce, undisturbed by the
    // opens running beside it.
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(client->open(outbound[size_t(i)]), bytesOf("to client " + std::to_string(i)));
}

TEST(NoiseRecordCipherTwoPart, SealsTwoSpansExactlyAsTheJoinedPlaintext) {
    const SymmetricKey key(Bytes(32, 0x11));
    auto make = [&] {
        // Each call gives a cipher with the same key and a nonce at its start, so two of them
        // produce identical records for identical input. Sharing one key between both directions
        // does no harm here, as nothing is opened.
        return std::make_shared<NoiseRecordCipher>(NoiseCipherState(key), NoiseCipherState(key), standardPolicy, 0);
    };
    Bytes payload(100'000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    const Bytes header = bytesFromHex("000186a2 0202");
    Bytes joined = header;
    appendBytes(joined, payload);
    auto apart = make(), together = make();
    for (int record = 0; record < 3; ++record) { // the nonce advances alike
        SCOPED_TRACE(record);
        Bytes split;
        // A new RecordLayer each round still continues the sequence, because the nonce lives in
        // the shared cipher. The 6-byte header and the first 65,513 payload bytes fill the first
        // record, so the payload is split across the record boundary.
        RecordLayer(apart).sealAppending(header, payload, split);
        const Bytes whole = RecordLayer(together).seal(joined);
        EXPECT_TRUE(split == whole);
        // The 100,006 joined bytes take two records, hence 36 bytes of overhead. A fresh cipher is
        // used so that this check does not advance `together`.
        EXPECT_EQ(RecordLayer(make()).seal(joined).size(), joined.size() + 2 * (2 + 16));
    }
    EXPECT_EQ(apart->nextSendingRecordIndex(), together->nextSendingRecordIndex());
}

TEST_F(NoiseRecordCipherTest, OpenViewOpensIntoItsScratchAndPoisonsOnFailure) {
    Bytes scratch;
    const Bytes first = client->seal(bytesOf("first")), second = client->seal(bytesOf("second"));
    // The result is copied into a string before the scratch buffer is passed on to the next call.
    EXPECT_EQ(stringOf(host->openView(first, scratch)), "first");
    EXPECT_EQ(stringOf(host->openView(second, scratch)), "second");
    Bytes forged = client->seal(bytesOf("third"));
    forged[0] ^= 1;
    expectNoiseError([&] { host->openView(forged, scratch); }, NoiseError::Case::decryptionFailed);
    EXPECT_TRUE(host->isPoisoned());
    expectNoiseError([&] { host->openView(client->seal(bytesOf("fourth")), scratch); },
                     NoiseError::Case::decryptionFailed);
    // Fifteen bytes would normally give ciphertextTooShort. Getting decryptionFailed shows that
    // the poisoned state is checked before the length.
    expectNoiseError([&] { host->openView(Bytes(15), scratch); }, NoiseError::Case::decryptionFailed);
}
