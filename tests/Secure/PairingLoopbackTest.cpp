// Host half against client half over real loopback TCP connections, with file stores.
#include "KestruneKit/Secure/FilePairingStore.hpp"
#include "KestruneKit/Secure/NoiseError.hpp"
#include "KestruneKit/Secure/SecureSessionClient.hpp"
#include "KestruneKit/Secure/SecureSessionError.hpp"
#include "KestruneKit/Secure/SecureSessionHost.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Transport/SessionConnection.hpp"
#include "TestSupport/LoopbackStreams.hpp"
#include "TestSupport/ManualHandshakeTimer.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

// One connection and what each half made of it.
struct Attempt {
    // Held by pointer, so an Attempt can be moved whatever LoopbackStreams allows. The streams
    // live as long as the Attempt, which lets a test go on using the connection after the
    // handshake.
    std::unique_ptr<kestrune::testing::LoopbackStreams> streams =
        std::make_unique<kestrune::testing::LoopbackStreams>();
    // For each half, attempt() fills either the session or the matching exception, not both.
    std::optional<SecureSession> host, client;
    std::exception_ptr hostError, clientError;

    // Recovers the type of a stored exception by rethrowing it. The result is empty both when
    // nothing was thrown and when another type was; the second case also adds a test failure with
    // the other message.
    template <typename E> std::optional<E> error(const std::exception_ptr& thrown) {
        try {
            // Rethrowing a null exception_ptr is undefined, so a half that succeeded skips this.
            if (thrown) std::rethrow_exception(thrown);
        } catch (const E& error) {
            return error;
        } catch (const std::exception& other) {
            ADD_FAILURE() << "threw " << other.what();
        }
        return std::nullopt;
    }
};

// Keys, stores and gate last for one test and are shared by its attempts, so the order of attempts
// matters: each finds the pairings and failures that the earlier ones left behind.
class PairingLoopback : public ::testing::Test {
protected:
    void SetUp() override { gate->openWindow(MonotonicClock::now()); }

    // The completion is resumed before it is returned, so the host gets its decision at once. The
    // request is logged first; an empty `requests` after an attempt therefore shows that nobody
    // was asked.
    SecureSessionHost::ConfirmPairing answer(PairingDecision decision) {
        return [this, decision](const PairingRequest& request) {
            requests.push_back(request);
            Completion<PairingDecision> completion;
            completion.resume(decision);
            return completion;
        };
    }

    // Runs both halves over a fresh connection. A failed host handshake closes its stream, as the host model does.
    Attempt attempt(PairingDecision decision, std::optional<Bytes> pinned, const DeviceIdentity* identity = nullptr) {
        Attempt run;
        const DeviceIdentity& client = identity ? *identity : clientIdentity;
        auto server = run.streams->server;
        // The halves wait for each other's messages, so both need a running thread. With a
        // deferred launch the host would start only at get(), before the client had begun.
        auto host = std::async(std::launch::async, [&, server] {
            return SecureSessionHost::handshake(server, hostIdentity, "Studio Mac", server->remoteDescription(),
                                                hostStore, gate, answer(decision), 30s);
        });
        auto dialled = std::async(std::launch::async, [&, stream = run.streams->client] {
            return SecureSessionClient::handshake(
                stream, client, "Anna's iPad", pinned, "Studio", clientStore,
                [this](const std::string& code, const Bytes&) { prompts.push_back(code); }, 30s);
        });
        // The host is collected first because its failure has to close the stream. A client still
        // waiting for a reply then sees the end of the stream instead of sitting out its 30 s.
        try {
            run.host = host.get();
        } catch (...) {
            run.hostError = std::current_exception();
            server->close();
        }
        try {
            run.client = dialled.get();
        } catch (...) {
            run.clientError = std::current_exception();
        }
        return run;
    }

