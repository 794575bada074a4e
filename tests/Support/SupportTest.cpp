/*
 * Exercises the basic support types: byte helpers, a locked value, the serial queue, one-shot
 * completions, clocks, environment overrides, an async sequence and UTF-8 cutting. The threaded
 * tests share plain locals with other threads and read them only after a sync, a future, a wait or
 * a join has ordered the accesses. ManualQueue and ManualClock replace real time where a test
 * needs exact moments.
 */
#include "Fakes/Kit/ManualQueue.hpp"
#include "KestruneKit/Support/AsyncSequence.hpp"
#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Support/Completion.hpp"
#include "KestruneKit/Support/Environment.hpp"
#include "KestruneKit/Support/Guarded.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Support/QueueAssert.hpp"
#include "KestruneKit/Support/SerialQueue.hpp"
#include "KestruneKit/Support/ThreadAnnotations.hpp"
#include "KestruneKit/Support/Utf8.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace kestrune;
using namespace std::chrono_literals;

TEST(Bytes, HexRoundTripAndBigEndianHelpers) {
    Bytes out;
    appendUInt16BE(out, 0x0102);
    appendUInt32BE(out, 0x03040506);
    appendUInt64BE(out, 0x0708090a0b0c0d0eull);
    EXPECT_EQ(hexString(out), "0102030405060708090a0b0c0d0e");
    // Spaces between the digits are skipped, and both letter cases are accepted.
    EXPECT_EQ(bytesFromHex("01 02 0a0B"), (Bytes{1, 2, 10, 11}));
    // The 64-bit value starts after the two and the four bytes appended before it.
    EXPECT_EQ(loadUInt64BE(out.data() + 6), 0x0708090a0b0c0d0eull);
    // An odd number of digits, and below it letters that are not hex digits.
    EXPECT_THROW(bytesFromHex("abc"), std::invalid_argument);
    EXPECT_THROW(bytesFromHex("zz"), std::invalid_argument);
}

TEST(Guarded, ConcurrentIncrementsAreNotLost) {
    Guarded<int64_t> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
                counter.withLock([](int64_t& v) { ++v; });
        });
    for (auto& t : threads)
        t.join();
    // 8 threads with 10000 increments each. An update lost between a read and a write would leave
    // the sum lower.
    EXPECT_EQ(counter.get(), 80000);
    EXPECT_EQ(counter.exchange(5), 80000);
    EXPECT_EQ(counter.get(), 5);
}

TEST(SerialQueue, RunsTasksInOrderOnOneThreadAndKnowsItsLabel) {
    SerialQueue queue("session");
    EXPECT_EQ(queue.label(), "session");
    std::vector<int> order;
    // Written and compared on the queue's thread alone, so unlike the flag below it needs no
    // atomic.
    std::thread::id first;
    std::atomic<bool> sameThread{true};
    for (int i = 0; i < 100; ++i)
        queue.async([&, i] {
            if (i == 0)
                first = std::this_thread::get_id();
            else if (std::this_thread::get_id() != first)
                sameThread = false;
            order.push_back(i);
        });
    // An empty sync waits its turn behind the tasks submitted before it. When it returns all 100
    // have run, and the list can be read here without a lock.
    queue.sync([] {});
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_TRUE(sameThread);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.syncResult([&] { return queue.isCurrent(); }));
}

