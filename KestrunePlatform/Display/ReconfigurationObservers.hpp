#pragma once

#include "KestrunePlatform/Display/DisplayServer.hpp"

#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <map>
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

    mutable Mutex lock_;
    ConditionVariable callbackEnded_;
    std::map<DisplayServer::ObserverID, Observer> observers_ KESTRUNE_GUARDED_BY(lock_);
    DisplayServer::ObserverID next_ KESTRUNE_GUARDED_BY(lock_) = 1;
};

} // namespace kestrune
