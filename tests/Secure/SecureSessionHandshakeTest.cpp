/*
 * Runs the pairing handshake between host and client over in-memory streams and checks both
 * outcomes: the sessions or errors, and what is left in the stores and the gate. The host runs on
 * a second thread, while the client runs on the test's thread or on one of its own, because each
 * waits for the other's messages. Where one real side would never send the bytes needed, the test
 * plays that side itself, with raw bytes or a Noise state of its own. The gate ties the steps
 * together: it holds the pairing window, the failures of each source and the attempts in progress,
 * and it outlives a single connection. Time-outs are set off through a manual timer, so nothing
 * waits for real deadlines.
 */
#include "Fakes/Kit/FakeTransportStream.hpp"
#include "KestruneKit/Secure/FilePairingStore.hpp"
#include "KestruneKit/Secure/HandshakeReader.hpp"
#include "KestruneKit/Secure/InMemoryPairingStore.hpp"
#include "KestruneKit/Secure/NoiseError.hpp"
#include "KestruneKit/Secure/SecureSessionClient.hpp"
#include "KestruneKit/Secure/SecureSessionError.hpp"
#include "KestruneKit/Secure/SecureSessionHost.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "TestSupport/ManualHandshakeTimer.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <dirent.h>
#include <filesystem>
#include <future>
#include <thread>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

// Nanoseconds in a second, the unit in which the manual clock is set and advanced.
constexpr uint64_t s = 1'000'000'000;
// The address that startHost() reports by default and the one failureRecorded() asks about; the
// two must stay the same.
const std::string source = "10.0.0.2";

// Takes the first part by value, so the caller's bytes stay as they were.
Bytes join(Bytes a, ByteView b) {
    appendBytes(a, b);
    return a;
}

// Runs `f` and returns what it threw, as the type asked for.
template <typename E, typename F> std::optional<E> thrown(F&& f) {
    try {
        f();
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "threw " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "threw nothing";
    return std::nullopt;
}

// An in-memory store that runs `duringSave` inside each save.
class SavingStore final : public PairingStore {
public:
    std::optional<PairingRecord> record(ByteView publicKey) override { return inner.record(publicKey); }
    std::vector<PairingRecord> allRecords() override { return inner.allRecords(); }
    // The hook runs before the inner save, at a moment when the handshake has decided to store the
    // record but the record is not there yet.
    void save(const PairingRecord& record) override {
        if (duringSave) duringSave();
        inner.save(record);
    }
    void remove(ByteView publicKey) override { inner.remove(publicKey); }
    void touch(ByteView publicKey, WallDate at) override { inner.touch(publicKey, at); }

    // May stay empty. It has to be set before the host starts, since the host's thread calls it.
    std::function<void()> duringSave;

private:
    InMemoryPairingStore inner;
};

// Everything one handshake between the real host and the real client needs, over an in-memory stream pair.
class Handshake : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        gate->openWindow(clock.now());
    }

    // Gives a table case new streams, empty stores and a gate without failures. Identities and
    // clock stay, and the new gate's window is closed, so a caller that needs it open must open it
    // again.
    void reset() {
        std::tie(hostEnd, clientEnd) = FakeTransportStream::makePair("client", "host");
        hostStore = std::make_shared<InMemoryPairingStore>();
        clientStore = std::make_shared<InMemoryPairingStore>();
        // One failure already limits the source, so allows() tells whether a failure was recorded.
        gate = std::make_shared<PairingGate>(PairingGate::Configuration{180, 1, 1, 60});
        requests.clear();
        prompts.clear();
    }

    // Replaces only the connection. Stores and gate carry over, which is how a test sees the
    // effect of an earlier handshake on the next.
    void newStreams() { std::tie(hostEnd, clientEnd) = FakeTransportStream::makePair("client", "host"); }

    // Asks at the manual clock's present time and for the default source only. A test that sets up
    // a gate with a higher limit cannot use it, because one failure would no longer show.
    bool failureRecorded() { return !gate->allows(source, clock.now()); }

    // `before` runs after the request is logged and before the decision is given, so it can let
    // time pass while the user is being asked.
    SecureSessionHost::ConfirmPairing answer(PairingDecision decision, std::function<void()> before = {}) {
        return [this, decision, before](const PairingRequest& request) {
            requests.push_back(request);
            if (before) before();
            Completion<PairingDecision> completion;
            completion.resume(decision);
            return completion;
        };
    }

    // Arguments are copied into the task, but hostStore and gate are read through `this` when the
    // thread runs. Set them up before this call, and collect the future before replacing them.
    std::future<SecureSession> startHost(SecureSessionHost::ConfirmPairing confirm,
                                         std::shared_ptr<HandshakeTimer> timer = {},
                                         std::shared_ptr<FakeTransportStream> stream = nullptr,
                                         const std::string& from = source) {
        if (!stream) stream = hostEnd;
        return std::async(std::launch::async, [this, confirm, timer, stream, from] {
            return SecureSessionHost::handshake(stream, hostIdentity, "Studio Mac", from, hostStore, gate, confirm,
                                                200s, timer);
        });
    }

    // Blocks the calling thread until the client half ends, so a host must already be running, or
    // the call must go into a task of its own. Without a pinned key the client opens with XX, and
    // with one it opens with IK.
    SecureSession runClient(std::optional<Bytes> pinned, const std::string& hostName = "Studio",
                            std::shared_ptr<PairingStore> store = nullptr) {
        if (!store) store = clientStore;
        return SecureSessionClient::handshake(
            clientEnd, clientIdentity, "Anna's iPad", pinned, hostName, store,
            [this](const std::string& code, const Bytes&) { prompts.push_back(code); }, 200s);
    }

    // The bytes the host sent so far, without waiting.
    Bytes sentToClient() { return clientEnd->pendingByteCount() ? *clientEnd->receive() : Bytes{}; }

    // Not handed to the host, yet advancing it makes the window expire for the host in
    // RefusedFirstPairings, so the host's view of time follows it too.
    ManualClock clock{1000 * s};
    DeviceIdentity hostIdentity{X25519PrivateKey::generate()};
    DeviceIdentity clientIdentity{X25519PrivateKey::generate()};
    std::shared_ptr<FakeTransportStream> hostEnd, clientEnd;
    // Typed as the interface so that a test can put a SavingStore or a file store in its place.
    std::shared_ptr<PairingStore> hostStore;
    std::shared_ptr<InMemoryPairingStore> clientStore;
    std::shared_ptr<PairingGate> gate;
    std::vector<PairingRequest> requests;
    std::vector<std::string> prompts;
};

} // namespace

