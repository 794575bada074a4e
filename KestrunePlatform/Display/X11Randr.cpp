/*
 * Wraps RandR and core X requests as plain values. Each read sends its request, waits for the
 * reply, copies what it needs and frees the reply on return, so results don't point into xcb's
 * memory. Without a reply the result is empty, zero or nullopt, which callers can't always tell
 * from a true empty answer. CRTC and output reads take a timestamp, which comes from the resources
 * read before them. The remaining functions only calculate: sizes, refresh rates, rotations and
 * fixed point.
 */
#include "KestrunePlatform/Display/X11Randr.hpp"

#include "KestrunePlatform/Display/X11DisplayServer.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune::x11 {

// Waits for the server's verdict, so the cookie must come from a `_checked` request. No error is
// also what xcb returns on a broken connection, hence the second test before calling it success.
int32_t checkCode(xcb_connection_t* c, xcb_void_cookie_t cookie) {
    Freed<xcb_generic_error_t> error{xcb_request_check(c, cookie)};
    if (error) return error->error_code;
    return xcb_connection_has_error(c) ? DisplayServer::connectionLost : DisplayServer::success;
}

std::vector<Monitor> getMonitors(xcb_connection_t* c, xcb_window_t root) {
    std::vector<Monitor> result;
    // The 1 asks for active monitors only.
    Freed<xcb_randr_get_monitors_reply_t> reply{
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr)};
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
        // The output ids lie behind the entry inside the reply, so they are copied before the
        // reply is freed.
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(it.data);
        m.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(it.data));
        result.push_back(std::move(m));
    }
    return result;
}

// The primary monitor; where none is primary (Xvfb, many plain window managers), the one at the origin.
bool isMainAmong(const std::vector<Monitor>& monitors, const Monitor& m) {
    // With one monitor at the origin and a primary one at x = 1920, only the second is main. With
    // no primary, mirrored monitors at the origin all count as main.
    bool anyPrimary = std::any_of(monitors.begin(), monitors.end(), [](const Monitor& other) { return other.primary; });
    return anyPrimary ? m.primary : (m.x == 0 && m.y == 0);
}
// Flag i belongs to monitor i.
std::vector<bool> mainFlags(const std::vector<Monitor>& monitors) {
    std::vector<bool> flags;
    flags.reserve(monitors.size());
    for (const auto& m : monitors)
        flags.push_back(isMainAmong(monitors, m));
    return flags;
}

Resources getResources(xcb_connection_t* c, xcb_window_t root) {
    Resources r;
    // The "current" request returns what the server already knows and doesn't probe the outputs
    // again, which can be slow.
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
    // The names come as one run of text without separators, cut by each mode's name_len. For
    // "1920x10801280x720" with lengths 9 and 8, `at` goes 0, 9, 17.
    size_t at = 0;
    for (const auto& mode : r.modes) {
        // The limit keeps `at` from passing namesLength, so the subtraction can't wrap. A name is
        // added even when empty, since giveBackPlaceholder() looks up modes and names by the same
        // index.
        size_t length = std::min<size_t>(mode.name_len, namesLength - at);
        r.modeNames.emplace_back(names + at, length);
        at += length;
    }
    return r;
}

std::optional<Output> getOutput(xcb_connection_t* c, xcb_randr_output_t output, xcb_timestamp_t timestamp) {
    Freed<xcb_randr_get_output_info_reply_t> reply{
        xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, timestamp), nullptr)};
    if (!reply) return std::nullopt;
    const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(reply.p));
    const auto* modes = xcb_randr_get_output_info_modes(reply.p);
    // The name isn't null-terminated in the reply, so its length is passed along.
    return Output{std::string(name, size_t(xcb_randr_get_output_info_name_length(reply.p))), reply->crtc,
                  std::vector<xcb_randr_mode_t>(modes, modes + xcb_randr_get_output_info_modes_length(reply.p))};
}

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
    // Zero for a CRTC that is switched off; showOnPlaceholder() skips those.
    result.mode = reply->mode;
    result.rotation = reply->rotation;
    const auto* outputs = xcb_randr_get_crtc_info_outputs(reply.p);
    result.outputs.assign(outputs, outputs + xcb_randr_get_crtc_info_outputs_length(reply.p));
    Freed<xcb_randr_get_crtc_transform_reply_t> transform{
        xcb_randr_get_crtc_transform_reply(c, xcb_randr_get_crtc_transform(c, crtc), nullptr)};
    // The transform is a request of its own. If it gets no reply, the identity matrix and empty
    // filter of a new Crtc stay, and the rest is still returned.
    if (transform) {
        result.transform = transform->current_transform;
        const char* filter = xcb_randr_get_crtc_transform_current_filter_name(transform.p);
        result.filter.assign(filter, size_t(xcb_randr_get_crtc_transform_current_filter_name_length(transform.p)));
    }
    return result;
}

std::vector<uint8_t> getEdid(xcb_connection_t* c, xcb_randr_output_t output, xcb_atom_t edidAtom) {
    // internAtom() gives zero when no EDID atom exists on this server, so no output can have the
    // property.
    if (!edidAtom) return {};
    // The length is counted in units of four bytes: 256 of them read up to 1024 bytes, or eight
    // EDID blocks of 128.
    Freed<xcb_randr_get_output_property_reply_t> reply{xcb_randr_get_output_property_reply(
        c, xcb_randr_get_output_property(c, output, edidAtom, XCB_ATOM_ANY, 0, 256, 0, 0), nullptr)};
    // An output without the property answers with format 0, so it ends here too.
    if (!reply || reply->format != 8) return {};
    const uint8_t* data = xcb_randr_get_output_property_data(reply.p);
    return std::vector<uint8_t>(data, data + xcb_randr_get_output_property_data_length(reply.p));
}

