#include "KestrunePlatform/Display/X11DisplayServer.hpp"

#include "KestrunePlatform/Display/DesktopRecord.hpp"
#include "KestrunePlatform/Display/ReconfigurationObservers.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace kestrune {

namespace {

template <typename T> struct Freed {
    T* p = nullptr;
    ~Freed() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

int32_t checkCode(xcb_connection_t* c, xcb_void_cookie_t cookie) {
    Freed<xcb_generic_error_t> error{xcb_request_check(c, cookie)};
    if (error) return error->error_code;
    return xcb_connection_has_error(c) ? DisplayServer::connectionLost : DisplayServer::success;
}

struct Monitor {
    xcb_atom_t name = 0;
    bool primary = false;
    bool automatic = false;
    int16_t x = 0, y = 0;
    uint16_t width = 0, height = 0;
    uint32_t mmWidth = 0, mmHeight = 0;
    std::vector<xcb_randr_output_t> outputs;
    Rect rect() const { return Rect{double(x), double(y), double(width), double(height)}; }
};

std::vector<Monitor> getMonitors(xcb_connection_t* c, xcb_window_t root) {
    std::vector<Monitor> result;
    Freed<xcb_randr_get_monitors_reply_t> reply{xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr)};
    if (!reply) return result;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.p); it.rem; xcb_randr_monitor_info_next(&it)) {
        Monitor m;
        m.name = it.data->name;
        m.primary = it.data->primary;
        m.automatic = it.data->automatic;
        m.x = it.data->x;
        m.y = it.data->y;
        m.width = it.data->width;
        m.height = it.data->height;
        m.mmWidth = it.data->width_in_millimeters;
        m.mmHeight = it.data->height_in_millimeters;
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(it.data);
        m.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(it.data));
        result.push_back(std::move(m));
    }
    return result;
}

// The primary monitor; where none is primary (Xvfb, many plain window managers), the one at the origin.
bool isMainAmong(const std::vector<Monitor>& monitors, const Monitor& m) {
    bool anyPrimary = std::any_of(monitors.begin(), monitors.end(), [](const Monitor& other) { return other.primary; });
    return anyPrimary ? m.primary : (m.x == 0 && m.y == 0);
}
std::vector<bool> mainFlags(const std::vector<Monitor>& monitors) {
    std::vector<bool> flags;
    for (const auto& m : monitors) flags.push_back(isMainAmong(monitors, m));
    return flags;
}

struct Resources {
    xcb_timestamp_t configTimestamp = 0;
    std::vector<xcb_randr_crtc_t> crtcs;
    std::vector<xcb_randr_mode_info_t> modes;
    std::vector<std::string> modeNames; // one per mode
};

Resources getResources(xcb_connection_t* c, xcb_window_t root) {
    Resources r;
    Freed<xcb_randr_get_screen_resources_current_reply_t> reply{
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr)};
    if (!reply) return r;
    r.configTimestamp = reply->config_timestamp;
    const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(reply.p);
    r.crtcs.assign(crtcs, crtcs + xcb_randr_get_screen_resources_current_crtcs_length(reply.p));
    const auto* modes = xcb_randr_get_screen_resources_current_modes(reply.p);
    r.modes.assign(modes, modes + xcb_randr_get_screen_resources_current_modes_length(reply.p));
    const auto* names = reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(reply.p));
    const size_t namesLength = size_t(xcb_randr_get_screen_resources_current_names_length(reply.p));
    size_t at = 0;
    for (const auto& mode : r.modes) {
        size_t length = std::min<size_t>(mode.name_len, namesLength - at);
        r.modeNames.emplace_back(names + at, length);
        at += length;
    }
    return r;
}

struct Output {
    std::string name;
    xcb_randr_crtc_t crtc = 0;
    std::vector<xcb_randr_mode_t> modes;
};

std::optional<Output> getOutput(xcb_connection_t* c, xcb_randr_output_t output, xcb_timestamp_t timestamp) {
    Freed<xcb_randr_get_output_info_reply_t> reply{
        xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, timestamp), nullptr)};
    if (!reply) return std::nullopt;
    const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(reply.p));
    const auto* modes = xcb_randr_get_output_info_modes(reply.p);
    return Output{std::string(name, size_t(xcb_randr_get_output_info_name_length(reply.p))), reply->crtc,
                  std::vector<xcb_randr_mode_t>(modes, modes + xcb_randr_get_output_info_modes_length(reply.p))};
}

struct Crtc {
    xcb_randr_crtc_t crtc = 0;
    int16_t x = 0, y = 0;
    uint16_t width = 0, height = 0; // on the screen, after the transform
    xcb_randr_mode_t mode = 0;
    uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
    std::vector<xcb_randr_output_t> outputs;
    xcb_render_transform_t transform{65536, 0, 0, 0, 65536, 0, 0, 0, 65536};
    std::string filter;
};

std::optional<Crtc> getCrtc(xcb_connection_t* c, xcb_randr_crtc_t crtc, xcb_timestamp_t timestamp) {
    Freed<xcb_randr_get_crtc_info_reply_t> reply{
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, timestamp), nullptr)};
    if (!reply) return std::nullopt;
    Crtc result;
    result.crtc = crtc;
    result.x = reply->x;
    result.y = reply->y;
    result.width = reply->width;
    result.height = reply->height;
    result.mode = reply->mode;
    result.rotation = reply->rotation;
    const auto* outputs = xcb_randr_get_crtc_info_outputs(reply.p);
    result.outputs.assign(outputs, outputs + xcb_randr_get_crtc_info_outputs_length(reply.p));
    Freed<xcb_randr_get_crtc_transform_reply_t> transform{
        xcb_randr_get_crtc_transform_reply(c, xcb_randr_get_crtc_transform(c, crtc), nullptr)};
    if (transform) {
        result.transform = transform->current_transform;
        const char* filter = xcb_randr_get_crtc_transform_current_filter_name(transform.p);
        result.filter.assign(filter, size_t(xcb_randr_get_crtc_transform_current_filter_name_length(transform.p)));
    }
    return result;
}