TEST(SerialQueue, SyncFromItsOwnQueueThrowsInsteadOfDeadlocking) {
    SerialQueue queue("capture");
    bool refused = false;
    queue.sync([&] {
        try {
            // The inner task could start only after the outer one ends, and the outer one would be
            // waiting for it. Throwing is the only way out.
            queue.sync([] {});
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
}

TEST(SerialQueue, SyncRethrowsTheTasksException) {
    SerialQueue queue("log");
    // The exception is raised on the queue's thread and has to be carried over to the caller
    // waiting in sync.
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(queue.syncResult([] { return 7; }), 7); // still serving
}

TEST(SerialQueue, ATaskThatThrowsIsDroppedAndTheQueueGoesOn) {
    SerialQueue queue("session");
    std::vector<int> order;
    queue.async([&] { order.push_back(1); });
    queue.async([] { throw std::runtime_error("a task's own failure"); });
    // Not a std::exception, so the queue has to catch everything, not just the standard types.
    // Nobody waits for an async task, so there is no caller to hand the error to.
    queue.async([] { throw 7; });
    queue.async([&] { order.push_back(2); });
    queue.sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(SerialQueue, DelaysBeyondTheClocksRangeNeverComeDue) {
    SerialQueue queue("timers");
    std::atomic<bool> ran{false};
    // Added to the current time, such a delay overflows the clock. If it wrapped round, the due
    // time would lie in the past and the task would run at once.
    auto never = queue.asyncAfter(std::chrono::nanoseconds::max(), [&] { ran = true; });
    // Far above what 64 bits of nanoseconds can hold, about 9.2e18.
    auto huge = queue.asyncAfter(1e30, [&] { ran = true; });
    auto soon = std::make_shared<std::promise<void>>();
    // Shows that an ordinary timer is still served while the two endless ones are pending.
    queue.asyncAfter(1ms, [soon] { soon->set_value(); });
    soon->get_future().wait();
    queue.sync([] {});
    EXPECT_FALSE(ran.load());
    // A successful cancel means the task was still waiting.
    EXPECT_TRUE(queue.cancel(never));
    EXPECT_TRUE(queue.cancel(huge));
}

TEST(SerialQueue, DelayedTasksRunByDueTimeAndCanBeCancelled) {
    SerialQueue queue("timers");
    std::promise<void> done;
    std::vector<int> order;
    // Submitted in the order 3, 99, 2, 1, so the final list shows that the due time decides and
    // not the order of submission.
    queue.asyncAfter(30ms, [&] {
        order.push_back(3);
        done.set_value();
    });
    auto cancelled = queue.asyncAfter(10ms, [&] { order.push_back(99); });
    queue.asyncAfter(20ms, [&] { order.push_back(2); });
    queue.async([&] { order.push_back(1); });
    EXPECT_TRUE(queue.cancel(cancelled));
    // The first cancel took the task out, so the second finds nothing and says so.
    EXPECT_FALSE(queue.cancel(cancelled));
    done.get_future().wait();
    // set_value is called from inside the task, so the future can wake this thread early. The sync
    // waits until the task has really ended.
    queue.sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, ServesAsAMainQueue) {
    SerialQueue serial("as main");
    // The calls go through the base interface, so this covers post, postAfter, cancel and
    // isCurrent as users of a main queue see them.
    MainQueue& queue = serial;
    std::promise<void> done;
    std::vector<int> order;
    bool onItsThread = false;
    queue.postAfter(20ms, [&] {
        order.push_back(2);
        onItsThread = queue.isCurrent();
        done.set_value();
    });
    EXPECT_TRUE(queue.cancel(queue.postAfter(10ms, [&] { order.push_back(99); })));
    queue.post([&] { order.push_back(1); });
    EXPECT_FALSE(queue.isCurrent());
    done.get_future().wait();
    serial.sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(onItsThread);
}

// The end of the scope destroys the queue while tasks are still waiting behind the short sleeps.
// They have to run before the destructor returns, and none may be dropped.
TEST(SerialQueue, DestructorDrainsSubmittedTasks) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue("drain");
        for (int i = 0; i < 50; ++i)
            queue.async([&] {
                std::this_thread::sleep_for(100us);
                ++ran;
            });
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(SerialQueue, DestroyedFromItsOwnTaskDoesNotJoinItself) {
    auto queue = std::make_shared<SerialQueue>("self");
    std::promise<void> destroyed;
    // Taken before the move below, which leaves the shared pointer empty.
    auto* raw = queue.get();
    raw->async([q = std::move(queue), &destroyed]() mutable {
        // The destructor runs on the thread it would normally join, and a thread cannot wait for
        // its own end.
        q.reset(); // the last owner lets go on the queue's own thread
        destroyed.set_value();
    });
    // The five seconds bound a hang; a working queue is ready at once.
    EXPECT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Completion, ResumedExactlyOnceFromAnyThread) {
    Completion<int> completion;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Eight threads race to set the value, and resume returns true for the one that got
            // there first.
            if (completion.resume(i)) ++winners;
        });
    int value = completion.wait();
    // wait() may return while the slower threads have yet to try, so the winners are counted after
    // all have been joined.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_GE(value, 0);
    EXPECT_FALSE(completion.fail(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_EQ(completion.wait(), value); // the first result stays
}

TEST(Completion, CarriesErrorsAndCallsItsCallbackOnceOutsideTheLock) {
    Completion<void> completion;
    int calls = 0;
    completion.onResult([&](const auto& result) {
        ++calls;
        // The second alternative of the result holds the error.
        EXPECT_EQ(result.index(), 1u);
        EXPECT_TRUE(completion.isResumed()); // taking the lock again here must not deadlock
    });
    // A wait that runs out returns nothing and leaves the completion open for a later result.
    EXPECT_FALSE(completion.waitFor(1ms).has_value());
    completion.failWith(std::runtime_error("gone"));
    // Comes after the failure, so it must neither replace the error nor call the callback again.
    completion.resume();
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(completion.wait(), std::runtime_error);
}

// resume must not touch the completion once the waiter can wake, because the waiter may free it at
// that moment. The window is narrow, hence 200 rounds.
TEST(Completion, WaiterMayDestroyItAsSoonAsItWakes) {
    for (int i = 0; i < 200; ++i) {
        auto* completion = new Completion<int>();
        std::thread resumer([completion] { completion->resume(1); });
        EXPECT_EQ(completion->wait(), 1);
        delete completion; // the resumer may still be inside resume()
        resumer.join();
    }
}

TEST(ManualQueue, RunsTimersInVirtualTimeAndCancels) {
    ManualQueue main;
    std::vector<std::string> log;
    main.post([&] { log.push_back("now"); });
    main.postAfter(1s, [&] { log.push_back("1s"); });
    auto t = main.postAfter(500ms, [&] { log.push_back("cancelled"); });
    main.postAfter(2s, [&] {
        log.push_back("2s");
        main.postAfter(0s, [&] { log.push_back("posted at 2s"); });
    });
    EXPECT_TRUE(main.cancel(t));
    // Runs what is due now and does not move the clock, so one task runs and the timers stay.
    EXPECT_EQ(main.runUntilIdle(), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"now"}));
    // Passes the timer at 1 s and stops short of the one at 2 s.
    main.advance(1500ms);
    EXPECT_EQ(log, (std::vector<std::string>{"now", "1s"}));
    EXPECT_EQ(main.now(), 1500ms);
    // The clock reaches exactly 2 s. The task there posts another with no delay, which is due at
    // the same moment and must run within this same call.
    main.advance(500ms);
    EXPECT_EQ(log, (std::vector<std::string>{"now", "1s", "2s", "posted at 2s"}));
    EXPECT_EQ(main.pendingCount(), 0u);
    EXPECT_TRUE(main.isCurrent());
}

// A wait gives the mutex up and takes it back. When the predicate throws, the mutex must still be
// held, so that the destructor of the lock releases it exactly once.
TEST(ConditionVariable, APredicateThatThrowsLeavesTheLockToItsMutexLock) {
    Mutex mutex;
    ConditionVariable changed;
    {
        MutexLock lock(mutex);
        const auto fails = []() -> bool { throw std::runtime_error("predicate"); };
        EXPECT_THROW(changed.wait(lock, fails), std::runtime_error);
        EXPECT_THROW(changed.wait_for(lock, 1h, fails), std::runtime_error);
        // Tried from another thread, because a thread must not call try_lock on a plain mutex it
        // already holds.
        std::thread probe([&] { // still held, by `lock`
            if (!mutex.try_lock()) return;
            ADD_FAILURE() << "the lock was released while its MutexLock still held it";
            mutex.unlock();
        });
        probe.join();
    }
    // Released once, by `lock`: another thread takes it (ThreadSanitizer reports a second release).
    std::thread([&] { MutexLock again(mutex); }).join();
}

TEST(QueueAssert, PassesOnTheQueueAndAbortsOffItNamingTheQueue) {
#ifdef NDEBUG
    GTEST_SKIP() << "the assertion is compiled out with NDEBUG";
#else
    // This style runs the test again in a new process instead of continuing in a bare fork, where
    // the queue threads would not exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the queues below run threads
    SerialQueue serial("KestruneKit.confined");
    ManualQueue main;
    serial.sync([&] { KESTRUNE_ASSERT_ON(serial); });
    // The thread that runs the test counts as the manual queue's own.
    KESTRUNE_ASSERT_ON(main);
    // A queue with a label is named by it; one without, by the expression at the assertion.
    EXPECT_DEATH(KESTRUNE_ASSERT_ON(serial), "must run on the queue \"KestruneKit\\.confined\"");
    // A fresh thread is off the manual queue, so the assertion has to fail there.
    EXPECT_DEATH(std::thread([&] { KESTRUNE_ASSERT_ON(main); }).join(), "must run on the queue \"main\"");
#endif
}

TEST(MonotonicClock, ConvertsSecondsAndNeverDecreases) {
    // Negative and NaN input becomes 0, and anything too large stops at the maximum: 2e10 seconds
    // would be 2e19 nanoseconds, above UINT64_MAX of about 1.8e19.
    EXPECT_EQ(MonotonicClock::nanoseconds(-1), 0u);
    EXPECT_EQ(MonotonicClock::nanoseconds(std::nan("")), 0u);
    EXPECT_EQ(MonotonicClock::nanoseconds(1.5), 1'500'000'000u);
    EXPECT_EQ(MonotonicClock::nanoseconds(INFINITY), UINT64_MAX);
    EXPECT_EQ(MonotonicClock::nanoseconds(2e10), UINT64_MAX);
    uint64_t previous = MonotonicClock::now();
    for (int i = 0; i < 1000; ++i) {
        uint64_t next = MonotonicClock::now();
        EXPECT_GE(next, previous);
        previous = next;
    }
}

TEST(MonotonicClock, ManualClockOverridesWhileItLives) {
    {
        ManualClock clock(42);
        EXPECT_EQ(MonotonicClock::now(), 42u);
        clock.advanceSeconds(0.5);
        // 42 plus half a second, in nanoseconds.
        EXPECT_EQ(MonotonicClock::now(), 500'000'042u);
    }
    EXPECT_GT(MonotonicClock::now(), 0u);
}

TEST(Environment, OverrideAnswersWithoutTouchingTheProcessEnvironment) {
    {
        ScopedEnvironment env([](const std::string& name) -> std::optional<std::string> {
            if (name == "KESTRUNE_TEST_VARIABLE") return "yes";
            return std::nullopt;
        });
        EXPECT_EQ(Environment::get("KESTRUNE_TEST_VARIABLE"), "yes");
        // While the override lives, its "absent" is final: there is no fallback to the process
        // environment, where PATH is set, as the check after the scope shows.
        EXPECT_EQ(Environment::get("PATH"), std::nullopt);
    }
    EXPECT_TRUE(Environment::get("PATH").has_value());
}

TEST(AsyncSequence, DeliversInOrderEndsAndTerminatesOnce) {
    AsyncSequence<int> sequence;
    int terminations = 0;
    sequence.setOnTermination([&] { ++terminations; });
    // The producer works on a copy, and what it yields arrives at the original, so copies share
    // one state.
    std::thread producer([sequence]() mutable {
        for (int i = 0; i < 3; ++i)
            sequence.yield(i);
        sequence.finish();
    });
    std::vector<int> got;
    // next() blocks until a value arrives and returns nothing once the sequence is finished and
    // emptied, which ends the loop.
    while (auto v = sequence.next())
        got.push_back(*v);
    producer.join();
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(sequence.yield(9));
    // finish() has already ended the sequence, so this must not call the handler a second time.
    sequence.terminate();
    EXPECT_EQ(terminations, 1);
}

TEST(Utf8, PrefixNeverCutsASequence) {
    // The characters end at bytes 1, 2, 4, 7 and 11. A limit of 6 would cut the three-byte one
    // that starts at byte 4, so the prefix falls back to 4; a limit of 10 falls back to 7 in the
    // same way.
    const std::string text = "ab\u00e9\u20ac\U0001F600"; // 1, 1, 2, 3 and 4 bytes
    struct Case {
        size_t maxBytes;
        std::string_view expected;
    };
    const Case cases[] = {
        {0, ""},
        {2, "ab"},
        {3, "ab"},
        {4, "ab\u00e9"},
        {6, "ab\u00e9"},
        {7, "ab\u00e9\u20ac"},
        {10, "ab\u00e9\u20ac"},
        {11, text},
        {100, text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxBytes);
        EXPECT_EQ(utf8::prefix(text, c.maxBytes), c.expected);
    }
    // Text that is not UTF-8 where it is cut is cut at the limit, never to nothing.
    EXPECT_EQ(utf8::prefix(std::string(10, '\x8b'), 4), std::string(4, '\x8b'));
}