std::string atomName(xcb_connection_t* c, xcb_atom_t atom) {
    Freed<xcb_get_atom_name_reply_t> reply{xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr)};
    if (!reply) return "";
    return std::string(xcb_get_atom_name_name(reply.p), size_t(xcb_get_atom_name_name_length(reply.p)));
}

// With onlyIfExists, a name the server doesn't know gives XCB_ATOM_NONE; without it, the atom is
// created. A lost reply also gives XCB_ATOM_NONE.
xcb_atom_t internAtom(xcb_connection_t* c, const std::string& name, bool onlyIfExists) {
    Freed<xcb_intern_atom_reply_t> reply{
        xcb_intern_atom_reply(c, xcb_intern_atom(c, onlyIfExists, uint16_t(name.size()), name.data()), nullptr)};
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::optional<ScreenSize> getScreenSize(xcb_connection_t* c, xcb_window_t root) {
    // RRGetScreenInfo tells the size in millimetres too; its size list is not needed.
    Freed<xcb_randr_get_screen_info_reply_t> info{
        xcb_randr_get_screen_info_reply(c, xcb_randr_get_screen_info(c, root), nullptr)};
    Freed<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr)};
    // The pixel size must come from the root window's geometry. The millimetres are optional and
    // stay 0 if unknown, which sized() then handles.
    if (!geometry) return std::nullopt;
    ScreenSize size{geometry->width, geometry->height, 0, 0};
    if (info) {
        auto sizes = xcb_randr_get_screen_info_sizes(info.p);
        int count = xcb_randr_get_screen_info_sizes_length(info.p);
        // sizeID is an index into the list, so it is checked before use.
        if (info->sizeID < count) {
            size.mmWidth = sizes[info->sizeID].mwidth;
            size.mmHeight = sizes[info->sizeID].mheight;
        }
    }
    return size;
}

// Keeps the screen's resolution; 96 dpi for a screen that reports none.
ScreenSize sized(const ScreenSize& now, uint32_t width, uint32_t height) {
    // A 1920 pixel screen of 508 mm grown to 3840 pixels becomes 1016 mm. With no millimetres
    // known, 1920 pixels at 96 dpi are 20 inches, or 508 mm.
    auto mm = [](uint32_t pixels, uint32_t nowPixels, uint32_t nowMm) {
        if (nowPixels && nowMm) return uint32_t(std::lround(double(pixels) * nowMm / nowPixels));
        return uint32_t(std::lround(pixels * 25.4 / 96));
    };
    // The casts keep only 16 bits, so the caller checks the size first, as createVirtual() does
    // against maxScreenSize().
    return ScreenSize{uint16_t(width), uint16_t(height), mm(width, now.width, now.mmWidth),
                      mm(height, now.height, now.mmHeight)};
}

std::pair<uint16_t, uint16_t> maxScreenSize(xcb_connection_t* c, xcb_window_t root) {
    Freed<xcb_randr_get_screen_size_range_reply_t> reply{
        xcb_randr_get_screen_size_range_reply(c, xcb_randr_get_screen_size_range(c, root), nullptr)};
    // A limit of zero makes createVirtual() refuse any size, so a missing reply stops the growth.
    if (!reply) return {0, 0};
    return {reply->max_width, reply->max_height};
}

int32_t setScreenSize(xcb_connection_t* c, xcb_window_t root, const ScreenSize& size) {
    return checkCode(c,
                     xcb_randr_set_screen_size_checked(c, root, size.width, size.height, size.mmWidth, size.mmHeight));
}

// The pointer leads into `r.modes` and is good only while that vector lives unchanged; don't pass
// a temporary.
const xcb_randr_mode_info_t* findMode(const Resources& r, xcb_randr_mode_t mode) {
    for (const auto& m : r.modes)
        if (m.id == mode) return &m;
    return nullptr;
}

// Pixel clock divided by pixels per frame: 148500000 / (2200 x 1125) = 60 Hz. Double scan draws
// each line twice. Interlace sends half the lines per field, so the result is the field rate; as a
// double, 1125 / 2 keeps its half.
double refreshRate(const xcb_randr_mode_info_t& m) {
    double vTotal = m.vtotal;
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) vTotal *= 2;
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) vTotal /= 2;
    // Xvfb's modes carry no clocks.
    if (m.htotal == 0 || vTotal == 0) return 0;
    return double(m.dot_clock) / (double(m.htotal) * vTotal);
}

// True when width and height trade places. Reflection bits are ignored.
bool quarterTurn(uint16_t rotation) {
    return (rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) != 0;
}

// Works on a copy, so the caller's Crtc remains as the state to go back to. Width and height still
// describe the old mode.
Crtc withMode(Crtc crtc, xcb_randr_mode_t mode) {
    crtc.mode = mode;
    return crtc;
}

// 1.0 becomes 65536 and 1.5 becomes 98304. Values must lie within about -32768 to 32768 to fit.
int32_t toFixed(double value) {
    return int32_t(std::lround(value * 65536.0));
}

// The caller owns the returned connection and must disconnect it; the paths that throw disconnect
// first.
xcb_connection_t* connectWithRandR(const std::string& displayName, xcb_window_t& root) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    // xcb_connect() returns an object even on failure, and that too has to be released with
    // xcb_disconnect().
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        throw X11DisplayServer::Error(X11DisplayServer::Error::Case::cannotOpenDisplay);
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The display name can select a screen: for ":0.1" the number is 1, so the iterator moves on
    // once.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    root = screens.data->root;
    // This data belongs to xcb's cache and must not be freed, unlike the version reply.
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

} // namespace kestrune::x11
