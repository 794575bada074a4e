#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct _XDisplay;

namespace kestrune {

// One Xlib connection with error handling of its own. Xlib's handlers are process-wide, and its defaults end the
// process: on a protocol error (a window or output that vanished mid-query) and on a broken connection. The
// first connection opened here installs a dispatching handler that keeps the errors of these connections to
// themselves and passes every other connection's errors on to the handler that was there before, so other Xlib
// users in the process see what they saw before. A broken connection is marked lost instead of exiting; its
// owner asks `lost()` and stops talking to it. Xlib's own default for a broken connection exits before any
// per-connection exit handler runs, which is why the process-wide handler is needed at all; code that installs a
// handler of its own later takes every connection's errors over.
class X11Connection {
public:
    // An empty name opens $DISPLAY; null when the display does not open.
    static std::unique_ptr<X11Connection> open(const std::string& displayName);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    _XDisplay* display() const { return display_; }
    // The connection broke (the server went away or dropped this client).
    bool lost() const { return lost_.load(); }
    // Protocol errors the server reported on this connection, and the code of the last one.
    uint64_t errorCount() const { return errorCount_.load(); }
    int lastErrorCode() const { return lastErrorCode_.load(); }

private:
    explicit X11Connection(_XDisplay* display);
    friend struct X11ConnectionHandlers;

    _XDisplay* display_;
    std::atomic<bool> lost_{false};
    std::atomic<uint64_t> errorCount_{0};
    std::atomic<int> lastErrorCode_{0};
};

} // namespace kestrune
