#include "KestrunePlatform/Events/X11Connection.hpp"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

namespace kestrune {

struct X11ConnectionHandlers {
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::map<Display*, X11Connection*>& connections() {
        static std::map<Display*, X11Connection*> all;
        return all;
    }
    static inline XErrorHandler previousError = nullptr;
    static inline XIOErrorHandler previousIOError = nullptr;

    static X11Connection* find(Display* display) {
        std::lock_guard<std::mutex> guard(lock());
        auto it = connections().find(display);
        return it == connections().end() ? nullptr : it->second;
    }

    static int onError(Display* display, XErrorEvent* event) {
        if (X11Connection* connection = find(display)) {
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
        std::lock_guard<std::mutex> guard(X11ConnectionHandlers::lock());
        X11ConnectionHandlers::connections()[display] = this;
    }
    XSetIOErrorExitHandler(display, X11ConnectionHandlers::onIOErrorExit, this);
}

X11Connection::~X11Connection() {
    XCloseDisplay(display_);
    std::lock_guard<std::mutex> guard(X11ConnectionHandlers::lock());
    // Another thread's new connection may already have been given the same address.
    auto& all = X11ConnectionHandlers::connections();
    if (auto it = all.find(display_); it != all.end() && it->second == this) all.erase(it);
}

} // namespace kestrune
