/*
 * Routes Xlib's process-wide error callbacks to the connection they concern. Opening installs the
 * handlers once, then lists the new connection by display in a mutex-guarded map; a handler looks
 * its display up there and records the error in that object's atomics, or forwards it to the
 * previously installed handler when the display is not listed.
 */
#include "KestrunePlatform/Events/X11Connection.hpp"

#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

namespace kestrune {

struct X11ConnectionHandlers {
    // The connections open in this process, by display.
    struct Registry {
        Mutex lock;
        std::map<Display*, X11Connection*> connections KESTRUNE_GUARDED_BY(lock);
    };
    static Registry& registry() {
        static Registry all;
        return all;
    }
    static inline XErrorHandler previousError = nullptr;
    static inline XIOErrorHandler previousIOError = nullptr;

    static X11Connection* find(Display* display) {
        Registry& all = registry();
        MutexLock guard(all.lock);
        auto it = all.connections.find(display);
        return it == all.connections.end() ? nullptr : it->second;
    }

    static int onError(Display* display, XErrorEvent* event) {
        if (X11Connection* connection = find(display)) {
            // Code before count: a reader who sees the count rise then finds this error's code or
            // a later one.
            connection->lastErrorCode_ = event->error_code;
            ++connection->errorCount_;
            return 0;
        }
        return previousError ? previousError(display, event) : 0;
    }

    // Returning lets Xlib go on to the connection's exit handler, which for ours returns too.
    static int onIOError(Display* display) {
        if (X11Connection* connection = find(display)) {
            connection->lost_ = true;
            return 0;
        }
        return previousIOError ? previousIOError(display) : 0;
    }

    static void onIOErrorExit(Display*, void* connection) { static_cast<X11Connection*>(connection)->lost_ = true; }

    static void install() {
        // Once only: a second XSetErrorHandler call would return onError itself as the previous
        // handler, and an unlisted display's error would then recurse without end.
        static std::once_flag once;
        std::call_once(once, [] {
            previousError = XSetErrorHandler(onError);
            previousIOError = XSetIOErrorHandler(onIOError);
        });
    }
};

std::unique_ptr<X11Connection> X11Connection::open(const std::string& displayName) {
    X11ConnectionHandlers::install();
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) return nullptr;
    return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display) : display_(display) {
    {
        auto& all = X11ConnectionHandlers::registry();
        MutexLock guard(all.lock);
        // Assignment, not insert: a connection still closing on another thread may have left its
        // entry under this reused address.
        all.connections[display] = this;
    }
    // Xlib's default exit handler ends the process even when onIOError has returned.
    XSetIOErrorExitHandler(display, X11ConnectionHandlers::onIOErrorExit, this);
}

X11Connection::~X11Connection() {
    // Closed while still listed, because XCloseDisplay syncs with the server and can raise errors
    // that must still find this object.
    XCloseDisplay(display_);
    auto& all = X11ConnectionHandlers::registry();
    MutexLock guard(all.lock);
    // Another thread's new connection may already have been given the same address.
    if (auto it = all.connections.find(display_); it != all.connections.end() && it->second == this)
        all.connections.erase(it);
}

} // namespace kestrune
