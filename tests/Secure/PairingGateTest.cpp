/*
 * Exercises the gate that decides whether a handshake may go ahead, from the pairing window,
 * recent failures per source and the attempts still in progress. Times are passed in as nanosecond
 * counts, so expiry is tested to the nanosecond without waiting. Most of the basic rules are
 * written as tables of steps which run applies in order to one gate, each step relying on the
 * state left by those before. Later tests cover out-of-order and concurrent calls, the bounds on
 * remembered sources, and attempts, whose places are held for as long as the Attempt object lives.
 */
#include "KestruneKit/Secure/PairingGate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <thread>
#include <vector>

using namespace kestrune;

namespace {

constexpr uint64_t s = 1'000'000'000;
// Well above zero, so that the steps which go back a nanosecond from here do not wrap the unsigned
// value.
constexpr uint64_t t0 = 1000 * s;
// A window of 180 s that allows one pairing, and a limit of 5 failures per source within 60 s.
const PairingGate::Configuration hostConfiguration{180, 1, 5, 60};

enum class Op { open, close, admitXX, admitIK, fail, pair, isOpen, remaining, allows };
enum class Admit { ok, closed, limited };

// One row of a scenario. Each operation reads only the fields it needs and ignores the rest, so an
// expectation set on a row such as `open` or `fail` checks nothing.
struct Step {
    const char* what;
    Op op;
    uint64_t at = 0;
    const char* source = "10.0.0.2";
    Admit admit = Admit::ok; // admitXX, admitIK
    bool flag = false;       // isOpen, allows
    double seconds = 0;      // remaining
};

// Turns a refusal into a value that can be compared. Every rejection other than rateLimited is
// reported as closed, and exceptions of another type pass through and fail the test.
Admit admitResult(PairingGate& gate, NoisePattern pattern, const std::string& source, uint64_t at) {
    try {
        gate.admit(pattern, source, at);
        return Admit::ok;
    } catch (const PairingGate::Rejection& rejection) {
        return rejection.kind == PairingGate::Rejection::Case::rateLimited ? Admit::limited : Admit::closed;
    }
}

void run(PairingGate& gate, const std::vector<Step>& steps) {
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        switch (step.op) {
        case Op::open:
            gate.openWindow(step.at);
            break;
        case Op::close:
            gate.closeWindow();
            break;
        case Op::fail:
            gate.recordFailure(step.source, step.at);
            break;
        case Op::pair:
            gate.recordPairing();
            break;
        case Op::admitXX:
            EXPECT_EQ(admitResult(gate, NoisePattern::xx, step.source, step.at), step.admit);
            break;
        case Op::admitIK:
            EXPECT_EQ(admitResult(gate, NoisePattern::ik, step.source, step.at), step.admit);
            break;
        case Op::isOpen:
            EXPECT_EQ(gate.isWindowOpen(step.at), step.flag);
            break;
        case Op::remaining:
            EXPECT_DOUBLE_EQ(gate.windowRemaining(step.at), step.seconds);
            break;
        case Op::allows:
            EXPECT_EQ(gate.allows(step.source, step.at), step.flag);
            break;
        }
    }
}

} // namespace

