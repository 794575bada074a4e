/*
 * Checks SecureSession::withTimeout, which runs an operation against a deadline and closes the
 * stream when the deadline comes first. Closing is what wakes an operation blocked in a read; the
 * call still waits for the operation to end and then throws handshakeTimedOut. All tests but the
 * last drive a manual timer, so time moves only through advance. Where the operation blocks, the
 * race runs on a second thread, and the test must know that its deadline is set before it moves
 * the time.
 */
#include "Fakes/Kit/FakeTransportStream.hpp"
#include "KestruneKit/Secure/HandshakeReader.hpp"
#include "KestruneKit/Secure/SecureSession.hpp"
#include "KestruneKit/Secure/SecureSessionError.hpp"
#include "KestruneKit/Support/Completion.hpp"
#include "TestSupport/ManualHandshakeTimer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

// get waits for the race to end and rethrows its error here. It also uses up the future, so this
// can be called once per race.
SecureSessionError raceError(std::future<SecureSession>& race) {
    try {
        race.get();
    } catch (const SecureSessionError& error) {
        return error;
    }
    ADD_FAILURE() << "the race did not throw a SecureSessionError";
    return {};
}

// A race whose operation reads one frame that the peer never sends.
std::future<SecureSession> stalledRead(const std::shared_ptr<FakeTransportStream>& host,
                                       const std::shared_ptr<HandshakeTimer>& timer,
                                       std::function<void(HandshakeRace&)> first = {}) {
    // Copies keep the stream and the timer alive on the other thread. Whatever first captures by
    // reference must outlive the race.
    return std::async(std::launch::async, [=] {
        return SecureSession::withTimeout(
            1s, host,
            [&](HandshakeRace& race) -> SecureSession {
                if (first) first(race);
                // With a silent peer this ends only by an exception once the stream is closed; the
                // return below just satisfies the return type.
                HandshakeReader(host).readFrame();
                return {};
            },
            timer);
    });
}

} // namespace

TEST(HandshakeTimeout, OperationThatEndsFirstWinsAndCancelsTheTimeOut) {
    auto [host, client] = FakeTransportStream::makePair();
    auto timer = std::make_shared<ManualHandshakeTimer>();
    SecureSession done;
    done.shortAuthenticationString = "123456";
    auto session = SecureSession::withTimeout(
        1s, host,
        [&](HandshakeRace&) {
            // The deadline is already set when the operation starts.
            EXPECT_EQ(timer->nextDueIn(), 1s);
            return done;
        },
        timer);
    EXPECT_EQ(session.shortAuthenticationString, "123456");
    EXPECT_EQ(timer->nextDueIn(), std::nullopt);
    // A deadline left behind would fire here and close the stream, and the exchange below would
    // fail.
    timer->advance(2s);
    client->send(bytesFromHex("01")); // the stream was left open
    EXPECT_EQ(host->receive(), bytesFromHex("01"));
}

TEST(HandshakeTimeout, StalledReadIsEndedByClosingTheStream) {
    auto [host, client] = FakeTransportStream::makePair();
    auto timer = std::make_shared<ManualHandshakeTimer>();
    auto race = stalledRead(host, timer);
    // If time moved before the other thread had set its deadline, the deadline could count from
    // the later moment and the read would stay blocked.
    timer->waitUntilScheduled();
    timer->advance(1s - 1ns);
    // One nanosecond before the deadline the race must still be running; a wait of 0s only asks
    // for its state.
    EXPECT_EQ(race.wait_for(0s), std::future_status::timeout);
    timer->advance(1ns);
    EXPECT_EQ(raceError(race), SecureSessionError::handshakeTimedOut());
    EXPECT_EQ(client->receive(), std::nullopt); // the client sees the stream end
}

TEST(HandshakeTimeout, ExtendedDeadlineCountsFromTheStart) {
    auto [host, client] = FakeTransportStream::makePair();
    auto timer = std::make_shared<ManualHandshakeTimer>();
    Completion<void> extended;
    auto race = stalledRead(host, timer, [&](HandshakeRace& race) {
        race.extend(5s);
        extended.resume();
    });
    // The extension must be in force before time moves, or the first deadline of 1s would fire
    // during the advance of 4s.
    extended.wait();
    timer->advance(4s);
    // The old deadline has passed without effect, and 5s - 4s leaves 1s.
    EXPECT_EQ(timer->nextDueIn(), 1s);
    timer->advance(1s);
    EXPECT_EQ(raceError(race), SecureSessionError::handshakeTimedOut());
}

