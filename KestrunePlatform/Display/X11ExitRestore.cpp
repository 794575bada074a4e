/*
 * Puts an X server's layout back, either at normal process exit or from a saved JSON record. Open
 * connections are registered as weak pointers; the exit handler collects those still alive and
 * undoes each. Repair takes another route to the same end: it fills a new connection with the
 * recorded state and runs the same undo on it. The undo takes the connection's turn itself, so no
 * caller may hold one.
 */
#include "KestrunePlatform/Display/X11ExitRestore.hpp"

#include "KestrunePlatform/Display/X11DisplayConnection.hpp"
#include "KestrunePlatform/Display/X11LayoutRecord.hpp"
#include "KestrunePlatform/Display/X11Randr.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace kestrune {

using namespace x11;

namespace {

// The connections of every open server of this process.
struct Live {
    Mutex lock;
    // Weak, so that being listed here doesn't keep a connection open after its servers and handles
    // have gone.
    std::vector<std::weak_ptr<X11DisplayServer::Connection>> connections KESTRUNE_GUARDED_BY(lock);
};

// Never destroyed: the exit handler may run after static destructors.
Live& live() {
    static auto* live = new Live;
    return *live;
}

} // namespace

void undoEverything(X11DisplayServer::Connection& connection) {
    X11DisplayServer::Connection::Turn turn(connection);
    if (connection.lost()) return;
    connection.grab();
    if (!connection.permanent.empty()) connection.apply(connection.permanent);
    // Emptied once applied, so a second undo doesn't put the same layout back again.
    connection.permanent = {};
    // Each virtual display only grew the screen: the smallest size noted before one is the size before all.
    std::optional<ScreenSize> before;
    for (auto& [name, v] : connection.virtuals) {
        // The CRTC returns to its old mode and place before the monitor it was showing is deleted
        // and before the screen shrinks.
        connection.giveBackPlaceholder(v);
        xcb_randr_delete_monitor(connection.c, connection.root, name);
        // Widened before multiplying: 65535 x 65535 doesn't fit an int. The map is ordered by
        // atom, not by creation, hence the search: with 1920x1080 noted before one display and
        // 3840x1080 before the next, 1920x1080 wins.
        auto area = [](const ScreenSize& s) { return uint64_t(s.width) * s.height; };
        if (!before || area(v.before) < area(*before)) before = v.before;
    }
    // Last of the layout steps, because RandR refuses a screen size that would cut off an active
    // CRTC.
    if (before) {
        X11DisplayServer::Connection::Snapshot back;
        back.screen = before;
        connection.apply(back);
    }
    // A virtual display's handle destroyed after this finds no entry and sends nothing.
    connection.virtuals.clear();
    connection.ungrab();
    connection.journal();
}

void restoreAtExit(const std::shared_ptr<X11DisplayServer::Connection>& connection) {
    auto& all = live();
    MutexLock guard(all.lock);
    // The static's initialiser runs once per process, so however many connections are added, the
    // handler is registered a single time.
    static bool registered = [] { return std::atexit(X11DisplayServer::restoreAllForExit) == 0; }();
    (void)registered;
    auto& connections = all.connections;
    // Expired entries are swept on each addition, which keeps the list from growing as servers are
    // opened and closed.
    connections.erase(std::remove_if(connections.begin(), connections.end(), [](auto& w) { return w.expired(); }),
                      connections.end());
    connections.push_back(connection);
}

void X11DisplayServer::restoreAllForExit() {
    // Strong pointers are gathered under the lock and used after it is released: each connection
    // stays alive while it is undone, and the list isn't locked during requests to the server.
    std::vector<std::shared_ptr<Connection>> connections;
    {
        auto& all = live();
        MutexLock guard(all.lock);
        for (auto& weak : all.connections)
            if (auto connection = weak.lock()) connections.push_back(connection);
    }
    for (auto& connection : connections)
        undoEverything(*connection);
}

std::vector<std::string> X11DisplayServer::repairFromRecord(const Json& part, const std::string& display) {
    // The whole part is read before anything is sent: a malformed one changes nothing.
    Connection::Snapshot layout;
    for (const auto& entry : json::requireMember(part, "crtcs")) {
        Crtc crtc = crtcFrom(entry);
        layout.crtcs[crtc.crtc] = crtc;
    }
    for (const auto& entry : json::requireMember(part, "monitors")) {
        Monitor m = monitorFrom(entry);
        layout.monitors[m.name] = Connection::MonitorState{true, m};
    }
    if (json::optionalMember(part, "primary")) layout.primary = number<uint32_t>(part, "primary");
    if (const Json* screen = json::optionalMember(part, "screen")) layout.screen = screenFrom(*screen);
    std::map<xcb_atom_t, Connection::Virtual> virtuals;
    std::vector<std::string> labels;
    for (const auto& entry : json::requireMember(part, "virtuals")) {
        Connection::Virtual v;
        v.before = screenFrom(json::requireMember(entry, "before"));
        if (const Json* before = json::optionalMember(entry, "placeholderBefore"))
            v.placeholderBefore = crtcFrom(*before);
        v.placeholderModeName = json::requireString(entry, "placeholderModeName");
        virtuals[number<uint32_t>(entry, "name")] = v;
        labels.push_back(json::requireString(entry, "label"));
    }
    const std::string token = json::requireString(part, "server");

    auto connection = std::make_shared<Connection>();
    connection->c = connectWithRandR(display, connection->root);
    // Atoms last as long as the server run that made them. If the token's atom doesn't exist, the
    // recorded ids belong to an earlier run and must not be used; nothing has been changed at this
    // point.
    if (internAtom(connection->c, token, true) == XCB_ATOM_NONE)
        return {"the X server has restarted since; its layout is its own again"};
    connection->edidAtom = internAtom(connection->c, "EDID", true);
    {
        // This turn ends with the block, since undoEverything() takes its own.
        Connection::Turn turn(*connection);
        connection->permanent = layout;
        connection->virtuals = virtuals;
    }
    std::vector<std::string> lines;
    // Two more than the labels: the CRTC line and the screen size line.
    lines.reserve(labels.size() + 2);
    for (const auto& label : labels)
        lines.push_back("removed the virtual display " + label);
    if (!layout.crtcs.empty())
        lines.push_back("put " + std::to_string(layout.crtcs.size()) + " CRTC(s) back as they were");
    undoEverything(*connection);
    // Asks the server for the size rather than quoting the record. The local `virtuals` is a copy
    // and still filled, though the connection's own map has just been cleared.
    if (auto size = getScreenSize(connection->c, connection->root); size && (layout.screen || !virtuals.empty()))
        lines.push_back("the screen is " + std::to_string(size->width) + "x" + std::to_string(size->height) + " again");
    return lines;
}

} // namespace kestrune