    // Declared before the stores, so it is destroyed after them.
    kestrune::testing::TemporaryFolder folder{"pairing-loopback"};
    std::shared_ptr<FilePairingStore> hostStore =
        std::make_shared<FilePairingStore>(folder.path() / "host" / "pairings.json");
    std::shared_ptr<FilePairingStore> clientStore =
        std::make_shared<FilePairingStore>(folder.path() / "client" / "pairings.json");
    DeviceIdentity hostIdentity{X25519PrivateKey::generate()};
    DeviceIdentity clientIdentity{X25519PrivateKey::generate()};
    // The second number allows one pairing per window, and the third limits a source at five
    // failures. The two tests below run into one limit each.
    std::shared_ptr<PairingGate> gate = std::make_shared<PairingGate>(PairingGate::Configuration{180, 1, 5, 60});
    std::vector<PairingRequest> requests;
    std::vector<std::string> prompts;
};

} // namespace

TEST_F(PairingLoopback, PairThenReconnectThenExchangeFramesOnTheHandshakeCiphers) {
    Attempt pairing = attempt(PairingDecision::accepted, std::nullopt);
    ASSERT_TRUE(pairing.host && pairing.client);
    EXPECT_EQ(pairing.streams->server->remoteDescription(), "127.0.0.1");
    const std::string& code = pairing.host->shortAuthenticationString;
    EXPECT_EQ(code.size(), 6u);
    EXPECT_EQ(pairing.client->shortAuthenticationString, code);
    EXPECT_EQ(requests.at(0).shortAuthenticationString, code);
    EXPECT_EQ(prompts, std::vector<std::string>{code});
    // Opened afresh from the file, so this checks what reached the disk and not what the running
    // store remembers.
    EXPECT_EQ(FilePairingStore(hostStore->url()).record(clientIdentity.publicKey())->name, "Anna's iPad");
    EXPECT_EQ(FilePairingStore(clientStore->url()).record(hostIdentity.publicKey())->name, "Studio");

    // Secured connections take over each stream; the host's records continue after the sealed pairing result.
    auto hostConnection = std::make_shared<SessionConnection>(pairing.streams->server, pairing.host->cipher,
                                                              Channel::Direction::clientToHost, pairing.host->leftover);
    auto clientConnection = std::make_shared<SessionConnection>(
        pairing.streams->client, pairing.client->cipher, Channel::Direction::hostToClient, pairing.client->leftover);
    // The callbacks hold copies of these completions; resuming a copy releases the wait() on the
    // original.
    Completion<Frame> atHost, atClient;
    hostConnection->onFrame = [atHost](Frame frame) mutable { atHost.resume(std::move(frame)); };
    clientConnection->onFrame = [atClient](Frame frame) mutable { atClient.resume(std::move(frame)); };
    // Both onFrame callbacks are set before either connection starts, so no frame can arrive
    // without a receiver.
    hostConnection->start();
    clientConnection->start();
    clientConnection->send(Frame{Channel::input, 1, bytesOf("tap")});
    // 100,000 bytes is more than the 65,535 that the Noise specification allows in one message.
    hostConnection->send(Frame{Channel::video, 1, Bytes(100'000, 0x5A)});
    EXPECT_EQ(atHost.wait(), (Frame{Channel::input, 1, bytesOf("tap")}));
    EXPECT_EQ(atClient.wait(), (Frame{Channel::video, 1, Bytes(100'000, 0x5A)}));
    hostConnection->close();
    clientConnection->close();

    // The first pairing has used up the window's single place, so an accepting user no longer
    // helps: the host refuses before the handshake.
    Attempt second = attempt(PairingDecision::accepted, std::nullopt);
    EXPECT_EQ(second.error<SecureSessionError>(second.clientError),
              SecureSessionError::refusedBeforeHandshake(RejectionReason::pairingClosed));
    EXPECT_EQ(second.error<PairingGate::Rejection>(second.hostError),
              PairingGate::Rejection(PairingGate::Rejection::Case::pairingClosed));

    // Read before the reconnect, as the time that the later lastSeen has to exceed.
    WallDate pairedAt = hostStore->record(clientIdentity.publicKey())->lastSeen;
    // Drops the request of the first pairing, so that the check for an empty list below speaks for
    // the reconnect alone.
    requests.clear();
    // Passing the host's key selects the IK pattern. The declining answer would spoil the attempt
    // if it were asked for, and the spent window does not matter to a peer already paired.
    Attempt known = attempt(PairingDecision::declined, hostIdentity.publicKey());
    ASSERT_TRUE(known.host && known.client);
    EXPECT_EQ(known.host->pattern, NoisePattern::ik);
    EXPECT_TRUE(known.host->peer.isPaired);
    EXPECT_TRUE(requests.empty());
    EXPECT_GT(FilePairingStore(hostStore->url()).record(clientIdentity.publicKey())->lastSeen, pairedAt);
}

// Builds up exactly five counted failures from one address: wrong key 1, declined 2, timed out 3,
// stalled 4, stranger 5. Busy adds none. The attempt after them meets the limit, so adding or
// removing a counted step changes the last result.
TEST_F(PairingLoopback, RefusalsTimeOutAndRateLimitFromOneSource) {
    Attempt wrongKey = attempt(PairingDecision::accepted, X25519PrivateKey::generate().publicKey()); // failure 1
    EXPECT_EQ(wrongKey.error<NoiseError>(wrongKey.hostError), NoiseError(NoiseError::Case::decryptionFailed));
    // The client learns only that the stream ended: the host sent no reason, and attempt() closed
    // its side.
    EXPECT_EQ(wrongKey.error<SecureSessionError>(wrongKey.clientError), SecureSessionError::streamClosed());

    const std::pair<PairingDecision, const char*> refusals[] = {
        {PairingDecision::declined, "pairing-declined"}, // failure 2
        {PairingDecision::busy, "busy"},                 // not counted
        {PairingDecision::timedOut, "pairing-timeout"},  // failure 3
    };
    // The reason text reaches the client, so both halves must report the same error.
    for (const auto& [decision, text] : refusals) {
        SCOPED_TRACE(text);
        Attempt refused = attempt(decision, std::nullopt);
        EXPECT_EQ(refused.error<SecureSessionError>(refused.clientError), SecureSessionError::pairingDeclined(text));
        EXPECT_EQ(refused.error<SecureSessionError>(refused.hostError), SecureSessionError::pairingDeclined(text));
    }
    EXPECT_TRUE(hostStore->allRecords().empty());
    EXPECT_TRUE(clientStore->allRecords().empty());

    { // failure 4: a client that sends its selector and stalls
        kestrune::testing::LoopbackStreams stalled;
        auto timer = std::make_shared<ManualHandshakeTimer>();
        // The XX selector alone; the host goes on to wait for a message that does not come.
        stalled.client->send(bytesFromHex("01"));
        auto host = std::async(std::launch::async, [&, server = stalled.server] {
            return SecureSessionHost::handshake(server, hostIdentity, "Studio Mac", server->remoteDescription(),
                                                hostStore, gate, answer(PairingDecision::accepted), 30s, timer);
        });
        // Time may be advanced only once the host has registered its deadline, otherwise there is
        // nothing yet for the advance to set off.
        timer->waitUntilScheduled();
        timer->advance(SecureSessionHost::messageDeadline);
        // Used only for its error() helper; the handshake ran on `stalled`, not on this object's
        // own streams.
        Attempt result;
        try {
            host.get();
        } catch (...) {
            result.hostError = std::current_exception();
        }
        EXPECT_EQ(result.error<SecureSessionError>(result.hostError), SecureSessionError::handshakeTimedOut());
    }

    // A second client identity that the host's store does not hold. It knows the right host key,
    // so the IK handshake completes, but the session is unpaired and counts as a failure.
    DeviceIdentity stranger(X25519PrivateKey::generate());
    Attempt unknown =
        attempt(PairingDecision::accepted, hostIdentity.publicKey(), &stranger); // failure 5, yet a session
    ASSERT_TRUE(unknown.host);
    EXPECT_FALSE(unknown.host->peer.isPaired);

    // Five failures now stand against this source. The window is still open, since no pairing was
    // accepted, so the refusal comes from the rate limit alone.
    Attempt limited = attempt(PairingDecision::accepted, std::nullopt);
    EXPECT_EQ(limited.error<SecureSessionError>(limited.clientError),
              SecureSessionError::refusedBeforeHandshake(RejectionReason::rateLimited));
    EXPECT_EQ(limited.error<PairingGate::Rejection>(limited.hostError),
              PairingGate::Rejection(PairingGate::Rejection::Case::rateLimited));
}
