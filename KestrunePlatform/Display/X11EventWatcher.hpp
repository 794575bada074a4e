#pragma once

#include "KestrunePlatform/Display/ReconfigurationObservers.hpp"
#include "KestrunePlatform/Display/X11DisplayServer.hpp"

#include <xcb/xcb.h>

#include <functional>
#include <map>

namespace kestrune {

// The notify-event thread: its own connection, woken by RandR events, by a poll every half second, or by
// `wake` to end; it tells the observers which monitors appeared, moved or went.
struct X11DisplayServer::Watcher {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    int wake = -1;
    ReconfigurationObservers observers;
    std::function<void()> onLost;
    std::map<DisplayID, Rect> known;

    Watcher() = default;
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    void notify(DisplayID id, uint32_t flags) { observers.notify(id, flags); }
    std::map<DisplayID, Rect> current();
    // Monitors set by a client (xrandr --setmonitor) send no event: the list is also read every half second.
    void run();
};

} // namespace kestrune