std::vector<uint8_t> getEdid(xcb_connection_t* c, xcb_randr_output_t output, xcb_atom_t edidAtom) {
    if (!edidAtom) return {};
    Freed<xcb_randr_get_output_property_reply_t> reply{xcb_randr_get_output_property_reply(
        c, xcb_randr_get_output_property(c, output, edidAtom, XCB_ATOM_ANY, 0, 256, 0, 0), nullptr)};
    if (!reply || reply->format != 8) return {};
    const uint8_t* data = xcb_randr_get_output_property_data(reply.p);
    return std::vector<uint8_t>(data, data + xcb_randr_get_output_property_data_length(reply.p));
}

std::string atomName(xcb_connection_t* c, xcb_atom_t atom) {
    Freed<xcb_get_atom_name_reply_t> reply{xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr)};
    if (!reply) return "";
    return std::string(xcb_get_atom_name_name(reply.p), size_t(xcb_get_atom_name_name_length(reply.p)));
}

xcb_atom_t internAtom(xcb_connection_t* c, const std::string& name, bool onlyIfExists) {
    Freed<xcb_intern_atom_reply_t> reply{
        xcb_intern_atom_reply(c, xcb_intern_atom(c, onlyIfExists, uint16_t(name.size()), name.data()), nullptr)};
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

struct ScreenSize {
    uint16_t width = 0, height = 0;
    uint32_t mmWidth = 0, mmHeight = 0;
    friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

std::optional<ScreenSize> getScreenSize(xcb_connection_t* c, xcb_window_t root) {
    // RRGetScreenInfo tells the size in millimetres too; its size list is not needed.
    Freed<xcb_randr_get_screen_info_reply_t> info{xcb_randr_get_screen_info_reply(c, xcb_randr_get_screen_info(c, root), nullptr)};
    Freed<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr)};
    if (!geometry) return std::nullopt;
    ScreenSize size{geometry->width, geometry->height, 0, 0};
    if (info) {
        auto sizes = xcb_randr_get_screen_info_sizes(info.p);
        int count = xcb_randr_get_screen_info_sizes_length(info.p);
        if (info->sizeID < count) {
            size.mmWidth = sizes[info->sizeID].mwidth;
            size.mmHeight = sizes[info->sizeID].mheight;
        }
    }
    return size;
}

// Keeps the screen's resolution; 96 dpi for a screen that reports none.
ScreenSize sized(const ScreenSize& now, uint32_t width, uint32_t height) {
    auto mm = [](uint32_t pixels, uint32_t nowPixels, uint32_t nowMm) {
        if (nowPixels && nowMm) return uint32_t(std::lround(double(pixels) * nowMm / nowPixels));
        return uint32_t(std::lround(pixels * 25.4 / 96));
    };
    return ScreenSize{uint16_t(width), uint16_t(height), mm(width, now.width, now.mmWidth),
                      mm(height, now.height, now.mmHeight)};
}

std::pair<uint16_t, uint16_t> maxScreenSize(xcb_connection_t* c, xcb_window_t root) {
    Freed<xcb_randr_get_screen_size_range_reply_t> reply{
        xcb_randr_get_screen_size_range_reply(c, xcb_randr_get_screen_size_range(c, root), nullptr)};
    if (!reply) return {0, 0};
    return {reply->max_width, reply->max_height};
}

int32_t setScreenSize(xcb_connection_t* c, xcb_window_t root, const ScreenSize& size) {
    return checkCode(c, xcb_randr_set_screen_size_checked(c, root, size.width, size.height, size.mmWidth, size.mmHeight));
}

const xcb_randr_mode_info_t* findMode(const Resources& r, xcb_randr_mode_t mode) {
    for (const auto& m : r.modes)
        if (m.id == mode) return &m;
    return nullptr;
}

double refreshRate(const xcb_randr_mode_info_t& m) {
    double vTotal = m.vtotal;
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) vTotal *= 2;
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) vTotal /= 2;
    // Xvfb's modes carry no clocks.
    if (m.htotal == 0 || vTotal == 0) return 0;
    return double(m.dot_clock) / (double(m.htotal) * vTotal);
}

bool quarterTurn(uint16_t rotation) {
    return (rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) != 0;
}

Crtc withMode(Crtc crtc, xcb_randr_mode_t mode) {
    crtc.mode = mode;
    return crtc;
}

int32_t toFixed(double value) {
    return int32_t(std::lround(value * 65536.0));
}

// ---- the layout as a record keeps it ----

// A number of a record's part within the range of its X field; throws JsonError otherwise.
template <typename T> T number(const Json& object, const std::string& key) {
    auto value = json::requireInt64(object, key);
    if (value < int64_t(std::numeric_limits<T>::min()) || value > int64_t(std::numeric_limits<T>::max()))
        throw std::out_of_range("record field " + key + " out of range");
    return T(value);
}
template <typename T> std::vector<T> numbers(const Json& object, const std::string& key) {
    std::vector<T> values;
    const Json& list = json::requireMember(object, key);
    if (!list.is_array() || list.size() > 256) throw std::out_of_range("record field " + key + " is no short list");
    for (const auto& value : list) {
        auto v = json::asInt64(value, key);
        if (v < int64_t(std::numeric_limits<T>::min()) || v > int64_t(std::numeric_limits<T>::max()))
            throw std::out_of_range("record field " + key + " out of range");
        values.push_back(T(v));
    }
    return values;
}