TEST(PairingGate, WindowPairingCountAndFailureLimits) {
    PairingGate gate(hostConfiguration);
    // The failures at 10 to 14 s reach the limit of five. The one from 10 s expires at exactly 70
    // s, leaving four, so the source is admitted; a new failure at 70 s makes five again. The
    // failure limit is checked before the window, which is why a limited source gets rateLimited
    // for XX even with the window closed. Closing the window keeps the recorded failures and
    // opening it clears them.
    run(gate,
        {
            {"new gate: closed", Op::isOpen, t0, "", Admit::ok, false},
            {"new gate: nothing remains", Op::remaining, t0, "", Admit::ok, false, 0},
            {"new gate refuses xx", Op::admitXX, t0, "10.0.0.2", Admit::closed},
            {"new gate admits ik", Op::admitIK, t0, "10.0.0.2", Admit::ok},
            {"open", Op::open, t0},
            {"open 1 ns before the end", Op::isOpen, t0 + 180 * s - 1, "", Admit::ok, true},
            {"closed at exactly 180 s", Op::isOpen, t0 + 180 * s, "", Admit::ok, false},
            {"150 s remain after 30 s", Op::remaining, t0 + 30 * s, "", Admit::ok, false, 150.0},
            {"a time before the opening is closed", Op::isOpen, t0 - 1, "", Admit::ok, false},
            {"xx admitted while open", Op::admitXX, t0 + s, "10.0.0.2", Admit::ok},
            {"one pairing", Op::pair},
            {"spent by the pairing", Op::isOpen, t0 + 2 * s, "", Admit::ok, false},
            {"spent: nothing remains", Op::remaining, t0 + 2 * s, "", Admit::ok, false, 0},
            {"spent refuses xx", Op::admitXX, t0 + 2 * s, "10.0.0.2", Admit::closed},
            {"reopen", Op::open, t0 + 3 * s},
            {"reopened admits one more", Op::admitXX, t0 + 3 * s, "10.0.0.2", Admit::ok},
            {"close", Op::close},
            {"failure 1 at 10 s", Op::fail, t0 + 10 * s},
            {"failure 2", Op::fail, t0 + 11 * s},
            {"failure 3", Op::fail, t0 + 12 * s},
            {"failure 4", Op::fail, t0 + 13 * s},
            {"four failures still allowed", Op::allows, t0 + 14 * s, "10.0.0.2", Admit::ok, true},
            {"failure 5", Op::fail, t0 + 14 * s},
            {"rate-limited ik", Op::admitIK, t0 + 15 * s, "10.0.0.2", Admit::limited},
            {"rate-limited before pairing-closed", Op::admitXX, t0 + 15 * s, "10.0.0.2", Admit::limited},
            {"not allowed", Op::allows, t0 + 15 * s, "10.0.0.2", Admit::ok, false},
            {"another source unaffected", Op::admitIK, t0 + 15 * s, "10.0.0.3", Admit::ok},
            {"limited 1 ns before the first failure expires", Op::admitIK, t0 + 70 * s - 1, "10.0.0.2", Admit::limited},
            {"first failure expired at exactly 60 s", Op::admitIK, t0 + 70 * s, "10.0.0.2", Admit::ok},
            {"a sixth failure limits again", Op::fail, t0 + 70 * s},
            {"limited again", Op::admitIK, t0 + 70 * s, "10.0.0.2", Admit::limited},
            {"close keeps the limit", Op::close},
            {"still limited", Op::admitIK, t0 + 70 * s, "10.0.0.2", Admit::limited},
            {"open lifts it", Op::open, t0 + 73 * s},
            {"admitted after opening", Op::admitIK, t0 + 73 * s, "10.0.0.2", Admit::ok},
        });
}

// Concurrent handshakes read the clock before taking the gate's lock, so their failures can arrive out of order.
TEST(PairingGate, FailuresArrivingOutOfOrderAllCount) {
    PairingGate gate({180, 1, 2, 60});
    // The limit is two, so the source is refused only if the earlier failure is kept although it
    // arrives second.
    run(gate, {
                  {"the later failure takes the lock first", Op::fail, t0 + 2},
                  {"then the earlier one", Op::fail, t0 + 1},
                  {"both count", Op::admitIK, t0 + 3, "10.0.0.2", Admit::limited},
              });
    PairingGate other({180, 1, 2, 60});
    // The admission carries a time 1 ns before the recorded failure. It must neither treat that
    // failure as expired nor drop it, or the second failure would be counted as the first.
    run(other, {
                   {"a failure", Op::fail, t0 + 2},
                   {"an admission that read the clock just before it", Op::admitIK, t0 + 1},
                   {"a second failure", Op::fail, t0 + 3},
                   {"the first was not forgotten", Op::allows, t0 + 4, "10.0.0.2", Admit::ok, false},
               });
}

TEST(PairingGate, ZeroLimitsAndDegenerateDurations) {
    // With a limit of zero, a source without any failure has already reached it, so even IK is
    // refused.
    PairingGate noFailures({180, 1, 0, 60});
    EXPECT_EQ(admitResult(noFailures, NoisePattern::ik, "any", t0), Admit::limited);

    PairingGate noPairings({180, 0, 5, 60});
    noPairings.openWindow(t0);
    EXPECT_FALSE(noPairings.isWindowOpen(t0));

    // Zero, negative and NaN durations must all give a window that never opens, with zero
    // remaining and not a negative or NaN value.
    for (double duration : {0.0, -5.0, std::nan("")}) {
        PairingGate gate({duration, 1, 5, 60});
        gate.openWindow(t0);
        EXPECT_FALSE(gate.isWindowOpen(t0));
        EXPECT_EQ(gate.windowRemaining(t0), 0);
    }
}

