/*
 * Reads and changes one screen's layout through RandR requests and keeps what is needed to undo
 * the changes. Before a change, the remember methods store the present state in a Snapshot and
 * journal() writes it to the record; apply() later sends such a snapshot back through setCrtc()
 * and setMonitor(). The state is shared between threads, so a caller holds a Turn for the whole
 * sequence of requests.
 */
#include "KestrunePlatform/Display/X11DisplayConnection.hpp"

#include "KestrunePlatform/Display/DesktopRecord.hpp"
#include "KestrunePlatform/Display/X11LayoutRecord.hpp"

#include <xcb/xcbext.h>

#include <algorithm>
#include <cstring>
#include <sys/uio.h>

namespace kestrune {

using namespace x11;

// emplace leaves a key that is already there, so on a clash this snapshot's entry stays and the
// argument only fills gaps. journal() relies on that: a CRTC held by both permanent and pending is
// written with its permanent state.
void X11DisplayServer::Connection::Snapshot::merge(const Snapshot& older) {
    for (const auto& [k, v] : older.crtcs)
        crtcs.emplace(k, v);
    for (const auto& [k, v] : older.monitors)
        monitors.emplace(k, v);
    if (!primary) primary = older.primary;
    if (!screen) screen = older.screen;
}

void X11DisplayServer::Connection::journal(const Snapshot* pending) {
    if (!record) return;
    // Works on a copy, so pending changes reach the record without becoming part of permanent.
    Snapshot s = permanent;
    if (pending) s.merge(*pending);
    if (s.empty() && virtuals.empty()) {
        record->setPart(recordKey, nullptr);
        return;
    }
    Json part = Json::object();
    part["kind"] = "layout";
    part["display"] = displayName;
    part["server"] = DesktopRecord::serverToken();
    part["crtcs"] = Json::array();
    for (const auto& [_, crtc] : s.crtcs)
        part["crtcs"].push_back(toJson(crtc));
    part["monitors"] = Json::array();
    // A monitor without an earlier state has nothing to put back, so it is left out; apply() skips
    // such entries too.
    for (const auto& [_, state] : s.monitors)
        if (state.existed) part["monitors"].push_back(toJson(state.monitor));
    // Null means the primary output was not touched, while XCB_NONE is written as the number 0 and
    // means there was none.
    part["primary"] = s.primary ? Json(*s.primary) : Json();
    part["screen"] = s.screen ? toJson(*s.screen) : Json();
    part["virtuals"] = Json::array();
    for (const auto& [name, v] : virtuals) {
        Json entry{{"name", name},
                   {"label", atomName(c, name)},
                   {"before", toJson(v.before)},
                   {"placeholderModeName", v.placeholderModeName}};
        entry["placeholderBefore"] = v.placeholderBefore ? toJson(*v.placeholderBefore) : Json();
        part["virtuals"].push_back(std::move(entry));
    }
    record->setPart(recordKey, std::move(part));
}

// The wait releases the lock while it sleeps, so the owning thread can still take its turns and
// finish. The condition is tested again after each wake-up, because another thread may have opened
// a configuration in between.
X11DisplayServer::Connection::Turn::Turn(Connection& connection) : connection_(connection) {
    connection.lock.lock();
    while (connection.openTransactions > 0 && connection.transactionOwner != std::this_thread::get_id())
        connection.transactionEnded.wait(connection.lock);
}

X11DisplayServer::Connection::Turn::~Turn() {
    connection_.lock.unlock();
}

// The exchange lets just the first caller through, even when two threads notice the loss together.
// A handler installed after that is not called.
void X11DisplayServer::Connection::reportLost() {
    if (lostReported.exchange(true)) return;
    std::function<void()> handler;
    {
        // The handler is copied under the lock and called outside it, so it may itself call
        // setConnectionLostHandler() without a deadlock.
        MutexLock guard(handlerLock);
        handler = lostHandler;
    }
    if (handler) handler();
}

X11DisplayServer::Connection::~Connection() {
    // c is still null when opening the connection threw.
    if (c) xcb_disconnect(c);
}

std::optional<Monitor> X11DisplayServer::Connection::monitor(DisplayID id) const {
    for (auto& m : getMonitors(c, root))
        if (m.name == id) return m;
    return std::nullopt;
}

std::optional<xcb_randr_output_t> X11DisplayServer::Connection::primaryOutput() const {
    Freed<xcb_randr_get_output_primary_reply_t> reply{
        xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr)};
    // No reply means the query failed; a reply holding XCB_NONE means the server has no primary
    // output.
    if (!reply) return std::nullopt;
    return reply->output;
}