Json toJson(const Crtc& crtc) {
    const auto& t = crtc.transform;
    return Json{{"crtc", crtc.crtc},
                {"x", crtc.x},
                {"y", crtc.y},
                {"width", crtc.width},
                {"height", crtc.height},
                {"mode", crtc.mode},
                {"rotation", crtc.rotation},
                {"outputs", crtc.outputs},
                {"transform", std::vector<int32_t>{t.matrix11, t.matrix12, t.matrix13, t.matrix21, t.matrix22,
                                                   t.matrix23, t.matrix31, t.matrix32, t.matrix33}},
                {"filter", crtc.filter}};
}
Crtc crtcFrom(const Json& j) {
    Crtc crtc;
    crtc.crtc = number<uint32_t>(j, "crtc");
    crtc.x = number<int16_t>(j, "x");
    crtc.y = number<int16_t>(j, "y");
    crtc.width = number<uint16_t>(j, "width");
    crtc.height = number<uint16_t>(j, "height");
    crtc.mode = number<uint32_t>(j, "mode");
    crtc.rotation = number<uint16_t>(j, "rotation");
    crtc.outputs = numbers<uint32_t>(j, "outputs");
    auto m = numbers<int32_t>(j, "transform");
    if (m.size() != 9) throw std::out_of_range("record field transform is not a 3x3 matrix");
    crtc.transform = xcb_render_transform_t{m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]};
    crtc.filter = json::requireString(j, "filter").substr(0, 64);
    return crtc;
}
Json toJson(const Monitor& m) {
    return Json{{"name", m.name},
                {"primary", m.primary},
                {"automatic", m.automatic},
                {"x", m.x},
                {"y", m.y},
                {"width", m.width},
                {"height", m.height},
                {"mmWidth", m.mmWidth},
                {"mmHeight", m.mmHeight},
                {"outputs", m.outputs}};
}
Monitor monitorFrom(const Json& j) {
    Monitor m;
    m.name = number<uint32_t>(j, "name");
    m.primary = json::requireBool(j, "primary");
    m.automatic = json::requireBool(j, "automatic");
    m.x = number<int16_t>(j, "x");
    m.y = number<int16_t>(j, "y");
    m.width = number<uint16_t>(j, "width");
    m.height = number<uint16_t>(j, "height");
    m.mmWidth = number<uint32_t>(j, "mmWidth");
    m.mmHeight = number<uint32_t>(j, "mmHeight");
    m.outputs = numbers<uint32_t>(j, "outputs");
    return m;
}
Json toJson(const ScreenSize& size) {
    return Json{{"width", size.width}, {"height", size.height}, {"mmWidth", size.mmWidth}, {"mmHeight", size.mmHeight}};
}
ScreenSize screenFrom(const Json& j) {
    return ScreenSize{number<uint16_t>(j, "width"), number<uint16_t>(j, "height"), number<uint32_t>(j, "mmWidth"),
                      number<uint32_t>(j, "mmHeight")};
}

} // namespace

// ---- the request connection ----

struct X11DisplayServer::Connection {
    struct MonitorState {
        bool existed = false;
        Monitor monitor;
    };
    struct Snapshot {
        std::map<xcb_randr_crtc_t, Crtc> crtcs;
        std::map<xcb_atom_t, MonitorState> monitors;
        std::optional<xcb_randr_output_t> primary;
        std::optional<ScreenSize> screen;
        bool empty() const { return crtcs.empty() && monitors.empty() && !primary && !screen; }
        // Keeps the older entry: a snapshot holds what was there before the first change.
        void merge(const Snapshot& older) {
            for (const auto& [k, v] : older.crtcs) crtcs.emplace(k, v);
            for (const auto& [k, v] : older.monitors) monitors.emplace(k, v);
            if (!primary) primary = older.primary;
            if (!screen) screen = older.screen;
        }
    };
    struct Virtual {
        uint32_t vendor = 0;
        double refreshRate = 0;
        ScreenSize before;
        // The placeholder CRTC that shows this display (a server with no physical output), as it was, and the
        // mode made for it.
        std::optional<Crtc> placeholderBefore;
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

    // Writes what is changed now, and what `pending` (an open transaction) is about to change, before it happens.
    void journal(const Snapshot* pending = nullptr) {
        if (!record) return;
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
        for (const auto& [_, state] : s.monitors)
            if (state.existed) part["monitors"].push_back(toJson(state.monitor));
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

    // Once, on whichever thread notices first.
    void reportLost() {
        if (lostReported.exchange(true)) return;
        std::function<void()> handler;
        {
            std::lock_guard guard(handlerLock);
            handler = lostHandler;
        }
        if (handler) handler();
    }

    ~Connection() {
        if (c) xcb_disconnect(c);
    }
    bool lost() const { return xcb_connection_has_error(c) != 0; }

    std::optional<Monitor> monitor(DisplayID id) const {
        for (auto& m : getMonitors(c, root))
            if (m.name == id) return m;
        return std::nullopt;
    }
    std::optional<xcb_randr_output_t> primaryOutput() const {
        Freed<xcb_randr_get_output_primary_reply_t> reply{
            xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr)};
        if (!reply) return std::nullopt;
        return reply->output;
    }

    // Notes the state of what a change is about to touch, once per snapshot.
    void rememberCrtc(Snapshot& s, const Resources& r, xcb_randr_crtc_t crtc) {
        if (s.crtcs.count(crtc)) return;
        if (auto state = getCrtc(c, crtc, r.configTimestamp)) s.crtcs.emplace(crtc, *state);
    }
    void rememberMonitor(Snapshot& s, const Monitor& m) { s.monitors.emplace(m.name, MonitorState{true, m}); }
    void rememberPrimary(Snapshot& s) {
        if (!s.primary) s.primary = primaryOutput().value_or(XCB_NONE);
    }
    void rememberScreen(Snapshot& s) {
        if (!s.screen) s.screen = getScreenSize(c, root);
    }

