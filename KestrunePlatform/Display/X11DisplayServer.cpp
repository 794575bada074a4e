/*
 * Opens the display server, answers questions about its displays and ends it again. Each query
 * takes a Turn and asks the X server afresh, so answers follow changes made by other clients; only
 * what is known of our own virtual displays comes from memory. open() makes two connections, one
 * for requests and one for events, and the constructor starts the thread that serves the second.
 * The destructor undoes the changes before it stops that thread.
 */
#include "KestrunePlatform/Display/X11DisplayServer.hpp"

#include "KestrunePlatform/Display/DesktopRecord.hpp"
#include "KestrunePlatform/Display/Edid.hpp"
#include "KestrunePlatform/Display/X11DisplayConnection.hpp"
#include "KestrunePlatform/Display/X11EventWatcher.hpp"
#include "KestrunePlatform/Display/X11ExitRestore.hpp"
#include "KestrunePlatform/Display/X11Randr.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace kestrune {

using namespace x11;

// The texts are literals, so the pointer outlives the exception object.
const char* X11DisplayServer::Error::what() const noexcept {
    switch (kind) {
    case Case::cannotOpenDisplay:
        return "X11DisplayServer.Error.cannotOpenDisplay";
    case Case::noRandR:
        return "X11DisplayServer.Error.noRandR";
    }
    return "X11DisplayServer.Error";
}

// When the second connection fails to open, the exception releases the first one through its
// shared pointer, and neither a thread nor an exit hook exists yet.
std::shared_ptr<X11DisplayServer> X11DisplayServer::open(const std::string& displayName) {
    auto connection = std::make_shared<Connection>();
    connection->c = connectWithRandR(displayName, connection->root);
    const char* fromEnvironment = std::getenv("DISPLAY");
    // Stores the name in effect, since journal() writes it to the record: the argument if given,
    // else $DISPLAY, else an empty string.
    connection->displayName = !displayName.empty() ? displayName : fromEnvironment ? fromEnvironment : "";
    connection->edidAtom = internAtom(connection->c, "EDID", true);

    // Events are selected on a connection of their own, so they arrive apart from the replies to
    // requests.
    auto watcher = std::make_shared<Watcher>();
    watcher->c = connectWithRandR(displayName, watcher->root);
    watcher->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    xcb_randr_select_input(watcher->c, watcher->root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY);
    // Selecting input has no reply to wait for, so without the flush the request could stay in
    // xcb's buffer and no events would come.
    xcb_flush(watcher->c);

    // The constructor is private, which rules out make_shared.
    auto server = std::shared_ptr<X11DisplayServer>(new X11DisplayServer(connection, watcher));
    restoreAtExit(connection);
    return server;
}

X11DisplayServer::X11DisplayServer(std::shared_ptr<Connection> connection, std::shared_ptr<Watcher> watcher)
    : connection_(std::move(connection)), watcher_(std::move(watcher)) {
    // A weak pointer, so that the watcher, which its thread may hold for longer than this object
    // lives, does not keep the request connection open.
    std::weak_ptr<Connection> weak = connection_;
    watcher_->onLost = [weak] {
        if (auto c = weak.lock()) c->reportLost();
    };
    // The thread gets its own share of the watcher and no pointer to this object. It starts after
    // onLost is set, so it cannot miss the callback.
    auto shared = watcher_;
    std::thread thread([shared] { shared->run(); });
    thread_ = std::move(thread);
}

X11DisplayServer::~X11DisplayServer() {
    // Comes first, while the request connection is still held and can carry the restoring
    // requests.
    undoEverything(*connection_);
    // An eventfd takes writes of 8 bytes, hence the 64-bit value; adding 1 makes it readable and
    // wakes the thread.
    uint64_t one = 1;
    if (::write(watcher_->wake, &one, sizeof one) < 0) { /* the thread also ends with the connection */
    }
    // Dropped from inside an observer call: the thread holds its own share of the watcher and ends by itself.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else if (thread_.joinable())
        thread_.join();
}