TEST(PairingGate, FailureMapForgetsSourcesWhoseFailuresExpired) {
    PairingGate gate(hostConfiguration);
    // One failure each from many sources, spread over far longer than the failure window.
    for (uint64_t i = 0; i < 10'000; ++i)
        gate.recordFailure("10.1." + std::to_string(i), t0 + i * s);
    // Only the sources of the last 60 s can still count; the map stays within twice that (plus a small floor).
    EXPECT_LE(gate.trackedSourceCount(), 2 * 60 + 16u);
    // Repeated failures of one source do not grow its list past the limit, and the limit still works.
    for (int i = 0; i < 1000; ++i)
        gate.recordFailure("10.2.0.1", t0 + 20'000 * s);
    // All thousand failures carry the same time and so expire together: the source is still
    // limited after 59 s and free at exactly 60 s.
    EXPECT_FALSE(gate.allows("10.2.0.1", t0 + 20'000 * s + 59 * s));
    EXPECT_TRUE(gate.allows("10.2.0.1", t0 + 20'000 * s + 60 * s));
}

TEST(PairingGate, ConcurrentHandshakesAndWindowControl) {
    PairingGate gate(hostConfiguration);
    gate.openWindow(t0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&gate, t] {
            // Each thread uses its own source, but all share one gate and so contend for its
            // state.
            std::string source = "10.3.0." + std::to_string(t);
            for (uint64_t i = 0; i < 2000; ++i) {
                // The outcome depends on how the threads interleave, since one of them keeps
                // reopening the window and clearing failures, so it is not checked here.
                admitResult(gate, i % 2 ? NoisePattern::xx : NoisePattern::ik, source, t0 + i);
                gate.recordFailure(source, t0 + i);
                gate.isWindowOpen(t0 + i);
                if (t == 0 && i % 500 == 0) gate.openWindow(t0 + i);
            }
        });
    for (auto& thread : threads)
        thread.join();
    // Later than every time the threads used, the last being t0 + 1999. Opening clears all
    // recorded failures, which gives a definite state to check whatever the interleaving was.
    gate.openWindow(t0 + 3000);
    EXPECT_TRUE(gate.allows("10.3.0.1", t0 + 3000));
    EXPECT_EQ(gate.trackedSourceCount(), 0u);
}

TEST(PairingGate, FailureMapHasAHardCapThatForgetsTheLeastRecentSource) {
    // The last value caps the remembered sources at 100. With a limit of one failure, a source is
    // refused exactly as long as it is remembered.
    PairingGate gate({180, 1, 1, 60, 64, 100});
    // Far more sources than the cap, all within one failure window.
    for (uint64_t i = 0; i < 1000; ++i)
        gate.recordFailure("2001:db8::" + std::to_string(i), t0 + i);
    // Of the sources 0 to 999 the last hundred remain, 900 to 999, so 900 is the oldest still
    // limited.
    EXPECT_EQ(gate.trackedSourceCount(), 100u);
    EXPECT_FALSE(gate.allows("2001:db8::999", t0 + 1000)); // the most recent are still limited
    EXPECT_FALSE(gate.allows("2001:db8::900", t0 + 1000));
    EXPECT_TRUE(gate.allows("2001:db8::0", t0 + 1000)); // the least recent were forgotten
}

TEST(PairingGate, AttemptsInProgressCountAgainstTheLimitPerSourceAndInTotal) {
    // Three failures or attempts per source, and five attempts in total.
    PairingGate gate({180, 1, 3, 60, 5});
    // True only for a rate-limit refusal; success and a refusal of another kind both give false.
    // An Attempt returned inside the callable is discarded there, so its place is free again
    // before the next check.
    auto limited = [](auto&& f) {
        try {
            f();
            return false;
        } catch (const PairingGate::Rejection& rejection) {
            return rejection.kind == PairingGate::Rejection::Case::rateLimited;
        }
    };
    // Holding the attempts here keeps their places taken; removing one from the vector ends it.
    std::vector<PairingGate::Attempt> attempts;
    for (int i = 0; i < 3; ++i)
        attempts.push_back(gate.beginAttempt("10.0.0.2", t0));
    // Three attempts in progress already equal the limit for this source, though none has failed
    // yet. New attempts, plain admissions and allows all count them.
    EXPECT_TRUE(limited([&] { gate.beginAttempt("10.0.0.2", t0); }));
    EXPECT_TRUE(limited([&] { gate.admit(NoisePattern::ik, "10.0.0.2", t0); }));
    EXPECT_FALSE(gate.allows("10.0.0.2", t0));
    // A begun attempt does not count against itself, but a failure meanwhile does.
    EXPECT_FALSE(limited([&] { gate.admit(NoisePattern::ik, attempts[0], t0); }));
    gate.recordFailure("10.0.0.2", t0);
    // The attempt leaves itself out, so it sees two others, which is below three. The failure just
    // recorded brings that to three, and the same call is now refused.
    EXPECT_TRUE(limited([&] { gate.admit(NoisePattern::ik, attempts[0], t0); }));
    // A rate-limited source is refused before anything of it is read, and holds no place.
    PairingGate failing({180, 1, 1, 60});
    failing.recordFailure("10.0.0.9", t0);
    EXPECT_TRUE(limited([&] { failing.beginAttempt("10.0.0.9", t0); }));
    // The refused attempt must leave no place behind, or repeated refusals would use up the total.
    EXPECT_EQ(failing.pendingAttemptCount(), 0);
    EXPECT_FALSE(limited([&] { failing.beginAttempt("10.0.0.9", t0 + 60 * s); }));

    // Two more from elsewhere fill the total; with none that can give way the next source is refused until one ends.
    attempts.push_back(gate.beginAttempt("10.0.0.3", t0));
    attempts.push_back(gate.beginAttempt("10.0.0.4", t0));
    EXPECT_EQ(gate.pendingAttemptCount(), 5);
    // This source has no attempts of its own; it is refused because three and two make the total
    // of five. That refusal is reported as a rate limit too.
    EXPECT_TRUE(limited([&] { gate.beginAttempt("10.0.0.5", t0); }));
    attempts.pop_back();
    EXPECT_FALSE(limited([&] { gate.beginAttempt("10.0.0.5", t0); }));
    attempts.clear();
    EXPECT_EQ(gate.pendingAttemptCount(), 0);
    EXPECT_TRUE(gate.allows("10.0.0.3", t0));
}

// With every place held, the newest attempt whose peer has not yet sent its first message gives way; one that
// has sent it (a paired key is proved by it) never does.
TEST(PairingGate, WhenPlacesAreShortTheNewestSilentAttemptGivesWay) {
    PairingGate gate({180, 1, 5, 60, 4});
    // Declared before the attempts, so it outlives the callbacks that hold a reference to it. The
    // index is captured by value, so each callback records its own attempt.
    std::vector<int> cut;
    // Optionals let a single attempt be ended later without shifting the positions of the others.
    std::vector<std::optional<PairingGate::Attempt>> attempts;
    for (int i = 0; i < 4; ++i)
        attempts.emplace_back(gate.beginAttempt("10.0.1." + std::to_string(i), t0, [&cut, i] { cut.push_back(i); }));
    // Attempts 0 and 3 have now spoken, which leaves 1 and 2 as the ones that can give way.
    attempts[3]->firstMessageRead();
    attempts[0]->firstMessageRead();

    struct Case {
        const char* what;
        std::vector<int> cutAfter; // in order
    };
    const Case cases[] = {
        {"the newest silent one (2) gives way, not the newer one that spoke (3)", {2}},
        {"then the next newest silent one (1)", {2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        attempts.emplace_back(gate.beginAttempt("10.0.2.1", t0, [] {}));
        // Without this the newcomer would itself be the newest silent attempt, and the second
        // round would cut it in place of attempt 1.
        attempts.back()->firstMessageRead();
        EXPECT_EQ(cut, c.cutAfter);
        // One attempt gives way as one enters, so the total remains at its limit of four.
        EXPECT_EQ(gate.pendingAttemptCount(), 4);
    }
    EXPECT_TRUE(attempts[1]->gaveWay());
    EXPECT_TRUE(attempts[2]->gaveWay());
    EXPECT_FALSE(attempts[0]->gaveWay());
    EXPECT_FALSE(attempts[3]->gaveWay());
    // Everyone left has spoken: the newcomer is refused and nothing more is cut.
    EXPECT_THROW(gate.beginAttempt("10.0.2.2", t0, [] {}), PairingGate::Rejection);
    EXPECT_EQ(cut, (std::vector<int>{2, 1}));
    // Ending an attempt that gave way frees nothing twice.
    attempts[1].reset();
    attempts[2].reset();
    // Attempts 1 and 2 lost their places when they gave way. Were they released again here, the
    // count would drop to two while four attempts are still running.
    EXPECT_EQ(gate.pendingAttemptCount(), 4);
    attempts.clear();
    EXPECT_EQ(gate.pendingAttemptCount(), 0);
}