    // The server refuses to set a monitor whose name is taken: a monitor that exists is deleted first.
    int32_t setMonitor(const Monitor& m, bool replacing = false) {
        if (replacing)
            if (int32_t code = checkCode(c, xcb_randr_delete_monitor_checked(c, root, m.name)); code != success)
                return code;
        // The wire form of a monitor: its fixed part followed by the outputs.
        std::vector<uint8_t> buffer(sizeof(xcb_randr_monitor_info_t) + m.outputs.size() * sizeof(xcb_randr_output_t));
        auto* info = reinterpret_cast<xcb_randr_monitor_info_t*>(buffer.data());
        info->name = m.name;
        info->primary = m.primary;
        info->automatic = m.automatic;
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
        iovec parts[4];
        parts[2] = {&request, sizeof request};
        parts[3] = {buffer.data(), buffer.size()};
        xcb_protocol_request_t protocol{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
        xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
        return checkCode(c, cookie);
    }

    int32_t setCrtc(const Resources& r, const Crtc& crtc) {
        const char* filter = crtc.filter.c_str();
        int32_t code = checkCode(c, xcb_randr_set_crtc_transform_checked(c, crtc.crtc, crtc.transform,
                                                                          uint16_t(crtc.filter.size()), filter, 0, nullptr));
        // A server without transforms can still take an identity.
        if (code != success && !(crtc.transform.matrix11 == 65536 && crtc.transform.matrix22 == 65536)) return code;
        Freed<xcb_generic_error_t> error{};
        Freed<xcb_randr_set_crtc_config_reply_t> reply{xcb_randr_set_crtc_config_reply(
            c,
            xcb_randr_set_crtc_config(c, crtc.crtc, XCB_CURRENT_TIME, r.configTimestamp, crtc.x, crtc.y,
                                      crtc.mode, crtc.mode ? crtc.rotation : uint16_t(XCB_RANDR_ROTATION_ROTATE_0),
                                      crtc.mode ? uint32_t(crtc.outputs.size()) : 0, crtc.outputs.data()),
            &error.p)};
        if (error) return error->error_code;
        if (!reply) return connectionLost;
        return reply->status == XCB_RANDR_SET_CONFIG_SUCCESS ? success : configurationRefused;
    }

    // The smallest screen holding every active CRTC and monitor, at least `floor`.
    std::pair<uint32_t, uint32_t> neededSize(const Resources& r, std::pair<uint32_t, uint32_t> floor) {
        uint32_t w = floor.first, h = floor.second;
        for (auto crtc : r.crtcs)
            if (auto state = getCrtc(c, crtc, r.configTimestamp); state && state->mode) {
                w = std::max<uint32_t>(w, uint32_t(std::max(0, state->x + state->width)));
                h = std::max<uint32_t>(h, uint32_t(std::max(0, state->y + state->height)));
            }
        for (const auto& m : getMonitors(c, root)) {
            w = std::max<uint32_t>(w, uint32_t(std::max(0, m.x + m.width)));
            h = std::max<uint32_t>(h, uint32_t(std::max(0, m.y + m.height)));
        }
        return {std::max<uint32_t>(w, 1), std::max<uint32_t>(h, 1)};
    }

    // Puts back what a snapshot holds. The screen first grows to hold both layouts, then takes its size.
    int32_t apply(const Snapshot& s) {
        Resources r = getResources(c, root);
        auto now = getScreenSize(c, root);
        if (!now) return connectionLost;
        int32_t first = success;
        auto note = [&first](int32_t code) {
            if (first == success) first = code;
        };
        ScreenSize target = s.screen.value_or(*now);
        ScreenSize both = sized(*now, std::max(now->width, target.width), std::max(now->height, target.height));
        if (!(both == *now)) note(setScreenSize(c, root, both));
        for (const auto& [_, crtc] : s.crtcs) note(setCrtc(r, crtc));
        auto monitors = getMonitors(c, root);
        for (const auto& [name, state] : s.monitors) {
            bool exists = std::any_of(monitors.begin(), monitors.end(), [&wanted = name](const Monitor& m) { return m.name == wanted; });
            if (exists && state.existed) note(setMonitor(state.monitor, true));
        }
        if (s.primary) note(checkCode(c, xcb_randr_set_output_primary_checked(c, root, *s.primary)));
        r = getResources(c, root);
        auto size = neededSize(r, {target.width, target.height});
        if (auto current = getScreenSize(c, root); current && (current->width != size.first || current->height != size.second))
            note(setScreenSize(c, root, size.first == target.width && size.second == target.height
                                            ? target
                                            : sized(*current, size.first, size.second)));
        return first;
    }

    // RandR keeps the pointer inside what some CRTC shows, so a display no CRTC shows cannot be pointed at. On a
    // server whose every lit output is a placeholder (no EDID: Xvfb's "screen"), nobody sees those outputs: the
    // first one's CRTC shows the virtual display instead, which so becomes the desktop.
    void showOnPlaceholder(Virtual& v, const Monitor& m) {
        for (const auto& [_, other] : virtuals)
            if (other.placeholderBefore) return; // shows another virtual display already
        Resources r = getResources(c, root);
        std::optional<Crtc> lit;
        for (auto crtc : r.crtcs) {
            auto state = getCrtc(c, crtc, r.configTimestamp);
            if (!state || !state->mode || state->outputs.empty()) continue;
            for (auto output : state->outputs)
                if (X11DisplayServer::edidVendor(getEdid(c, output, edidAtom)) != 0) return; // a physical display
            if (!lit) lit = state;
        }
        if (!lit) return;
        std::string name = "kestrune-" + std::to_string(m.width) + "x" + std::to_string(m.height);
        v.placeholderBefore = lit;
        v.placeholderModeName = name;
        journal();
        auto undo = [&] {
            v.placeholderBefore.reset();
            v.placeholderModeName.clear();
            journal();
        };
        xcb_randr_mode_info_t info{};
        info.width = m.width;
        info.height = m.height;
        info.htotal = m.width;
        info.vtotal = m.height;
        info.dot_clock = uint32_t(std::min<uint64_t>(uint64_t(m.width) * m.height * 60, UINT32_MAX));
        info.name_len = uint16_t(name.size());
        Freed<xcb_randr_create_mode_reply_t> created{xcb_randr_create_mode_reply(
            c, xcb_randr_create_mode(c, root, info, uint32_t(name.size()), name.c_str()), nullptr)};
        if (!created) return undo();
        xcb_randr_mode_t mode = created->mode;
        if (checkCode(c, xcb_randr_add_output_mode_checked(c, lit->outputs.front(), mode)) != success) {
            xcb_randr_destroy_mode(c, mode);
            return undo();
        }
        Crtc shown = withMode(*lit, mode);
        shown.x = m.x;
        shown.y = m.y;
        if (setCrtc(r, shown) != success) {
            xcb_randr_delete_output_mode(c, lit->outputs.front(), mode);
            xcb_randr_destroy_mode(c, mode);
            return undo();
        }
        v.placeholderMode = mode;
    }
    void giveBackPlaceholder(Virtual& v) {
        if (!v.placeholderBefore) return;
        Resources r = getResources(c, root);
        setCrtc(r, *v.placeholderBefore);
        // A virtual display read back from a record knows its mode by name only.
        xcb_randr_mode_t mode = v.placeholderMode;
        if (!mode)
            for (size_t i = 0; i < r.modes.size(); ++i)
                if (r.modeNames[i] == v.placeholderModeName) mode = r.modes[i].id;
        if (mode) {
            if (!v.placeholderBefore->outputs.empty())
                xcb_randr_delete_output_mode(c, v.placeholderBefore->outputs.front(), mode);
            xcb_randr_destroy_mode(c, mode);
        }
        v.placeholderBefore.reset();
        v.placeholderModeName.clear();
    }

    void grab() { xcb_grab_server(c); }
    void ungrab() {
        xcb_ungrab_server(c);
        xcb_flush(c);
    }
};

// ---- the notify-event thread ----

struct X11DisplayServer::Watcher {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    int wake = -1;
    ReconfigurationObservers observers;
    std::function<void()> onLost;
    std::map<DisplayID, Rect> known;

