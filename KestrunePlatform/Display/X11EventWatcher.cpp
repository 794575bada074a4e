/*
 * Compares the monitor list with the one kept from the previous round and reports each difference
 * to the observers. Every round waits on the X connection and on the wake descriptor, drops the
 * queued events, then reads the list afresh. A wake or a lost connection ends the loop.
 */
#include "KestrunePlatform/Display/X11EventWatcher.hpp"

#include "KestrunePlatform/Display/X11Randr.hpp"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

namespace kestrune {

using namespace x11;

X11DisplayServer::Watcher::~Watcher() {
    if (c) xcb_disconnect(c);
    if (wake >= 0) ::close(wake);
}

std::map<DisplayServer::DisplayID, Rect> X11DisplayServer::Watcher::current() {
    std::map<DisplayID, Rect> now;
    for (const auto& m : getMonitors(c, root))
        now[m.name] = m.rect();
    return now;
}

void X11DisplayServer::Watcher::run() {
    known = current();
    const int fd = xcb_get_file_descriptor(c);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        int ready = ::poll(fds, 2, 500);
        if (ready < 0 && errno != EINTR) break;
        // After EINTR both revents are still zero, so the round goes on to a fresh read.
        if (fds[1].revents) break;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c))
            std::free(event);
        // Checked before reading: a failed connection yields an empty list, which would look like
        // every monitor being removed.
        if (xcb_connection_has_error(c)) {
            if (onLost) onLost();
            break;
        }
        auto now = current();
        for (const auto& [id, rect] : now) {
            auto before = known.find(id);
            if (before == known.end()) {
                notify(id, beginFlag | addFlag);
                notify(id, addFlag);
            } else if (!(before->second == rect)) {
                notify(id, beginFlag | movedFlag);
                notify(id, movedFlag);
            }
        }
        for (const auto& [id, _] : known)
            if (!now.count(id)) {
                notify(id, beginFlag | removeFlag);
                notify(id, removeFlag);
            }
        known = std::move(now);
    }
}

} // namespace kestrune