TEST_F(Handshake, FirstPairingAcceptedStoresBothSidesAndSpendsTheWindow) {
    // Taken before and after the handshake to bracket the stored pairing date without knowing it
    // exactly.
    WallDate before = WallDate::now();
    auto host = startHost(answer(PairingDecision::accepted));
    SecureSession client = runClient(std::nullopt);
    SecureSession server = host.get();
    WallDate after = WallDate::now();

    EXPECT_EQ(server.pattern, NoisePattern::xx);
    EXPECT_TRUE(server.didPair && client.didPair);
    EXPECT_EQ(server.peer,
              (SessionPeer{clientIdentity.publicKey(), clientIdentity.fingerprint(), "Anna's iPad", true}));
    EXPECT_EQ(client.peer, (SessionPeer{hostIdentity.publicKey(), hostIdentity.fingerprint(), "Studio", true}));
    EXPECT_EQ(server.handshakeHash, client.handshakeHash);
    ASSERT_EQ(requests.size(), 1u);
    // The user at the host sees the same code that both sessions carry, with the client's name,
    // fingerprint and key.
    EXPECT_EQ(requests[0], (PairingRequest{server.shortAuthenticationString, "Anna's iPad",
                                           clientIdentity.fingerprint(), clientIdentity.publicKey()}));
    EXPECT_EQ(prompts, std::vector<std::string>{server.shortAuthenticationString});
    EXPECT_EQ(client.shortAuthenticationString, server.shortAuthenticationString);

    auto stored = hostStore->record(clientIdentity.publicKey());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "Anna's iPad");
    // Both dates come from one moment; two separate clock readings could differ.
    EXPECT_EQ(stored->firstPaired, stored->lastSeen);
    EXPECT_TRUE(before <= stored->firstPaired && stored->firstPaired <= after);
    EXPECT_EQ(clientStore->record(hostIdentity.publicKey())->name, "Studio");
    EXPECT_FALSE(failureRecorded());

    // The sealed result was record 0 of the host's direction; the ciphers carry on from there.
    EXPECT_EQ(client.cipher->open(server.cipher->seal(bytesOf("next"))), bytesOf("next"));
    EXPECT_EQ(server.cipher->open(client.cipher->seal(bytesOf("back"))), bytesOf("back"));

    // The gate is kept, and its one pairing per window has been spent, so the same client is now
    // turned away.
    newStreams();
    auto second = startHost(answer(PairingDecision::accepted));
    EXPECT_EQ(thrown<SecureSessionError>([&] { runClient(std::nullopt); }),
              SecureSessionError::refusedBeforeHandshake(RejectionReason::pairingClosed));
    EXPECT_EQ(thrown<PairingGate::Rejection>([&] { second.get(); }),
              PairingGate::Rejection(PairingGate::Rejection::Case::pairingClosed));
    // Being refused because the window is closed is not held against the source.
    EXPECT_FALSE(failureRecorded());
}