// The operation's claim and the time-out's are one step: whichever comes first, the other cannot follow.
TEST(HandshakeTimeout, ClaimAndTimeOutExcludeEachOther) {
    auto [host, client] = FakeTransportStream::makePair();
    auto timer = std::make_shared<ManualHandshakeTimer>();
    bool claimed = false;
    SecureSession session = SecureSession::withTimeout(
        1s, host,
        [&](HandshakeRace& race) {
            claimed = race.claim();
            timer->advance(5s); // past the deadline: nothing may fire now
            EXPECT_FALSE(race.timedOut());
            return SecureSession{};
        },
        timer);
    EXPECT_TRUE(claimed);
    // Bytes still get through, so the deadline that passed after the claim did not close the
    // stream.
    client->send(bytesFromHex("02"));
    EXPECT_EQ(host->receive(), bytesFromHex("02"));

    // The opposite order, on a fresh pair: the time-out fires inside the operation and the claim
    // comes after it.
    std::tie(host, client) = FakeTransportStream::makePair();
    bool lateClaim = true;
    EXPECT_THROW(SecureSession::withTimeout(
                     1s, host,
                     [&](HandshakeRace& race) {
                         timer->advance(1s);
                         lateClaim = race.claim();
                         EXPECT_TRUE(race.timedOut());
                         // A normal return does not help once the time-out has won; withTimeout
                         // throws all the same.
                         return SecureSession{};
                     },
                     timer),
                 SecureSessionError);
    EXPECT_FALSE(lateClaim);
    EXPECT_EQ(client->receive(), std::nullopt);
}

TEST(HandshakeTimeout, RaceWaitsForAPendingDecision) {
    auto [host, client] = FakeTransportStream::makePair();
    auto timer = std::make_shared<ManualHandshakeTimer>();
    Completion<bool> decision;
    std::mutex lock;
    std::vector<std::string> events;
    // Called on the race's thread. The test reads events without the lock, but only after
    // raceError has waited for the race to end.
    auto note = [&](std::string event) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(std::move(event));
    };
    bool claimed = true;
    // host is a structured binding, which older C++ standards do not let a lambda capture by name,
    // hence the copy under the same name.
    auto race = std::async(std::launch::async, [&, host = host] {
        try {
            auto session = SecureSession::withTimeout(
                1s, host,
                [&](HandshakeRace& race) -> SecureSession {
                    decision.wait(); // the user's answer; not interrupted by the time-out
                    // The answer was yes, but it came after the time-out, so the claim must fail.
                    claimed = race.claim();
                    note("decision handled");
                    return {};
                },
                timer);
            note("race returned");
            return session;
        } catch (...) {
            note("race returned");
            throw;
        }
    });
    timer->waitUntilScheduled();
    timer->advance(1s);
    EXPECT_EQ(client->receive(), std::nullopt); // closed at once, while the decision is still pending
    decision.resume(true);
    EXPECT_EQ(raceError(race), SecureSessionError::handshakeTimedOut());
    EXPECT_FALSE(claimed);
    // The race may return only after its operation has ended, because the operation still uses
    // variables captured by reference.
    EXPECT_EQ(events, (std::vector<std::string>{"decision handled", "race returned"}));
}

TEST(HandshakeTimeout, OperationErrorBeforeTheTimeOutIsPassedOn) {
    auto [host, client] = FakeTransportStream::makePair();
    auto timer = std::make_shared<ManualHandshakeTimer>();
    // Closed before the race starts, so the read fails while the manual time stands still, and its
    // own error must come out instead of the time-out.
    client->close();
    auto race = stalledRead(host, timer);
    EXPECT_EQ(raceError(race), SecureSessionError::streamClosed());
    EXPECT_EQ(timer->nextDueIn(), std::nullopt);
}

TEST(HandshakeTimeout, SharedTimerEndsAStalledRead) {
    auto [host, client] = FakeTransportStream::makePair();
    auto race = std::async(std::launch::async, [host = host] {
        // Without a timer argument the default one runs in real time. The deadline of 0s may fire
        // before or after the read begins; both must end as a time-out.
        return SecureSession::withTimeout(0s, host, [&](HandshakeRace&) -> SecureSession {
            HandshakeReader(host).readFrame();
            return {};
        });
    });
    EXPECT_EQ(raceError(race), SecureSessionError::handshakeTimedOut());
}