    ~Watcher() {
        if (c) xcb_disconnect(c);
        if (wake >= 0) ::close(wake);
    }

    void notify(DisplayID id, uint32_t flags) { observers.notify(id, flags); }

    std::map<DisplayID, Rect> current() {
        std::map<DisplayID, Rect> now;
        for (const auto& m : getMonitors(c, root)) now[m.name] = m.rect();
        return now;
    }

    // Monitors set by a client (xrandr --setmonitor) send no event: the list is also read every half second.
    void run() {
        known = current();
        const int fd = xcb_get_file_descriptor(c);
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            int ready = ::poll(fds, 2, 500);
            if (ready < 0 && errno != EINTR) break;
            if (fds[1].revents) break;
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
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
};

// ---- process-wide exit path ----

namespace {

// Never destroyed: the exit handler may run after static destructors.
std::mutex& liveLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::vector<std::weak_ptr<X11DisplayServer::Connection>>& liveConnections() {
    static auto* live = new std::vector<std::weak_ptr<X11DisplayServer::Connection>>;
    return *live;
}

void undoEverything(X11DisplayServer::Connection& connection) {
    std::lock_guard guard(connection.lock);
    if (connection.lost()) return;
    connection.grab();
    if (!connection.permanent.empty()) connection.apply(connection.permanent);
    connection.permanent = {};
    // Each virtual display only grew the screen: the smallest size noted before one is the size before all.
    std::optional<ScreenSize> before;
    for (auto& [name, v] : connection.virtuals) {
        connection.giveBackPlaceholder(v);
        xcb_randr_delete_monitor(connection.c, connection.root, name);
        auto area = [](const ScreenSize& s) { return uint64_t(s.width) * s.height; };
        if (!before || area(v.before) < area(*before)) before = v.before;
    }
    if (before) {
        X11DisplayServer::Connection::Snapshot back;
        back.screen = before;
        connection.apply(back);
    }
    connection.virtuals.clear();
    connection.ungrab();
    connection.journal();
}

} // namespace

void X11DisplayServer::restoreAllForExit() {
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard guard(liveLock());
        for (auto& weak : liveConnections())
            if (auto connection = weak.lock()) live.push_back(connection);
    }
    for (auto& connection : live) undoEverything(*connection);
}

// ---- the configuration transaction ----

class X11DisplayServer::X11Configuration final : public Configuration {
public:
    explicit X11Configuration(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {
        // Held until complete() or cancel(): nobody else sees the half-made change.
        connection_->lock.lock();
        connection_->grab();
        resources_ = getResources(connection_->c, connection_->root);
        connection_->rememberScreen(before_);
    }
    ~X11Configuration() override {
        if (open_) cancel();
    }

    int32_t configureOrigin(DisplayID display, int32_t x, int32_t y) override {
        auto& c = *connection_;
        if (c.lost()) return connectionLost;
        auto monitor = c.monitor(display);
        if (!monitor) return noSuchDisplay;
        if (x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX) return doesNotFit;
        c.rememberPrimary(before_);
        if (monitor->outputs.empty()) {
            // A monitor of no output (a virtual display) is a rectangle of the screen: move it and make it primary.
            c.rememberMonitor(before_, *monitor);
            c.journal(&before_);
            Monitor moved = *monitor;
            moved.x = int16_t(x);
            moved.y = int16_t(y);
            moved.primary = true;
            if (int32_t code = checkCode(c.c, xcb_randr_set_output_primary_checked(c.c, c.root, XCB_NONE)); code != success)
                return code;
            return c.setMonitor(moved, true);
        }
        auto output = getOutput(c.c, monitor->outputs.front(), resources_.configTimestamp);
        if (!output || !output->crtc) return cannotScanOut;
        c.rememberCrtc(before_, resources_, output->crtc);
        c.journal(&before_);
        auto crtc = getCrtc(c.c, output->crtc, resources_.configTimestamp);
        if (!crtc) return cannotScanOut;
        crtc->x = int16_t(x);
        crtc->y = int16_t(y);
        if (int32_t code = c.setCrtc(resources_, *crtc); code != success) return code;
        return checkCode(c.c, xcb_randr_set_output_primary_checked(c.c, c.root, monitor->outputs.front()));
    }

    int32_t configureMirror(DisplayID display, DisplayID master) override {
        auto& c = *connection_;
        if (c.lost()) return connectionLost;
        auto monitor = c.monitor(display);
        if (!monitor) return noSuchDisplay;
        if (monitor->outputs.empty()) return cannotScanOut;
        auto output = getOutput(c.c, monitor->outputs.front(), resources_.configTimestamp);
        if (!output || !output->crtc) return cannotScanOut;
        c.rememberCrtc(before_, resources_, output->crtc);
        c.journal(&before_);
        if (master == 0) {
            auto it = before_.crtcs.find(output->crtc);
            return it == before_.crtcs.end() ? success : c.setCrtc(resources_, it->second);
        }
        auto target = c.monitor(master);
        if (!target) return noSuchDisplay;
        auto crtc = getCrtc(c.c, output->crtc, resources_.configTimestamp);
        const xcb_randr_mode_info_t* mode = crtc ? findMode(resources_, crtc->mode) : nullptr;
        if (!crtc || !mode) return cannotScanOut;
        crtc->x = target->x;
        crtc->y = target->y;
        crtc->transform = xcb_render_transform_t{65536, 0, 0, 0, 65536, 0, 0, 0, 65536};
        crtc->filter.clear();
        // A mode of the master's own size shows it unscaled; otherwise the CRTC keeps its mode and a transform
        // scales the master's area onto it.
        bool turned = quarterTurn(crtc->rotation);
        for (auto id : output->modes)
            if (const auto* m = findMode(resources_, id);
                m && (turned ? m->height : m->width) == target->width && (turned ? m->width : m->height) == target->height)
                return c.setCrtc(resources_, withMode(*crtc, id));
        double modeWidth = turned ? mode->height : mode->width;
        double modeHeight = turned ? mode->width : mode->height;
        if (modeWidth != target->width || modeHeight != target->height) {
            crtc->transform.matrix11 = toFixed(target->width / modeWidth);
            crtc->transform.matrix22 = toFixed(target->height / modeHeight);
            crtc->filter = "bilinear";
        }
        return c.setCrtc(resources_, *crtc);
    }

    int32_t complete() override {
        auto& c = *connection_;
        if (c.lost()) {
            finish();
            return connectionLost;
        }
        // The screen shrinks or grows to the new layout.
        c.journal(&before_);
        Resources r = getResources(c.c, c.root);
        auto size = c.neededSize(r, {1, 1});
        auto max = maxScreenSize(c.c, c.root);
        int32_t code = success;
        if (size.first > max.first || size.second > max.second) {
            code = doesNotFit;
        } else if (auto now = getScreenSize(c.c, c.root); now && (now->width != size.first || now->height != size.second)) {
            code = setScreenSize(c.c, c.root, sized(*now, size.first, size.second));
        }
        if (code != success) {
            c.apply(before_); // a transaction that fails changes nothing
        } else {
            Snapshot merged = c.permanent;
            merged.merge(before_);
            c.permanent = std::move(merged);
        }
        finish();
        return code;
    }

    void cancel() override {
        if (!open_) return;
        if (!connection_->lost()) connection_->apply(before_);
        finish();
    }

private:
    using Snapshot = Connection::Snapshot;
    void finish() {
        if (!open_) return;
        open_ = false;
        connection_->ungrab();
        connection_->journal();
        connection_->lock.unlock();
    }

    std::shared_ptr<Connection> connection_;
    Resources resources_;
    Snapshot before_;
    bool open_ = true;
};

// ---- virtual displays ----

class X11DisplayServer::X11Virtual final : public VirtualHandle {
public:
    X11Virtual(std::shared_ptr<Connection> connection, xcb_atom_t name)
        : connection_(std::move(connection)), name_(name) {}
    ~X11Virtual() override {
        auto& c = *connection_;
        std::lock_guard guard(c.lock);
        auto it = c.virtuals.find(name_);
        if (it == c.virtuals.end() || c.lost()) return; // removed already, at exit
        ScreenSize before = it->second.before;
        c.grab();
        c.giveBackPlaceholder(it->second);
        xcb_randr_delete_monitor(c.c, c.root, name_);
        Connection::Snapshot back;
        back.screen = before;
        c.apply(back);
        c.ungrab();
        c.virtuals.erase(it);
        c.journal();
    }
    DisplayID displayID() const override { return name_; }
    bool applySettings(const VirtualSettings& settings) override {
        // One pixel space on X: the mode's point size is kept by the caller, its refresh rate is reported here.
        if (settings.modes.empty()) return false;
        const auto& mode = settings.modes.front();
        if (mode.width < 1 || mode.height < 1 || !std::isfinite(mode.refreshRate) || mode.refreshRate <= 0) return false;
        std::lock_guard guard(connection_->lock);
        auto it = connection_->virtuals.find(name_);
        if (it == connection_->virtuals.end()) return false;
        it->second.refreshRate = mode.refreshRate;
        return true;
    }

private:
    std::shared_ptr<Connection> connection_;
    xcb_atom_t name_;
};

// ---- the server ----

const char* X11DisplayServer::Error::what() const noexcept {
    switch (kind) {
    case Case::cannotOpenDisplay:
        return "X11DisplayServer.Error.cannotOpenDisplay";
    case Case::noRandR:
        return "X11DisplayServer.Error.noRandR";
    }
    return "X11DisplayServer.Error";
}

namespace {

xcb_connection_t* connectWithRandR(const std::string& displayName, xcb_window_t& root) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        throw X11DisplayServer::Error(X11DisplayServer::Error::Case::cannotOpenDisplay);
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    root = screens.data->root;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_randr_id);
    Freed<xcb_randr_query_version_reply_t> version{
        extension && extension->present ? xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), nullptr)
                                        : nullptr};
    // Monitors arrived with RandR 1.5.
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
        xcb_disconnect(c);
        throw X11DisplayServer::Error(X11DisplayServer::Error::Case::noRandR);
    }
    return c;
}

} // namespace