TEST_F(Handshake, KnownPeerReconnectsWithoutConfirmationAndIsTouched) {
    // The old date 10 on both sides makes any update to the present time visible.
    hostStore->save(PairingRecord(clientIdentity.publicKey(), "Anna's iPad", WallDate{10}, WallDate{10}));
    clientStore->save(PairingRecord(hostIdentity.publicKey(), "Studio", WallDate{10}, WallDate{10}));
    // With the window closed and a user who would decline, the session can succeed only if a known
    // peer needs neither.
    gate->closeWindow();
    auto host = startHost(answer(PairingDecision::declined));
    SecureSession client = runClient(hostIdentity.publicKey());
    SecureSession server = host.get();

    EXPECT_EQ(server.pattern, NoisePattern::ik);
    EXPECT_FALSE(server.didPair || client.didPair);
    EXPECT_TRUE(server.peer.isPaired && client.peer.isPaired);
    EXPECT_EQ(server.peer.name, "Anna's iPad");
    EXPECT_TRUE(requests.empty() && prompts.empty());
    EXPECT_GT(hostStore->record(clientIdentity.publicKey())->lastSeen, WallDate{10});
    EXPECT_GT(clientStore->record(hostIdentity.publicKey())->lastSeen, WallDate{10});
    EXPECT_FALSE(failureRecorded());
    EXPECT_EQ(server.cipher->open(client.cipher->seal(bytesOf("hi"))), bytesOf("hi"));
}

// The host's store is empty here. IK still completes because the client has the right host key,
// and it is left to the caller to act on isPaired being false. The attempt counts as a failure all
// the same.
TEST_F(Handshake, UnknownPeerOverIKSucceedsUnpairedAndCountsAFailure) {
    auto host = startHost(answer(PairingDecision::accepted));
    runClient(hostIdentity.publicKey());
    SecureSession server = host.get();
    EXPECT_FALSE(server.peer.isPaired);
    EXPECT_FALSE(server.didPair);
    EXPECT_TRUE(failureRecorded());
}

TEST_F(Handshake, WrongPinnedKeyIsRefusedByTheHostsSilence) {
    auto host = startHost(answer(PairingDecision::accepted));
    // A random pinned key means message 1 is encrypted for someone else. The client needs its own
    // task, since it gets no answer and ends only when the host's stream is closed below.
    auto client = std::async(std::launch::async, [&] { return runClient(X25519PrivateKey::generate().publicKey()); });
    EXPECT_EQ(thrown<NoiseError>([&] { host.get(); }), NoiseError(NoiseError::Case::decryptionFailed));
    EXPECT_TRUE(failureRecorded());
    hostEnd->close(); // what the host model does with a failed handshake
    EXPECT_EQ(thrown<SecureSessionError>([&] { client.get(); }), SecureSessionError::streamClosed());
}

