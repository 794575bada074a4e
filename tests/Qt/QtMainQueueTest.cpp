// The main queue on a real Qt event loop.
#include "KestruneHost/App/Qt/QtMainQueue.hpp"
#include "Qt/QtTestApplication.hpp"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <thread>

using namespace kestrune;
using namespace kestrune::testing;
using namespace std::chrono_literals;

namespace {

// Runs the loop until `done` or a generous limit.
template <typename Done> bool runUntil(Done done) {
    // The condition is tested before each pass and once more at the end, so one that already holds
    // runs no events, and one met by the last pass before the ten seconds are up still returns
    // true.
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done() && elapsed.elapsed() < 10'000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    return done();
}

} // namespace

TEST(QtMainQueueTest, TasksRunOnTheLoopInOrderFromAnyThread) {
    qtTestApplication();
    QtMainQueue queue;
    EXPECT_TRUE(queue.isCurrent());
    std::vector<int> ran;
    // Atomic because another thread writes it; starting at true means the final check for false
    // also proves that the write happened.
    std::atomic<bool> offThreadWasCurrent{true};
    queue.post([&] { ran.push_back(1); });
    queue.post([&] { ran.push_back(2); });
    // Joining before the loop runs fixes the order: task 3 is posted after 1 and 2, and all three
    // are waiting when the loop first turns.
    std::thread([&] {
        offThreadWasCurrent = queue.isCurrent();
        queue.post([&] { ran.push_back(3); });
    }).join();
    EXPECT_TRUE(ran.empty()); // nothing runs inside post
    ASSERT_TRUE(runUntil([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(offThreadWasCurrent);
}

TEST(QtMainQueueTest, TimersFireNoEarlierThanDueAndCancelledOnesNever) {
    qtTestApplication();
    QtMainQueue queue;
    // Started before the timer is posted, so the reading taken at firing covers the whole 40 ms
    // delay.
    QElapsedTimer clock;
    clock.start();
    qint64 firedAt = -1;
    bool cancelledRan = false;
    auto id = queue.postAfter(40ms, [&] { firedAt = clock.elapsed(); });
    auto cancelled = queue.postAfter(10ms, [&] { cancelledRan = true; });
    EXPECT_TRUE(queue.cancel(cancelled));
    EXPECT_FALSE(queue.cancel(cancelled));
    std::atomic<bool> fromThread{false};
    // This thread has ended before the loop runs again, so the timer has to fire without any loop
    // on the thread that posted it.
    std::thread([&] { queue.postAfter(5ms, [&] { fromThread = true; }); }).join();
    ASSERT_TRUE(runUntil([&] { return firedAt >= 0 && fromThread; }));
    EXPECT_GE(firedAt, 40);
    EXPECT_FALSE(cancelledRan);
    EXPECT_FALSE(queue.cancel(id)); // already fired
}