std::shared_ptr<X11DisplayServer> X11DisplayServer::open(const std::string& displayName) {
    auto connection = std::make_shared<Connection>();
    connection->c = connectWithRandR(displayName, connection->root);
    const char* fromEnvironment = std::getenv("DISPLAY");
    connection->displayName = !displayName.empty() ? displayName : fromEnvironment ? fromEnvironment : "";
    connection->edidAtom = internAtom(connection->c, "EDID", true);

    auto watcher = std::make_shared<Watcher>();
    watcher->c = connectWithRandR(displayName, watcher->root);
    watcher->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    xcb_randr_select_input(watcher->c, watcher->root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY);
    xcb_flush(watcher->c);

    auto server = std::shared_ptr<X11DisplayServer>(new X11DisplayServer(connection, watcher));
    {
        std::lock_guard guard(liveLock());
        static bool registered = [] { return std::atexit(restoreAllForExit) == 0; }();
        (void)registered;
        auto& live = liveConnections();
        live.erase(std::remove_if(live.begin(), live.end(), [](auto& w) { return w.expired(); }), live.end());
        live.push_back(connection);
    }
    return server;
}

X11DisplayServer::X11DisplayServer(std::shared_ptr<Connection> connection, std::shared_ptr<Watcher> watcher)
    : connection_(std::move(connection)), watcher_(std::move(watcher)) {
    std::weak_ptr<Connection> weak = connection_;
    watcher_->onLost = [weak] {
        if (auto c = weak.lock()) c->reportLost();
    };
    auto shared = watcher_;
    std::thread thread([shared] { shared->run(); });
    thread_ = std::move(thread);
}

