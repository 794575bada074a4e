/*
 * Pins down what removing an observer means while notifications run. A removal from another thread
 * returns after the observer's running call has ended, so what the callback uses may then be
 * destroyed, while a callback that removes itself must not wait for its own end.
 */
#include "KestrunePlatform/Display/ReconfigurationObservers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace kestrune;

TEST(ReconfigurationObserversTest, RemovingAnObserverWaitsForItsRunningCall) {
    ReconfigurationObservers observers;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::mutex lock;
    std::vector<std::string> order;
    auto id = observers.add([&](uint32_t, uint32_t) {
        entered.set_value();
        released.wait();
        std::lock_guard guard(lock);
        order.push_back("callback returned");
    });
    std::thread platform([&] { observers.notify(7, DisplayServer::addFlag); });
    entered.get_future().wait();
    std::atomic<bool> removing{false};
    std::thread remover([&] {
        // Set just before remove(), so the callback is released when the remover is about to enter
        // it or already waits there. If remove() didn't wait, "removed" could be recorded first.
        removing = true;
        observers.remove(id);
        std::lock_guard guard(lock);
        order.push_back("removed");
    });
    while (!removing)
        std::this_thread::yield();
    release.set_value();
    remover.join();
    platform.join();
    EXPECT_EQ(order, (std::vector<std::string>{"callback returned", "removed"}));
    EXPECT_EQ(observers.count(), 0u);
}

TEST(ReconfigurationObserversTest, ACallbackMayRemoveItselfAndRemovedObserversAreNotCalled) {
    ReconfigurationObservers observers;
    DisplayServer::ObserverID self = 0;
    int calls = 0;
    // The callback reads `self` by reference, because the identifier exists only after add() has
    // returned.
    self = observers.add([&](uint32_t, uint32_t) {
        ++calls;
        observers.remove(self);
    });
    observers.notify(1, DisplayServer::addFlag);
    observers.notify(1, DisplayServer::addFlag);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(observers.count(), 0u);
}