TEST_F(Handshake, RefusedFirstPairings) {
    struct Case {
        const char* name;
        PairingDecision decision;
        // Lets the window run out between the question and the answer.
        bool windowExpiresWhileAsking;
        const char* reason;
        bool failureCounted;
    };
    // Busy is the one refusal that is not counted. An acceptance after the window has expired is
    // refused as "pairing-closed" and does count.
    const Case cases[] = {
        {"declined", PairingDecision::declined, false, "pairing-declined", true},
        {"timed out", PairingDecision::timedOut, false, "pairing-timeout", true},
        {"busy", PairingDecision::busy, false, "busy", false},
        {"accepted too late", PairingDecision::accepted, true, "pairing-closed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        gate->openWindow(clock.now());
        auto host = startHost(answer(c.decision, [&] {
            // The window lasts 180 s, so 181 s puts the answer just past its end. The host must
            // therefore check the window again after the decision.
            if (c.windowExpiresWhileAsking) clock.advance(181 * s);
        }));
        EXPECT_EQ(thrown<SecureSessionError>([&] { runClient(std::nullopt); }),
                  SecureSessionError::pairingDeclined(c.reason));
        EXPECT_EQ(thrown<SecureSessionError>([&] { host.get(); }), SecureSessionError::pairingDeclined(c.reason));
        // The client shows its code before it learns the result, so a refused pairing has prompted
        // once as well.
        EXPECT_EQ(prompts.size(), 1u);
        EXPECT_TRUE(hostStore->allRecords().empty());
        EXPECT_TRUE(clientStore->allRecords().empty());
        EXPECT_EQ(failureRecorded(), c.failureCounted);
    }
}

// An empty host name stays empty in the session, while the stored record falls back to the
// fingerprint so that it can be told apart. The second half shows that both the store and the code
// callback may be null.
TEST_F(Handshake, ClientNamesTheHostByFingerprintWhenGivenNoNameAndWorksWithoutAStore) {
    auto host = startHost(answer(PairingDecision::accepted));
    SecureSession client = runClient(std::nullopt, "");
    host.get();
    EXPECT_EQ(client.peer.name, "");
    EXPECT_EQ(clientStore->record(hostIdentity.publicKey())->name, hostIdentity.fingerprint());

    reset();
    gate->openWindow(clock.now());
    auto again = startHost(answer(PairingDecision::accepted));
    SecureSession unstored = SecureSessionClient::handshake(clientEnd, clientIdentity, "pad", std::nullopt, "Studio",
                                                            nullptr, nullptr, 200s);
    again.get();
    EXPECT_TRUE(unstored.peer.isPaired);
}

TEST_F(Handshake, HostRefusalsAndFailuresOnTheWire) {
    struct Case {
        const char* name;
        Bytes clientSends;
        bool windowOpen;
        bool rateLimited;
        // Left out where the host answers with message 2, since its fresh key makes the bytes
        // different in each run.
        std::optional<Bytes> hostSends; // absent: not checked
        bool failureCounted;
        // Receives the future itself, because the expected exception type differs from case to
        // case. It calls get(), so it can run only once.
        std::function<void(std::future<SecureSession>&)> checkThrown;
    };
    auto secureError = [](SecureSessionError expected) {
        return [expected](std::future<SecureSession>& host) {
            EXPECT_EQ(thrown<SecureSessionError>([&] { host.get(); }), expected);
        };
    };
    auto rejection = [](PairingGate::Rejection::Case expected) {
        return [expected](std::future<SecureSession>& host) {
            EXPECT_EQ(thrown<PairingGate::Rejection>([&] { host.get(); }), PairingGate::Rejection(expected));
        };
    };
    // The outer length 0011 is 17: one byte 00, two bytes of inner length and the 14 characters of
    // "pairing-closed" (000E). For "rate-limited" the same sum is 1 + 2 + 12 = 15, or 000F.
    Bytes closed = join(bytesFromHex("0011 00 000E"), bytesOf("pairing-closed"));
    Bytes limited = join(bytesFromHex("000F 00 000C"), bytesOf("rate-limited"));
    // Selector 1, length 32 (0020) and 32 bytes in the place of the client's ephemeral key. XX
    // sends that key unencrypted, so arbitrary bytes get as far as the host's answer.
    Bytes message1 = join(bytesFromHex("01 0020"), Bytes(32, 9));
    // 1388 is 5000, and the host rejects that length without any of the body having arrived. The
    // ik case likewise announces 96 bytes (0060) and sends none, so the refusal cannot depend on
    // reading them. "xx rate-limited" also has the window closed and shows that the rate limit is
    // reported first. A client that leaves without a byte is not counted; one that leaves after
    // message 1 is.
    const Case cases[] = {
        {"ends at once", {}, true, false, Bytes{}, false, secureError(SecureSessionError::streamClosed())},
        {"selector 3", bytesFromHex("03"), true, false, Bytes{}, true,
         secureError(SecureSessionError::unknownPattern(3))},
        {"frame of 5000", bytesFromHex("01 1388"), true, false, Bytes{}, true,
         secureError(SecureSessionError::handshakeMessageTooLong(5000))},
        {"xx while closed", message1, false, false, closed, false,
         rejection(PairingGate::Rejection::Case::pairingClosed)},
        {"xx rate-limited", message1, false, true, limited, false,
         rejection(PairingGate::Rejection::Case::rateLimited)},
        {"ik rate-limited", bytesFromHex("02 0060"), true, true, limited, false,
         rejection(PairingGate::Rejection::Case::rateLimited)},
        {"stream ends after message 1", message1, true, false, std::nullopt, true,
         secureError(SecureSessionError::streamClosed())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        if (c.windowOpen) {
            gate->openWindow(clock.now());
        }
        if (c.rateLimited) {
            // One failure is enough, because this gate's limit is one.
            gate->recordFailure(source, clock.now());
        }
        // The client's bytes and the end of its stream are queued before the host starts, so the
        // host meets the end of input instead of waiting for a deadline.
        clientEnd->send(c.clientSends);
        clientEnd->finishWriting();
        auto host = startHost(answer(PairingDecision::accepted));
        // Comes before the look at the sent bytes: get() returns only when the host has finished,
        // so nothing more can be added to them.
        c.checkThrown(host);
        if (c.hostSends) {
            EXPECT_EQ(sentToClient(), *c.hostSends);
        }
        // Skipped for rate-limited cases, where the failure recorded in advance would make the
        // answer true in any event.
        if (!c.rateLimited) {
            EXPECT_EQ(failureRecorded(), c.failureCounted);
        }
    }
}

TEST_F(Handshake, ClientFirstBytesAndRefusals) {
    struct Case {
        const char* name;
        Bytes hostAnswers;
        SecureSessionError expected;
    };
    // The last case is neither kind of valid answer. XX message 2 takes at least 32 + 48 + 16 = 96
    // bytes, so 40 are too few for it, and they do not form a refusal either.
    const Case cases[] = {
        {"pairing-closed", SecureSession::refusal(RejectionReason::pairingClosed),
         SecureSessionError::refusedBeforeHandshake(RejectionReason::pairingClosed)},
        {"rate-limited", SecureSession::refusal(RejectionReason::rateLimited),
         SecureSessionError::refusedBeforeHandshake(RejectionReason::rateLimited)},
        {"40-byte reply", SecureSession::frame(Bytes(40, 1)), SecureSessionError::malformedRefusal()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        newStreams();
        auto client = std::async(std::launch::async, [&] { return runClient(std::nullopt); });
        Bytes first = *hostEnd->receive();
        // One selector byte, two length bytes and a 32-byte key: 1 + 2 + 32 = 35. The first three
        // are checked exactly below, while the key is new each time.
        ASSERT_EQ(first.size(), 35u);
        EXPECT_EQ(Bytes(first.begin(), first.begin() + 3), bytesFromHex("01 0020"));
        hostEnd->send(c.hostAnswers);
        EXPECT_EQ(thrown<SecureSessionError>([&] { client.get(); }), c.expected);
    }
}

// A responder driven by the test, for answers the real host never gives.
TEST_F(Handshake, ClientRejectsAnUnreadableIKReplyAndABadPairingResult) {
    auto ik = std::async(std::launch::async, [&] { return runClient(hostIdentity.publicKey()); });
    // Waits until the client has sent message 1; its contents do not matter here.
    hostEnd->receive();
    // 48 bytes is the size of an IK reply with an empty payload, a 32-byte key and a 16-byte tag.
    // It fails on its contents and not its length, which the client reports as its pinned key
    // being rejected.
    hostEnd->send(SecureSession::frame(Bytes(48, 7)));
    EXPECT_EQ(thrown<SecureSessionError>([&] { ik.get(); }), SecureSessionError::pinnedKeyRejected());

    struct Case {
        const char* name;
        Bytes sealedResult;
        NoiseError expected;
    };
    // An authentication tag alone takes 16 bytes, so 10 cannot hold one. 19 leaves room for three
    // bytes of text and a tag, but the tag does not verify.
    const Case cases[] = {
        {"shorter than a tag", Bytes(10, 1), NoiseError(NoiseError::Case::ciphertextTooShort)},
        {"forged", Bytes(19, 1), NoiseError(NoiseError::Case::decryptionFailed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        newStreams();
        auto client = std::async(std::launch::async, [&] { return runClient(std::nullopt); });
        HandshakeReader reader(hostEnd);
        // The responder's side of XX, with the host's real key, so the three handshake messages
        // are valid and only the result after them is bad.
        NoiseHandshakeState responder(NoisePattern::xx, false, hostIdentity.privateKey(), std::nullopt,
                                      NoiseHandshakeState::prologue());
        // The selector stands outside the Noise messages and has to be taken before the first
        // frame is read.
        EXPECT_EQ(reader.readByte(), 1);
        responder.readMessage(reader.readFrame());
        hostEnd->send(SecureSession::frame(responder.writeMessage(bytesOf("{\"name\":\"h\"}"))));
        responder.readMessage(reader.readFrame());
        // Takes the place of the sealed pairing result that a real host sends after message 3.
        hostEnd->send(SecureSession::frame(c.sealedResult));
        EXPECT_EQ(thrown<NoiseError>([&] { client.get(); }), c.expected);
        // The client stores the host only after a readable acceptance, so a bad result leaves no
        // record.
        EXPECT_TRUE(clientStore->allRecords().empty());
    }
}

TEST_F(Handshake, LeftoverBytesAreHandedOnInOrderOnBothSides) {
    hostStore->save(PairingRecord(clientIdentity.publicKey(), "pad", WallDate{1}, WallDate{1}));
    // Host: message 1 and the client's first records arrive in one chunk.
    NoiseHandshakeState initiator(NoisePattern::ik, true, clientIdentity.privateKey(), hostIdentity.publicKey(),
                                  NoiseHandshakeState::prologue());
    // Selector 2 announces IK. The client's side is built by hand so that message 1 and later
    // bytes can go out in a single send.
    Bytes burst = join(Bytes{2}, SecureSession::frame(initiator.writeMessage(bytesOf("not json"))));
    // A complete record of three bytes right behind message 1. The host reads it along with the
    // handshake and must hand it on, or the session's first record would be lost.
    appendBytes(burst, bytesFromHex("00 03 aabbcc"));
    clientEnd->send(burst);
    auto host = startHost(answer(PairingDecision::accepted));
    SecureSession server = host.get();
    EXPECT_EQ(server.leftover, bytesFromHex("00 03 aabbcc"));
    EXPECT_EQ(server.peer.name, ""); // a payload that is not JSON gives no name

    // Client: message 2 and the host's first records arrive in one chunk.
    newStreams();
    auto client = std::async(std::launch::async, [&] { return runClient(hostIdentity.publicKey()); });
    HandshakeReader reader(hostEnd);
    NoiseHandshakeState responder(NoisePattern::ik, false, hostIdentity.privateKey(), std::nullopt,
                                  NoiseHandshakeState::prologue());
    EXPECT_EQ(reader.readByte(), 2);
    responder.readMessage(reader.readFrame());
    // A whole record (0001 ff) followed by 02, the first byte of a next one. Leftover bytes are
    // passed on as they came, even when they stop in the middle of a record.
    hostEnd->send(join(SecureSession::frame(responder.writeMessage({})), bytesFromHex("0001 ff 02")));
    EXPECT_EQ(client.get().leftover, bytesFromHex("0001 ff 02"));
}

// The client's messages have a short deadline of their own, and running out of it counts against the source,
// also for a connection that never sent its first byte.
TEST_F(Handshake, SilentOrStalledClientTimesOutAtTheMessageDeadlineAndIsCounted) {
    for (const Bytes& sent : {Bytes{}, bytesFromHex("01")}) {
        SCOPED_TRACE(sent.empty() ? "silent" : "stalled after the selector");
        reset();
        gate->openWindow(clock.now());
        auto timer = std::make_shared<ManualHandshakeTimer>();
        // In the silent case this sends no bytes, so the deadline must already be running before
        // the selector arrives.
        clientEnd->send(sent); // then nothing
        auto host = startHost(answer(PairingDecision::accepted), timer);
        timer->waitUntilScheduled();
        // Fire only once the host has taken what was sent and waits for more.
        while (hostEnd->pendingByteCount() != 0)
            std::this_thread::yield();
        // The next time-out due is the short message deadline, not the 200 s allowed for the whole
        // handshake.
        EXPECT_EQ(timer->nextDueIn(), SecureSessionHost::messageDeadline);
        timer->advance(SecureSessionHost::messageDeadline);
        EXPECT_EQ(thrown<SecureSessionError>([&] { host.get(); }), SecureSessionError::handshakeTimedOut());
        EXPECT_EQ(clientEnd->receive(), std::nullopt); // closed by the time-out
        EXPECT_TRUE(failureRecorded());
        // The attempt gives its place back to the gate when it times out, or silent clients would
        // use the places up.
        EXPECT_EQ(gate->pendingAttemptCount(), 0);
    }
}

TEST_F(Handshake, UserHasTheWholeTimeOutAndAcceptanceAfterItSavesNothing) {
    auto timer = std::make_shared<ManualHandshakeTimer>();
    // Left unresolved while the host waits on it. Host and callback refer to these locals, so the
    // test collects the host before they go out of scope.
    Completion<PairingDecision> decision;
    Completion<void> asked;
    auto host = startHost(
        [&](const PairingRequest&) {
            asked.resume();
            return decision;
        },
        timer);
    auto client = std::async(std::launch::async, [&] { return runClient(std::nullopt); });
    // Makes sure that the user has been asked before the deadline is examined.
    asked.wait();
    EXPECT_EQ(timer->nextDueIn(), 200s); // the messages took no time: the decision has all of it
    timer->advance(200s);
    // The client ends on the closed stream while the user has still not answered.
    EXPECT_EQ(thrown<SecureSessionError>([&] { client.get(); }), SecureSessionError::streamClosed());
    decision.resume(PairingDecision::accepted); // the user answers after the time-out
    EXPECT_EQ(thrown<SecureSessionError>([&] { host.get(); }), SecureSessionError::handshakeTimedOut());
    EXPECT_TRUE(hostStore->allRecords().empty());
    // An accepted pairing would have used the window's only place, so an open window shows that
    // the late answer was not taken as one.
    EXPECT_TRUE(gate->isWindowOpen(clock.now())); // no pairing counted
    // Time spent by the user is not blamed on the source, unlike a client that misses the message
    // deadline.
    EXPECT_FALSE(failureRecorded());
}

// A time-out due while an accepted pairing is being saved cannot undo it: the acceptance has claimed the outcome.
TEST_F(Handshake, TimeOutDueDuringAnAcceptedPairingLeavesItWhole) {
    auto timer = std::make_shared<ManualHandshakeTimer>();
    auto store = std::make_shared<SavingStore>();
    // 1000 s is well past the host's 200 s, so the time-out comes due in the middle of the save.
    store->duringSave = [&] { timer->advance(1000s); };
    // Swapped in before startHost(), since the host's thread reads this member.
    hostStore = store;
    auto host = startHost(answer(PairingDecision::accepted), timer);
    SecureSession client = runClient(std::nullopt);
    SecureSession server = host.get();
    EXPECT_TRUE(server.didPair && client.didPair);
    EXPECT_TRUE(hostStore->isPaired(clientIdentity.publicKey()));
    // Sealing and opening a record after the handshake shows that the time-out did not disturb the
    // session either.
    EXPECT_EQ(client.cipher->open(server.cipher->seal(bytesOf("on"))), bytesOf("on"));
}

TEST_F(Handshake, KnownPeerWhoseLastSeenCannotBeSavedStillGetsItsSession) {
    kestrune::testing::TemporaryFolder temporary{"handshake-store"};
    const auto file = temporary.path() / "Kestrune" / "pairings.json";
    // A separate store writes the record, and the host's store then loads it while the folder is
    // still there. The host thus knows the client from memory although it can no longer write.
    FilePairingStore(file).save(PairingRecord(clientIdentity.publicKey(), "pad", WallDate{10}, WallDate{10}));
    hostStore = std::make_shared<FilePairingStore>(file);
    // A file where the folder was: every rewrite fails, as on a full or read-only disk.
    std::filesystem::rename(file.parent_path(), temporary.path() / "moved");
    std::ofstream(file.parent_path()) << "x";

    auto host = startHost(answer(PairingDecision::accepted));
    runClient(hostIdentity.publicKey());
    SecureSession server = host.get();
    EXPECT_TRUE(server.peer.isPaired);
    // The failed update is carried on the session as text instead of being thrown: a date that
    // cannot be saved does not cost a paired client its connection.
    EXPECT_EQ(server.lastSeenUpdateFailure, std::string("FilePairingStore.Error.folderCreationFailed"));
    EXPECT_FALSE(failureRecorded());
}

// Attempts in progress count against the source's limit from their first byte on, and in total.
TEST_F(Handshake, SimultaneousAttemptsAreBoundedPerSourceAndInTotal) {
    // The third number limits one source to five, and the fifth number limits all sources together
    // to eight.
    gate = std::make_shared<PairingGate>(PairingGate::Configuration{180, 1, 5, 60, 8});
    std::vector<std::shared_ptr<FakeTransportStream>> clients, hosts;
    std::vector<std::future<SecureSession>> attempts;
    // Opens a connection that stays pending: it names its pattern and then sends nothing. The
    // vectors keep both ends and the future, so attempt i can be examined or closed later.
    auto start = [&](const std::string& from) {
        auto [hostSide, clientSide] = FakeTransportStream::makePair("client", "host");
        clientSide->send(bytesFromHex("02")); // an IK selector, then nothing
        hosts.push_back(hostSide);
        clients.push_back(clientSide);
        attempts.push_back(startHost(answer(PairingDecision::accepted), nullptr, hostSide, from));
    };
    // Checks both sides of a refusal, the exception at the host and the bytes that reach the
    // client. It takes the future's result, so that future is no longer valid afterwards.
    auto refusedAsRateLimited = [&](size_t index) {
        EXPECT_EQ(thrown<PairingGate::Rejection>([&] { attempts[index].get(); }),
                  PairingGate::Rejection(PairingGate::Rejection::Case::rateLimited));
        EXPECT_EQ(*clients[index]->receive(), SecureSession::refusal(RejectionReason::rateLimited));
    };
    // One at a time, so each finds the ones before it in progress.
    for (int i = 0; i < 50; ++i) {
        start(source);
        // The first five are admitted, and each must be counted before the next starts. The other
        // 45 are refused while those five are still pending, without any recorded failure.
        if (i < 5) {
            while (gate->pendingAttemptCount() != i + 1)
                std::this_thread::yield();
        } else {
            refusedAsRateLimited(attempts.size() - 1);
        }
    }
    // Four more sources join the five attempts in progress. The count goes 6, 7, 8 and then stays
    // at 8, because the fourth can enter only in place of another.
    for (int i = 0; i < 4; ++i) {
        start("10.0.0." + std::to_string(10 + i));
        while (gate->pendingAttemptCount() != std::min(6 + i, 8))
            std::this_thread::yield();
    }
    // With every place held, the newest attempt that has said no more than its selector gave way to the last.
    EXPECT_THROW(attempts[attempts.size() - 2].get(), std::exception);
    // The displaced attempt has ended, and the count is still at the limit, so its place went to
    // the newcomer.
    EXPECT_EQ(gate->pendingAttemptCount(), 8);
    // Ends the remaining eight handshakes, which would otherwise hold up the get() calls below
    // until their deadline.
    for (auto& stream : clients)
        stream->close();
    for (auto& attempt : attempts)
        if (attempt.valid()) {
            EXPECT_THROW(attempt.get(), std::exception);
        }
    EXPECT_EQ(gate->pendingAttemptCount(), 0);
}

// A pending handshake costs no thread of its own: its time-out waits on the one shared timer thread.
TEST_F(Handshake, PendingHandshakesStartNoThreads) {
    // Linux lists one entry per thread of the process in this folder.
    auto threads = [] {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
            ++count;
        return count;
    };
    // Limits of 100 per source and in total let twenty attempts from one source be pending
    // together.
    gate = std::make_shared<PairingGate>(PairingGate::Configuration{180, 1, 100, 60, 100});
    // Called before the baseline count, so the shared timer thread is already included in it.
    HandshakeTimer::shared(); // the process's timer thread, started once
    std::vector<std::shared_ptr<FakeTransportStream>> clients;
    std::vector<std::thread> callers;
    const size_t before = threads();
    for (int i = 0; i < 20; ++i) {
        auto [hostSide, clientSide] = FakeTransportStream::makePair("client", "host");
        clients.push_back(clientSide);
        // An exception that leaves a thread's function ends the process, and these handshakes do
        // fail when their streams are closed, so it is caught here. The init-capture copies the
        // structured binding into the thread.
        callers.emplace_back([this, hostSide = hostSide] {
            try {
                SecureSessionHost::handshake(hostSide, hostIdentity, "Studio Mac", source, hostStore, gate,
                                             answer(PairingDecision::accepted), 200s);
            } catch (const std::exception&) {
            }
        });
    }
    // All twenty must be inside the handshake before counting, or a thread started by a late one
    // would be missed.
    while (gate->pendingAttemptCount() != 20)
        std::this_thread::yield();
    EXPECT_EQ(threads(), before + 20); // the callers' own threads only
    // Closing comes before joining, because the callers return only when their handshakes end.
    for (auto& stream : clients)
        stream->close();
    for (auto& caller : callers)
        caller.join();
}
