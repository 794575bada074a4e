#include "KestrunePlatform/Display/X11DisplayConnection.hpp"
#include "KestrunePlatform/Display/X11Randr.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace kestrune {

using namespace x11;

// Virtual displays are monitors without outputs, placed right of the others on a grown screen.
class X11DisplayServer::X11Virtual final : public VirtualHandle {
public:
    X11Virtual(std::shared_ptr<Connection> connection, xcb_atom_t name)
        : connection_(std::move(connection)), name_(name) {}
    ~X11Virtual() override {
        auto& c = *connection_;
        Connection::Turn turn(c);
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
        if (mode.width < 1 || mode.height < 1 || !std::isfinite(mode.refreshRate) || mode.refreshRate <= 0)
            return false;
        Connection::Turn turn(*connection_);
        auto it = connection_->virtuals.find(name_);
        if (it == connection_->virtuals.end()) return false;
        it->second.refreshRate = mode.refreshRate;
        return true;
    }

private:
    std::shared_ptr<Connection> connection_;
    xcb_atom_t name_;
};

std::unique_ptr<DisplayServer::VirtualHandle> X11DisplayServer::createVirtual(const VirtualDescriptor& d) {
    // Checked before any request reaches the server.
    if (d.name.empty() || d.maxPixelsWide < 1 || d.maxPixelsHigh < 1 || d.maxPixelsWide > 16'384 ||
        d.maxPixelsHigh > 16'384 || !std::isfinite(d.widthMillimeters) || !std::isfinite(d.heightMillimeters) ||
        d.widthMillimeters < 0 || d.heightMillimeters < 0 || d.widthMillimeters > 1e6 || d.heightMillimeters > 1e6)
        return nullptr;
    auto& c = *connection_;
    Connection::Turn turn(c);
    if (c.lost()) return nullptr;
    c.grab();
    auto monitors = getMonitors(c.c, c.root);
    Resources r = getResources(c.c, c.root);
    auto now = getScreenSize(c.c, c.root);
    auto max = maxScreenSize(c.c, c.root);
    // Never take over another client's monitor of the same name.
    std::set<xcb_atom_t> taken;
    for (const auto& m : monitors)
        taken.insert(m.name);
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
    Connection::Turn turn(*connection_);
    return connection_->virtuals.count(display) > 0;
}

// RandR keeps the pointer inside what some CRTC shows, so a display no CRTC shows cannot be pointed at. On a
// server whose every lit output is a placeholder (no EDID: Xvfb's "screen"), nobody sees those outputs: the
// first one's CRTC shows the virtual display instead, which so becomes the desktop.
void X11DisplayServer::Connection::showOnPlaceholder(Virtual& v, const Monitor& m) {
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
    auto undo = [&]() KESTRUNE_REQUIRES(lock) {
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

void X11DisplayServer::Connection::giveBackPlaceholder(Virtual& v) {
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

} // namespace kestrune
