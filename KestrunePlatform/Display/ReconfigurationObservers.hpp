#pragma once

#include "KestrunePlatform/Display/DisplayServer.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kestrune {

// The reconfiguration observers of a display server. Callbacks run without the lock; removing an observer
// waits for its call that is running on another thread (a callback may remove itself).
class ReconfigurationObservers {
public:
    DisplayServer::ObserverID add(DisplayServer::ReconfigurationCallback callback);
    void remove(DisplayServer::ObserverID id);
    void notify(DisplayServer::DisplayID display, uint32_t flags);
    size_t count() const;

private:
    struct Observer {
        DisplayServer::ReconfigurationCallback callback;
        int running = 0;
        std::thread::id callingThread;
    };

    mutable std::mutex lock_;
    std::condition_variable callbackEnded_;
    std::map<DisplayServer::ObserverID, Observer> observers_;
    DisplayServer::ObserverID next_ = 1;
};

} // namespace kestrune
