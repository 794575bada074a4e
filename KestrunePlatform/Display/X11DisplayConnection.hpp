#pragma once

#include "KestrunePlatform/Display/X11DisplayServer.hpp"
#include "KestrunePlatform/Display/X11Randr.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t edidAtom = 0;
    std::recursive_mutex lock; // one request sequence at a time: a transaction spans several calls of its thread
    Snapshot permanent;
    std::map<xcb_atom_t, Virtual> virtuals;
    std::mutex handlerLock;
    std::function<void()> lostHandler;
    std::atomic<bool> lostReported{false};
    // Where what this connection changed is kept for a later host, should this process be killed.
    std::shared_ptr<DesktopRecord> record;
    std::string recordKey;
    std::string displayName;

    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Writes what is changed now, and what `pending` (an open transaction) is about to change, before it happens.
    void journal(const Snapshot* pending = nullptr);
    // Once, on whichever thread notices first.
    void reportLost();
    bool lost() const { return xcb_connection_has_error(c) != 0; }

    std::optional<x11::Monitor> monitor(DisplayID id) const;
    std::optional<xcb_randr_output_t> primaryOutput() const;

    // Notes the state of what a change is about to touch, once per snapshot.
    void rememberCrtc(Snapshot& s, const x11::Resources& r, xcb_randr_crtc_t crtc);
    void rememberMonitor(Snapshot& s, const x11::Monitor& m) { s.monitors.emplace(m.name, MonitorState{true, m}); }
    void rememberPrimary(Snapshot& s);
    void rememberScreen(Snapshot& s);

    // The server refuses to set a monitor whose name is taken: a monitor that exists is deleted first.
    int32_t setMonitor(const x11::Monitor& m, bool replacing = false);
    int32_t setCrtc(const x11::Resources& r, const x11::Crtc& crtc);
    // The smallest screen holding every active CRTC and monitor, at least `floor`.
    std::pair<uint32_t, uint32_t> neededSize(const x11::Resources& r, std::pair<uint32_t, uint32_t> floor);
    // Puts back what a snapshot holds. The screen first grows to hold both layouts, then takes its size.
    int32_t apply(const Snapshot& s);

    // Lends a placeholder output's CRTC to a new virtual display, and gives it back (with virtual displays).
    void showOnPlaceholder(Virtual& v, const x11::Monitor& m);
    void giveBackPlaceholder(Virtual& v);

    void grab() { xcb_grab_server(c); }
    void ungrab() {
        xcb_ungrab_server(c);
        xcb_flush(c);
    }
};

} // namespace kestrune
