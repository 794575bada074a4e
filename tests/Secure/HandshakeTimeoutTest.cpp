#include "KestruneKit/Secure/HandshakeReader.hpp"
#include "KestruneKit/Secure/SecureSession.hpp"
#include "KestruneKit/Secure/SecureSessionError.hpp"
#include "KestruneKit/Support/Completion.hpp"
#include "KestruneKit/Transport/MemoryTransportStream.hpp"
#include "TestSupport/ManualSleeper.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

SecureSessionError raceError(std::future<SecureSession>& race) {
    try {
        race.get();
    } catch (const SecureSessionError& error) {
        return error;
    }
    ADD_FAILURE() << "the race did not throw a SecureSessionError";
    return {};
}

} // namespace

TEST(HandshakeTimeout, OperationThatEndsFirstWinsAndCancelsTheSleeper) {
    auto [host, client] = MemoryTransportStream::makePair();
    ManualSleeper sleeper;
    SecureSession done;
    done.shortAuthenticationString = "123456";
    auto session = SecureSession::withTimeout(
        1s, host,
        [&](std::stop_token) {
            sleeper.waitUntilSleeping();
            return done;
        },
        sleeper.sleep());
    EXPECT_EQ(session.shortAuthenticationString, "123456");
    EXPECT_TRUE(sleeper.wasCancelled());
    client->send(bytesFromHex("01")); // the stream was left open
    EXPECT_EQ(host->receive(), bytesFromHex("01"));
}

TEST(HandshakeTimeout, SleepThatEndsJustAfterTheHandshakeWonLeavesTheStreamOpen) {
    auto [host, client] = MemoryTransportStream::makePair();
    // Reports its full time only once the race cancels it: the deadline passed as the handshake returned.
    auto lateSleep = [](std::chrono::nanoseconds, std::stop_token cancel) {
        std::mutex lock;
        std::condition_variable_any never;
        std::unique_lock<std::mutex> guard(lock);
        never.wait(guard, cancel, [] { return false; });
        return true;
    };
    bool timedOut = true;
    SecureSession session = SecureSession::withTimeout(
        1s, host,
        [&](std::stop_token token) {
            timedOut = token.stop_requested();
            return SecureSession{};
        },
        lateSleep);
    EXPECT_FALSE(timedOut);
    client->send(bytesFromHex("02"));
    EXPECT_EQ(host->receive(), bytesFromHex("02"));
}

TEST(HandshakeTimeout, StalledReadIsEndedByClosingTheStream) {
    auto [host, client] = MemoryTransportStream::makePair();
    ManualSleeper sleeper;
    auto race = std::async(std::launch::async, [&, host = host] {
        return SecureSession::withTimeout(
            1s, host,
            [&](std::stop_token) -> SecureSession {
                HandshakeReader reader(host);
                reader.readFrame(); // the client never sends
                return {};
            },
            sleeper.sleep());
    });
    sleeper.waitUntilSleeping();
    sleeper.fire();
    EXPECT_EQ(raceError(race), SecureSessionError::handshakeTimedOut());
    EXPECT_EQ(client->receive(), std::nullopt); // the client sees the stream end
}

TEST(HandshakeTimeout, RaceWaitsForAPendingDecisionAndTellsItTheTimeOutFired) {
    auto [host, client] = MemoryTransportStream::makePair();
    ManualSleeper sleeper;
    Completion<bool> decision;
    std::mutex lock;
    std::vector<std::string> events;
    auto note = [&](std::string event) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(std::move(event));
    };
    bool sawTimeOut = false;
    auto race = std::async(std::launch::async, [&, host = host] {
        try {
            auto session = SecureSession::withTimeout(
                1s, host,
                [&](std::stop_token timedOut) -> SecureSession {
                    decision.wait(); // the user's answer; not interrupted by the time-out
                    sawTimeOut = timedOut.stop_requested();
                    note("decision handled");
                    host->send(bytesFromHex("01")); // fails: the stream is closed
                    return {};
                },
                sleeper.sleep());
            note("race returned");
            return session;
        } catch (...) {
            note("race returned");
            throw;
        }
    });
    sleeper.waitUntilSleeping();
    sleeper.fire();
    EXPECT_EQ(client->receive(), std::nullopt); // closed at once, while the decision is still pending
    decision.resume(true);
    EXPECT_EQ(raceError(race), SecureSessionError::handshakeTimedOut());
    EXPECT_TRUE(sawTimeOut);
    EXPECT_EQ(events, (std::vector<std::string>{"decision handled", "race returned"}));
}

TEST(HandshakeTimeout, OperationErrorBeforeTheTimeOutIsPassedOn) {
    auto [host, client] = MemoryTransportStream::makePair();
    ManualSleeper sleeper;
    client->close();
    auto race = std::async(std::launch::async, [&, host = host] {
        return SecureSession::withTimeout(
            1s, host,
            [&](std::stop_token) -> SecureSession { return HandshakeReader(host).readFrame(), SecureSession{}; },
            sleeper.sleep());
    });
    EXPECT_EQ(raceError(race), SecureSessionError::streamClosed());
    EXPECT_TRUE(sleeper.wasCancelled());
}

TEST(HandshakeTimeout, ContinuousSleepEndsAtOnceWhenCancelledOrDue) {
    std::stop_source cancel;
    cancel.request_stop();
    EXPECT_FALSE(SecureSession::sleepContinuously(1h, cancel.get_token()));
    EXPECT_TRUE(SecureSession::sleepContinuously(0s, std::stop_source().get_token()));
}