void X11DisplayServer::Connection::rememberCrtc(Snapshot& s, const Resources& r, xcb_randr_crtc_t crtc) {
    // The first state noted wins, since a later reading could already contain our own change. A
    // CRTC that cannot be read gets no entry, so apply() leaves it alone.
    if (s.crtcs.count(crtc)) return;
    if (auto state = getCrtc(c, crtc, r.configTimestamp)) s.crtcs.emplace(crtc, *state);
}

void X11DisplayServer::Connection::rememberPrimary(Snapshot& s) {
    if (!s.primary) s.primary = primaryOutput().value_or(XCB_NONE);
}

void X11DisplayServer::Connection::rememberScreen(Snapshot& s) {
    if (!s.screen) s.screen = getScreenSize(c, root);
}

int32_t X11DisplayServer::Connection::setMonitor(const Monitor& m, bool replacing) {
    if (replacing)
        if (int32_t code = checkCode(c, xcb_randr_delete_monitor_checked(c, root, m.name)); code != success)
            return code;
    // The wire form of a monitor: its fixed part followed by the outputs.
    std::vector<uint8_t> buffer(sizeof(xcb_randr_monitor_info_t) + m.outputs.size() * sizeof(xcb_randr_output_t));
    auto* info = reinterpret_cast<xcb_randr_monitor_info_t*>(buffer.data());
    info->name = m.name;
    info->primary = m.primary;
    info->automatic = m.automatic;
    // The count must match the ids copied in behind the fixed part: with two outputs the buffer is
    // 24 + 2 * 4 = 32 bytes.
    info->nOutput = uint16_t(m.outputs.size());
    info->x = m.x;
    info->y = m.y;
    info->width = m.width;
    info->height = m.height;
    info->width_in_millimeters = m.mmWidth;
    info->height_in_millimeters = m.mmHeight;
    if (!m.outputs.empty())
        std::memcpy(buffer.data() + sizeof(xcb_randr_monitor_info_t), m.outputs.data(),
                    m.outputs.size() * sizeof(xcb_randr_output_t));
    // Sent by hand: libxcb-randr 1.15 leaves the padding part of this request uninitialised, which now and then
    // trips xcb's own length assertion.
    xcb_randr_set_monitor_request_t request{};
    request.window = root;
    // xcb_send_request() uses the two entries before the pointer it is given for itself, so the
    // request's own parts start at index 2.
    iovec parts[4];
    parts[2] = {&request, sizeof request};
    parts[3] = {buffer.data(), buffer.size()};
    // The leading 2 counts the parts from index 2 on, and the final 1 marks a request without a
    // reply. Being sent as checked, its error waits for checkCode() instead of arriving as an
    // event.
    xcb_protocol_request_t protocol{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
    return checkCode(c, cookie);
}

int32_t X11DisplayServer::Connection::setCrtc(const Resources& r, const Crtc& crtc) {
    const char* filter = crtc.filter.c_str();
    // The transform goes first because the server holds it as pending until the next CRTC
    // configuration puts it into effect.
    int32_t code = checkCode(c, xcb_randr_set_crtc_transform_checked(c, crtc.crtc, crtc.transform,
                                                                     uint16_t(crtc.filter.size()), filter, 0, nullptr));
    // A server without transforms can still take an identity.
    if (code != success && !(crtc.transform.matrix11 == 65536 && crtc.transform.matrix22 == 65536)) return code;
    Freed<xcb_generic_error_t> error{};
    // A CRTC with mode 0 is being switched off, and the protocol then accepts no outputs, so their
    // count is sent as 0 whatever the list holds.
    Freed<xcb_randr_set_crtc_config_reply_t> reply{xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc.crtc, XCB_CURRENT_TIME, r.configTimestamp, crtc.x, crtc.y, crtc.mode,
                                  crtc.mode ? crtc.rotation : uint16_t(XCB_RANDR_ROTATION_ROTATE_0),
                                  crtc.mode ? uint32_t(crtc.outputs.size()) : 0, crtc.outputs.data()),
        &error.p)};
    if (error) return error->error_code;
    // With neither an error nor a reply, the connection itself has failed.
    if (!reply) return connectionLost;
    return reply->status == XCB_RANDR_SET_CONFIG_SUCCESS ? success : configurationRefused;
}