void X11DisplayServer::recordChangesIn(std::shared_ptr<DesktopRecord> record) {
    auto& c = *connection_;
    // Held to the end, so no change can slip in between choosing the key and the first write.
    Connection::Turn turn(c);
    if (record) {
        // The token goes to the server before the first part that relies on it.
        internAtom(c.c, DesktopRecord::serverToken(), false);
        c.recordKey = record->newKey("layout");
    } else if (c.record) {
        c.record->setPart(c.recordKey, nullptr);
    }
    c.record = std::move(record);
    // Writes at once what has already changed. With a null record it returns without doing
    // anything, the old part having been withdrawn above.
    c.journal();
}

void X11DisplayServer::setConnectionLostHandler(std::function<void()> handler) {
    // Uses its own lock and not a Turn, so a handler can be set while another thread has a
    // configuration open.
    MutexLock guard(connection_->handlerLock);
    connection_->lostHandler = std::move(handler);
}

bool X11DisplayServer::isConnectionLost() const {
    return connection_->lost();
}

void X11DisplayServer::reportLostIfNeeded() const {
    if (connection_->lost()) connection_->reportLost();
}

// An output whose details cannot be read is left out, so the list can be shorter than the
// monitor's outputs. An unknown display gives an empty list.
std::vector<std::string> X11DisplayServer::outputNames(DisplayID display) const {
    Connection::Turn turn(*connection_);
    std::vector<std::string> names;
    if (auto m = connection_->monitor(display))
        for (auto output : m->outputs)
            if (auto info = getOutput(connection_->c, output, XCB_CURRENT_TIME)) names.push_back(info->name);
    return names;
}

std::pair<uint32_t, uint32_t> X11DisplayServer::screenSize() const {
    Connection::Turn turn(*connection_);
    auto size = getScreenSize(connection_->c, connection_->root);
    // A failed query is reported as 0x0.
    return size ? std::pair<uint32_t, uint32_t>{size->width, size->height} : std::pair<uint32_t, uint32_t>{0, 0};
}

std::vector<DisplayServer::DisplayID> X11DisplayServer::onlineDisplays() const {
    std::vector<DisplayID> ids;
    {
        // The Turn ends with this block, before the loss is reported, so the handler can call back
        // into this server without waiting on a lock its own thread holds.
        Connection::Turn turn(*connection_);
        auto monitors = getMonitors(connection_->c, connection_->root);
        // The main display first, by the rule isMain() follows; the server's order otherwise.
        auto main = mainFlags(monitors);
        // Two passes keep the server's order within each group: for A, B, C with B as the main
        // display the result is B, A, C.
        for (size_t i = 0; i < monitors.size(); ++i)
            if (main[i]) ids.push_back(monitors[i].name);
        for (size_t i = 0; i < monitors.size(); ++i)
            if (!main[i]) ids.push_back(monitors[i].name);
    }
    reportLostIfNeeded();
    return ids;
}

uint32_t X11DisplayServer::vendorNumber(DisplayID display) const {
    auto& c = *connection_;
    Connection::Turn turn(c);
    // Our own virtual displays are looked up first: they have no output to read an EDID from and
    // would end up as 0 below.
    if (auto v = c.virtuals.find(display); v != c.virtuals.end()) return v->second.vendor;
    auto m = c.monitor(display);
    if (!m || m->outputs.empty()) return 0;
    return edidVendor(getEdid(c.c, m->outputs.front(), c.edidAtom));
}

bool X11DisplayServer::isBuiltin(DisplayID display) const {
    // No Turn is taken here because outputNames() takes one itself.
    auto names = outputNames(display);
    return !names.empty() && isBuiltinConnector(names.front());
}

bool X11DisplayServer::isMain(DisplayID display) const {
    Connection::Turn turn(*connection_);
    auto monitors = getMonitors(connection_->c, connection_->root);
    for (const auto& m : monitors)
        if (m.name == display) return isMainAmong(monitors, m);
    return false;
}

std::string X11DisplayServer::screenName(DisplayID display) const {
    auto& c = *connection_;
    Connection::Turn turn(c);
    auto m = c.monitor(display);
    if (!m) return "";
    // Without outputs there is no EDID and no connector, so the text of the name atom serves.
    // Otherwise the EDID name is preferred, then the connector name, and an empty string is the
    // last resort.
    if (m->outputs.empty()) return atomName(c.c, m->name);
    std::string name = edidName(getEdid(c.c, m->outputs.front(), c.edidAtom));
    if (!name.empty()) return name;
    auto output = getOutput(c.c, m->outputs.front(), XCB_CURRENT_TIME);
    return output ? output->name : "";
}