X11DisplayServer::~X11DisplayServer() {
    undoEverything(*connection_);
    uint64_t one = 1;
    if (::write(watcher_->wake, &one, sizeof one) < 0) { /* the thread also ends with the connection */ }
    // Dropped from inside an observer call: the thread holds its own share of the watcher and ends by itself.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else if (thread_.joinable())
        thread_.join();
}

void X11DisplayServer::recordChangesIn(std::shared_ptr<DesktopRecord> record) {
    auto& c = *connection_;
    std::lock_guard guard(c.lock);
    if (record) {
        // The token goes to the server before the first part that relies on it.
        internAtom(c.c, DesktopRecord::serverToken(), false);
        c.recordKey = record->newKey("layout");
    } else if (c.record) {
        c.record->setPart(c.recordKey, nullptr);
    }
    c.record = std::move(record);
    c.journal();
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
    if (internAtom(connection->c, token, true) == XCB_ATOM_NONE)
        return {"the X server has restarted since; its layout is its own again"};
    connection->edidAtom = internAtom(connection->c, "EDID", true);
    connection->permanent = layout;
    connection->virtuals = virtuals;
    std::vector<std::string> lines;
    for (const auto& label : labels)
        lines.push_back("removed the virtual display " + label);
    if (!layout.crtcs.empty())
        lines.push_back("put " + std::to_string(layout.crtcs.size()) + " CRTC(s) back as they were");
    undoEverything(*connection);
    if (auto size = getScreenSize(connection->c, connection->root); size && (layout.screen || !virtuals.empty()))
        lines.push_back("the screen is " + std::to_string(size->width) + "x" + std::to_string(size->height) + " again");
    return lines;
}

void X11DisplayServer::setConnectionLostHandler(std::function<void()> handler) {
    std::lock_guard guard(connection_->handlerLock);
    connection_->lostHandler = std::move(handler);
}

bool X11DisplayServer::isConnectionLost() const {
    return connection_->lost();
}

void X11DisplayServer::reportLostIfNeeded() const {
    if (connection_->lost()) connection_->reportLost();
}

std::vector<std::string> X11DisplayServer::outputNames(DisplayID display) const {
    std::lock_guard guard(connection_->lock);
    std::vector<std::string> names;
    if (auto m = connection_->monitor(display))
        for (auto output : m->outputs)
            if (auto info = getOutput(connection_->c, output, XCB_CURRENT_TIME)) names.push_back(info->name);
    return names;
}

std::pair<uint32_t, uint32_t> X11DisplayServer::screenSize() const {
    std::lock_guard guard(connection_->lock);
    auto size = getScreenSize(connection_->c, connection_->root);
    return size ? std::pair<uint32_t, uint32_t>{size->width, size->height} : std::pair<uint32_t, uint32_t>{0, 0};
}

std::vector<DisplayServer::DisplayID> X11DisplayServer::onlineDisplays() const {
    std::vector<DisplayID> ids;
    {
        std::lock_guard guard(connection_->lock);
        auto monitors = getMonitors(connection_->c, connection_->root);
        // The main display first, by the rule isMain() follows; the server's order otherwise.
        auto main = mainFlags(monitors);
        for (size_t i = 0; i < monitors.size(); ++i)
            if (main[i]) ids.push_back(monitors[i].name);
        for (size_t i = 0; i < monitors.size(); ++i)
            if (!main[i]) ids.push_back(monitors[i].name);
    }
    reportLostIfNeeded();
    return ids;
}

uint32_t X11DisplayServer::vendorNumber(DisplayID display) const {
    std::lock_guard guard(connection_->lock);
    auto& c = *connection_;
    if (auto v = c.virtuals.find(display); v != c.virtuals.end()) return v->second.vendor;
    auto m = c.monitor(display);
    if (!m || m->outputs.empty()) return 0;
    return edidVendor(getEdid(c.c, m->outputs.front(), c.edidAtom));
}

bool X11DisplayServer::isBuiltin(DisplayID display) const {
    auto names = outputNames(display);
    return !names.empty() && isBuiltinConnector(names.front());
}

bool X11DisplayServer::isMain(DisplayID display) const {
    std::lock_guard guard(connection_->lock);
    auto monitors = getMonitors(connection_->c, connection_->root);
    for (const auto& m : monitors)
        if (m.name == display) return isMainAmong(monitors, m);
    return false;
}

std::string X11DisplayServer::screenName(DisplayID display) const {
    std::lock_guard guard(connection_->lock);
    auto& c = *connection_;
    auto m = c.monitor(display);
    if (!m) return "";
    if (m->outputs.empty()) return atomName(c.c, m->name);
    std::string name = edidName(getEdid(c.c, m->outputs.front(), c.edidAtom));
    if (!name.empty()) return name;
    auto output = getOutput(c.c, m->outputs.front(), XCB_CURRENT_TIME);
    return output ? output->name : "";
}

std::optional<DisplayServer::Mode> X11DisplayServer::displayMode(DisplayID display) const {
    std::lock_guard guard(connection_->lock);
    auto& c = *connection_;
    auto m = c.monitor(display);
    if (!m) return std::nullopt;
    if (m->outputs.empty()) {
        auto v = c.virtuals.find(display);
        if (v == c.virtuals.end()) return std::nullopt;
        return Mode{m->width, m->height, m->width, m->height, v->second.refreshRate};
    }
    Resources r = getResources(c.c, c.root);
    auto output = getOutput(c.c, m->outputs.front(), r.configTimestamp);
    if (!output || !output->crtc) return std::nullopt;
    auto crtc = getCrtc(c.c, output->crtc, r.configTimestamp);
    const xcb_randr_mode_info_t* mode = crtc ? findMode(r, crtc->mode) : nullptr;
    if (!mode) return std::nullopt;
    bool turned = quarterTurn(crtc->rotation);
    return Mode{m->width, m->height, turned ? mode->height : mode->width, turned ? mode->width : mode->height,
                refreshRate(*mode)};
}