std::pair<uint32_t, uint32_t> X11DisplayServer::Connection::neededSize(const Resources& r,
                                                                       std::pair<uint32_t, uint32_t> floor) {
    uint32_t w = floor.first, h = floor.second;
    for (auto crtc : r.crtcs)
        if (auto state = getCrtc(c, crtc, r.configTimestamp); state && state->mode) {
            // The sum is clamped at 0 before the cast, as a negative edge would turn into a huge
            // unsigned width. With a floor of 1920x1080, a 1280x1024 CRTC at x 1920 gives
            // 3200x1080.
            w = std::max<uint32_t>(w, uint32_t(std::max(0, state->x + state->width)));
            h = std::max<uint32_t>(h, uint32_t(std::max(0, state->y + state->height)));
        }
    // Monitors count as well as CRTCs, because one without outputs has no CRTC to account for its
    // area.
    for (const auto& m : getMonitors(c, root)) {
        w = std::max<uint32_t>(w, uint32_t(std::max(0, m.x + m.width)));
        h = std::max<uint32_t>(h, uint32_t(std::max(0, m.y + m.height)));
    }
    return {std::max<uint32_t>(w, 1), std::max<uint32_t>(h, 1)};
}

// One failed step does not stop the rest: as much as possible is put back, and the first failure
// is returned.
int32_t X11DisplayServer::Connection::apply(const Snapshot& s) {
    Resources r = getResources(c, root);
    auto now = getScreenSize(c, root);
    if (!now) return connectionLost;
    int32_t first = success;
    auto note = [&first](int32_t code) {
        if (first == success) first = code;
    };
    ScreenSize target = s.screen.value_or(*now);
    // From 1920x1080 to a target of 1280x1440 the interim size is 1920x1440, so neither the
    // present CRTCs nor the restored ones reach past the screen's edge.
    ScreenSize both = sized(*now, std::max(now->width, target.width), std::max(now->height, target.height));
    if (!(both == *now)) note(setScreenSize(c, root, both));
    for (const auto& [_, crtc] : s.crtcs)
        note(setCrtc(r, crtc));
    // Read after the CRTCs are set, since that can change which monitors exist. One that is gone
    // by now is not created again.
    auto monitors = getMonitors(c, root);
    for (const auto& [name, state] : s.monitors) {
        bool exists = std::any_of(monitors.begin(), monitors.end(),
                                  [&wanted = name](const Monitor& m) { return m.name == wanted; });
        if (exists && state.existed) note(setMonitor(state.monitor, true));
    }
    if (s.primary) note(checkCode(c, xcb_randr_set_output_primary_checked(c, root, *s.primary)));
    // Setting CRTCs moves the configuration on, so the states and timestamp read at the start are
    // out of date for neededSize().
    r = getResources(c, root);
    // The target is only a floor: if a monitor still reaches beyond it, the screen stays large
    // enough for that monitor.
    auto size = neededSize(r, {target.width, target.height});
    if (auto current = getScreenSize(c, root);
        current && (current->width != size.first || current->height != size.second))
        note(setScreenSize(c, root,
                           size.first == target.width && size.second == target.height
                               ? target
                               : sized(*current, size.first, size.second)));
    return first;
}

} // namespace kestrune
