#pragma once

#include "KestruneKit/Support/ThreadAnnotations.hpp"
#include "KestrunePlatform/Display/X11DisplayServer.hpp"
#include "KestrunePlatform/Display/X11Randr.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kestrune {

// The request connection of one X11DisplayServer and what this process changed on it: the layout to put back
// and the virtual displays it made.
struct X11DisplayServer::Connection {
    struct MonitorState {
        bool existed = false;
        x11::Monitor monitor;
    };
    struct Snapshot {
        std::map<xcb_randr_crtc_t, x11::Crtc> crtcs;
        std::map<xcb_atom_t, MonitorState> monitors;
        std::optional<xcb_randr_output_t> primary;
        std::optional<x11::ScreenSize> screen;
        bool empty() const { return crtcs.empty() && monitors.empty() && !primary && !screen; }
        // Keeps the older entry: a snapshot holds what was there before the first change.
        void merge(const Snapshot& older);
    };
    struct Virtual {
        uint32_t vendor = 0;
        double refreshRate = 0;
        x11::ScreenSize before;
        // The placeholder CRTC that shows this display (a server with no physical output), as it was, and the
        // mode made for it.
        std::optional<x11::Crtc> placeholderBefore;
        xcb_randr_mode_t placeholderMode = 0;
        std::string placeholderModeName; // named before the mode is made, so that a record can find it
    };

    // Holds `lock` for one request sequence, once no other thread's configuration is open: a configuration
    // spans several calls of the thread that began it, and while it is open (the server grabbed) that thread
    // goes on asking and every other one waits for its end.
    class KESTRUNE_SCOPED_CAPABILITY Turn {
    public:
        explicit Turn(Connection& connection) KESTRUNE_ACQUIRE(connection.lock);
        ~Turn() KESTRUNE_RELEASE();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        Connection& connection_;
    };

    // Set when the connection opens, then only read.
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t edidAtom = 0;
    std::string displayName;

    Mutex lock; // one request sequence at a time
    std::condition_variable_any transactionEnded;
    std::thread::id transactionOwner KESTRUNE_GUARDED_BY(lock);
    int openTransactions KESTRUNE_GUARDED_BY(lock) = 0; // of transactionOwner
    Snapshot permanent KESTRUNE_GUARDED_BY(lock);
    std::map<xcb_atom_t, Virtual> virtuals KESTRUNE_GUARDED_BY(lock);
    // Where what this connection changed is kept for a later host, should this process be killed.
    std::shared_ptr<DesktopRecord> record KESTRUNE_GUARDED_BY(lock);
    std::string recordKey KESTRUNE_GUARDED_BY(lock);

    Mutex handlerLock;
    std::function<void()> lostHandler KESTRUNE_GUARDED_BY(handlerLock);
    std::atomic<bool> lostReported{false};

    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Writes what is changed now, and what `pending` (an open transaction) is about to change, before it happens.
    void journal(const Snapshot* pending = nullptr) KESTRUNE_REQUIRES(lock);
    // Once, on whichever thread notices first.
    void reportLost() KESTRUNE_EXCLUDES(handlerLock);
    bool lost() const { return xcb_connection_has_error(c) != 0; }

    std::optional<x11::Monitor> monitor(DisplayID id) const KESTRUNE_REQUIRES(lock);
    std::optional<xcb_randr_output_t> primaryOutput() const KESTRUNE_REQUIRES(lock);

    // Notes the state of what a change is about to touch, once per snapshot.
    void rememberCrtc(Snapshot& s, const x11::Resources& r, xcb_randr_crtc_t crtc) KESTRUNE_REQUIRES(lock);
    void rememberMonitor(Snapshot& s, const x11::Monitor& m) { s.monitors.emplace(m.name, MonitorState{true, m}); }
    void rememberPrimary(Snapshot& s) KESTRUNE_REQUIRES(lock);
    void rememberScreen(Snapshot& s) KESTRUNE_REQUIRES(lock);

    // The server refuses to set a monitor whose name is taken: a monitor that exists is deleted first.
    int32_t setMonitor(const x11::Monitor& m, bool replacing = false) KESTRUNE_REQUIRES(lock);
    int32_t setCrtc(const x11::Resources& r, const x11::Crtc& crtc) KESTRUNE_REQUIRES(lock);
    // The smallest screen holding every active CRTC and monitor, at least `floor`.
    std::pair<uint32_t, uint32_t> neededSize(const x11::Resources& r, std::pair<uint32_t, uint32_t> floor)
        KESTRUNE_REQUIRES(lock);
    // Puts back what a snapshot holds. The screen first grows to hold both layouts, then takes its size.
    int32_t apply(const Snapshot& s) KESTRUNE_REQUIRES(lock);

    // Lends a placeholder output's CRTC to a new virtual display, and gives it back (with virtual displays).
    void showOnPlaceholder(Virtual& v, const x11::Monitor& m) KESTRUNE_REQUIRES(lock);
    void giveBackPlaceholder(Virtual& v) KESTRUNE_REQUIRES(lock);

    void grab() KESTRUNE_REQUIRES(lock) { xcb_grab_server(c); }
    void ungrab() KESTRUNE_REQUIRES(lock) {
        xcb_ungrab_server(c);
        xcb_flush(c);
    }
};

} // namespace kestrune