Rect X11DisplayServer::bounds(uint32_t displayID) const {
    std::lock_guard guard(connection_->lock);
    auto m = connection_->monitor(displayID);
    return m ? m->rect() : Rect{};
}

DisplayServer::BegunConfiguration X11DisplayServer::beginConfiguration() {
    if (connection_->lost()) {
        reportLostIfNeeded();
        return {nullptr, connectionLost};
    }
    return {std::make_unique<X11Configuration>(connection_), success};
}

DisplayServer::DisplayID X11DisplayServer::mirrorsDisplay(DisplayID display) const {
    std::lock_guard guard(connection_->lock);
    auto monitors = getMonitors(connection_->c, connection_->root);
    auto self = std::find_if(monitors.begin(), monitors.end(), [&](const Monitor& m) { return m.name == display; });
    if (self == monitors.end()) return 0;
    // The monitors showing one area form a set; its master is a monitor without outputs, else the primary one,
    // else the first. The master mirrors nothing.
    std::vector<const Monitor*> set;
    for (const auto& m : monitors)
        if (m.rect() == self->rect()) set.push_back(&m);
    if (set.size() < 2) return 0;
    const Monitor* master = set.front();
    for (const Monitor* m : set)
        if (m->primary) master = m;
    for (const Monitor* m : set)
        if (m->outputs.empty()) master = m;
    return master->name == display ? 0 : master->name;
}

void X11DisplayServer::restorePermanentConfiguration() {
    auto& c = *connection_;
    std::lock_guard guard(c.lock);
    if (c.permanent.empty() || c.lost()) return;
    c.grab();
    c.apply(c.permanent);
    c.permanent = {};
    c.ungrab();
    c.journal();
}

DisplayServer::ObserverID X11DisplayServer::addReconfigurationObserver(ReconfigurationCallback callback) {
    return watcher_->observers.add(std::move(callback));
}

void X11DisplayServer::removeReconfigurationObserver(ObserverID id) {
    watcher_->observers.remove(id);
}

std::unique_ptr<DisplayServer::VirtualHandle> X11DisplayServer::createVirtual(const VirtualDescriptor& d) {
    // Checked before any request reaches the server.
    if (d.name.empty() || d.maxPixelsWide < 1 || d.maxPixelsHigh < 1 || d.maxPixelsWide > 16'384 ||
        d.maxPixelsHigh > 16'384 || !std::isfinite(d.widthMillimeters) || !std::isfinite(d.heightMillimeters) ||
        d.widthMillimeters < 0 || d.heightMillimeters < 0 || d.widthMillimeters > 1e6 || d.heightMillimeters > 1e6)
        return nullptr;
    auto& c = *connection_;
    std::lock_guard guard(c.lock);
    if (c.lost()) return nullptr;
    c.grab();
    auto monitors = getMonitors(c.c, c.root);
    Resources r = getResources(c.c, c.root);
    auto now = getScreenSize(c.c, c.root);
    auto max = maxScreenSize(c.c, c.root);
    // Never take over another client's monitor of the same name.
    std::set<xcb_atom_t> taken;
    for (const auto& m : monitors) taken.insert(m.name);
    xcb_atom_t name = XCB_ATOM_NONE;
    for (int n = 1; n < 100 && name == XCB_ATOM_NONE; ++n) {
        xcb_atom_t atom = internAtom(c.c, n == 1 ? d.name : d.name + " (" + std::to_string(n) + ")", false);
        if (atom != XCB_ATOM_NONE && !taken.count(atom)) name = atom;
    }
    auto right = c.neededSize(r, {0, 0}).first;
    uint64_t width = uint64_t(right) + d.maxPixelsWide;
    uint64_t height = std::max<uint64_t>(now ? now->height : 0, d.maxPixelsHigh);
    if (!now || name == XCB_ATOM_NONE || width > max.first || height > max.second || right > INT16_MAX) {
        c.ungrab();
        return nullptr;
    }
    ScreenSize grown = sized(*now, uint32_t(width), uint32_t(height));
    // Known (and recorded) before the screen grows or the monitor appears.
    c.virtuals[name] = Connection::Virtual{d.vendorID, 0, *now, std::nullopt, 0, {}};
    c.journal();
    bool ok = grown == *now || setScreenSize(c.c, c.root, grown) == success;
    Monitor m;
    m.name = name;
    m.x = int16_t(right);
    m.y = 0;
    m.width = uint16_t(d.maxPixelsWide);
    m.height = uint16_t(d.maxPixelsHigh);
    m.mmWidth = uint32_t(std::lround(d.widthMillimeters));
    m.mmHeight = uint32_t(std::lround(d.heightMillimeters));
    if (ok && c.setMonitor(m) != success) {
        ok = false;
        Connection::Snapshot back;
        back.screen = *now;
        c.apply(back);
    }
    if (!ok) {
        c.virtuals.erase(name);
        c.journal();
        c.ungrab();
        return nullptr;
    }
    c.showOnPlaceholder(c.virtuals[name], m);
    c.ungrab();
    return std::make_unique<X11Virtual>(connection_, name);
}

bool X11DisplayServer::isOwnVirtual(DisplayID display) const {
    std::lock_guard guard(connection_->lock);
    return connection_->virtuals.count(display) > 0;
}

uint32_t X11DisplayServer::edidVendor(const std::vector<uint8_t>& edid) {
    static constexpr uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (edid.size() < 128 || !std::equal(header, header + 8, edid.begin())) return 0;
    return uint32_t(edid[8]) << 8 | edid[9];
}

std::string X11DisplayServer::edidName(const std::vector<uint8_t>& edid) {
    if (edidVendor(edid) == 0) return ""; // not an EDID block
    for (size_t offset : {54, 72, 90, 108}) {
        const uint8_t* block = edid.data() + offset;
        if (block[0] != 0 || block[1] != 0 || block[2] != 0 || block[3] != 0xFC) continue;
        std::string name;
        for (size_t i = 5; i < 18 && block[i] != 0x0A; ++i) name += block[i] >= 0x20 && block[i] <= 0x7E ? char(block[i]) : '?';
        while (!name.empty() && name.back() == ' ') name.pop_back();
        return name;
    }
    return "";
}

bool X11DisplayServer::isBuiltinConnector(const std::string& outputName) {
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
