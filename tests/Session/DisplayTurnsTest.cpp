// Sessions take turns at the displays in the order they asked; a turn comes back on the main queue whichever
// thread drops it, and a session that gives its turn up at once hands it straight on.
#include "KestruneHost/Session/DisplayTurns.hpp"
#include "Fakes/Kit/ManualQueue.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace kestrune;

TEST(DisplayTurnsTest, TurnsGoInOrderAndComeBackOnTheMainQueue) {
    auto main = std::make_shared<ManualQueue>();
    auto turns = DisplayTurns::make(main);
    std::vector<std::string> granted;
    DisplayTurns::Turn first, third;
    turns->request([&](DisplayTurns::Turn turn) {
        granted.push_back("first");
        first = std::move(turn);
    });
    EXPECT_EQ(granted, std::vector<std::string>{"first"}); // nobody held it
    // The second gives its turn up as soon as it gets it (its session ended while it waited).
    turns->request([&](DisplayTurns::Turn) { granted.push_back("second"); });
    turns->request([&](DisplayTurns::Turn turn) {
        granted.push_back("third");
        third = std::move(turn);
    });
    main->runUntilIdle();
    EXPECT_EQ(granted.size(), 1u);

    // Dropped on another thread, as a session released on its own queue drops it.
    std::thread([turn = std::move(first)]() mutable { turn.reset(); }).join();
    EXPECT_EQ(granted.size(), 1u);
    main->runUntilIdle();
    EXPECT_EQ(granted, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(turns->held());
    third.reset();
    main->runUntilIdle();
    EXPECT_FALSE(turns->held());
}