std::optional<DisplayServer::Mode> X11DisplayServer::displayMode(DisplayID display) const {
    auto& c = *connection_;
    Connection::Turn turn(c);
    auto m = c.monitor(display);
    if (!m) return std::nullopt;
    if (m->outputs.empty()) {
        auto v = c.virtuals.find(display);
        // A monitor without outputs that this connection did not make has no known refresh rate,
        // so no mode is reported for it.
        if (v == c.virtuals.end()) return std::nullopt;
        return Mode{m->width, m->height, m->width, m->height, v->second.refreshRate};
    }
    Resources r = getResources(c.c, c.root);
    auto output = getOutput(c.c, m->outputs.front(), r.configTimestamp);
    // An output that is connected to no CRTC is switched off and has no current mode.
    if (!output || !output->crtc) return std::nullopt;
    auto crtc = getCrtc(c.c, output->crtc, r.configTimestamp);
    const xcb_randr_mode_info_t* mode = crtc ? findMode(r, crtc->mode) : nullptr;
    if (!mode) return std::nullopt;
    // RandR lists a mode unrotated, so a quarter turn swaps its sides: 1920x1080 is reported as
    // 1080x1920. The first pair is the monitor's area and can differ from the mode when a CRTC
    // transform scales the picture.
    bool turned = quarterTurn(crtc->rotation);
    return Mode{m->width, m->height, turned ? mode->height : mode->width, turned ? mode->width : mode->height,
                refreshRate(*mode)};
}

Rect X11DisplayServer::bounds(uint32_t displayID) const {
    Connection::Turn turn(*connection_);
    auto m = connection_->monitor(displayID);
    // An unknown display gives an empty rectangle.
    return m ? m->rect() : Rect{};
}

DisplayServer::DisplayID X11DisplayServer::mirrorsDisplay(DisplayID display) const {
    Connection::Turn turn(*connection_);
    auto monitors = getMonitors(connection_->c, connection_->root);
    auto self = std::find_if(monitors.begin(), monitors.end(), [&](const Monitor& m) { return m.name == display; });
    if (self == monitors.end()) return 0;
    // The monitors showing one area form a set; its master is a monitor without outputs, else the primary one,
    // else the first. The master mirrors nothing.
    std::vector<const Monitor*> set;
    // The display itself is always in the set, so a size of 1 means that nothing else shows its
    // area.
    for (const auto& m : monitors)
        if (m.rect() == self->rect()) set.push_back(&m);
    if (set.size() < 2) return 0;
    // Each pass overrides the one before, so the strongest rule runs last. Take A, the primary B
    // and V without outputs on one area: the master goes from A to B to V, so A and B answer V,
    // and V answers 0.
    const Monitor* master = set.front();
    for (const Monitor* m : set)
        if (m->primary) master = m;
    for (const Monitor* m : set)
        if (m->outputs.empty()) master = m;
    return master->name == display ? 0 : master->name;
}

DisplayServer::ObserverID X11DisplayServer::addReconfigurationObserver(ReconfigurationCallback callback) {
    // Observers live with the watcher, so adding or removing one takes no Turn and sends no
    // request.
    return watcher_->observers.add(std::move(callback));
}

void X11DisplayServer::removeReconfigurationObserver(ObserverID id) {
    watcher_->observers.remove(id);
}

uint32_t X11DisplayServer::edidVendor(const std::vector<uint8_t>& edid) {
    return edid::vendor(edid);
}

std::string X11DisplayServer::edidName(const std::vector<uint8_t>& edid) {
    return edid::name(edid);
}

bool X11DisplayServer::isBuiltinConnector(const std::string& outputName) {
    // Only the output name is upper-cased, so the prefixes must be written in capitals: "eDP-1"
    // matches "EDP", while "HDMI-1" matches none. The cast matters because toupper() is undefined
    // for negative char values.
    auto startsWith = [&](const char* prefix) {
        size_t n = std::strlen(prefix);
        if (outputName.size() < n) return false;
        for (size_t i = 0; i < n; ++i)
            if (std::toupper(static_cast<unsigned char>(outputName[i])) != prefix[i]) return false;
        return true;
    };
    return startsWith("EDP") || startsWith("LVDS") || startsWith("DSI");
}

} // namespace kestrune
