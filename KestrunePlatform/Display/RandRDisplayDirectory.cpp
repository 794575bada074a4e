/*
 * Answers questions about the monitors of an X screen by asking the server anew on each call, with
 * no cache in between. A directory comes from open(), which refuses a server that can't list
 * monitors, so the queries need no version check. Each query takes the lock, gives an empty result
 * if the connection is lost, and frees what Xrandr allocated before it returns. Lookups of a
 * single monitor share one helper that matches the identifier against the monitor's name atom.
 */
#include "KestrunePlatform/Display/RandRDisplayDirectory.hpp"

#include "KestrunePlatform/Events/X11Connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace kestrune {

namespace {

// Runs `use` on the monitor named `id` (if active) with the screen's resources fetched lazily.
template <typename F>
auto withMonitor(Display* display, uint32_t id, F use) -> decltype(use(std::declval<const XRRMonitorInfo&>())) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    // Value-initialized, so an unknown id or a failed query yields an empty Rect or nullopt, just
    // as a lost connection does.
    decltype(use(std::declval<const XRRMonitorInfo&>())) result{};
    for (int i = 0; monitors && i < count; ++i) {
        if (monitors[i].name == Atom(id)) {
            // The callback runs before the list is freed, so it must copy what it needs and keep
            // no reference to the monitor.
            result = use(monitors[i]);
            break;
        }
    }
    if (monitors) XRRFreeMonitors(monitors);
    return result;
}

} // namespace

const char* RandRDisplayDirectory::Error::what() const noexcept {
    switch (kind) {
    case Case::cannotOpenDisplay:
        return "RandRDisplayDirectory.Error.cannotOpenDisplay";
    case Case::noRandR:
        return "RandRDisplayDirectory.Error.noRandR";
    }
    return "RandRDisplayDirectory.Error";
}

std::shared_ptr<RandRDisplayDirectory> RandRDisplayDirectory::open(const std::string& displayName) {
    auto connection = X11Connection::open(displayName);
    if (!connection) throw Error(Error::Case::cannotOpenDisplay);
    // For example, 1.4 is refused while 1.5 and 2.0 pass. On a throw the unique_ptr closes over
    // the connection's lifetime, so nothing is left behind.
    int major = 0, minor = 0;
    // Monitors arrived with RandR 1.5.
    if (!XRRQueryVersion(connection->display(), &major, &minor) || major < 1 || (major == 1 && minor < 5))
        throw Error(Error::Case::noRandR);
    // The constructor is protected, which rules out std::make_shared here.
    return std::shared_ptr<RandRDisplayDirectory>(new RandRDisplayDirectory(std::move(connection)));
}

RandRDisplayDirectory::RandRDisplayDirectory(std::unique_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {}

// Defined here because the header only forward-declares X11Connection, and unique_ptr needs the
// complete type to delete it.
RandRDisplayDirectory::~RandRDisplayDirectory() = default;

// Without the lock, so that it never waits behind a query: the connection never changes, and its flag is atomic.
bool RandRDisplayDirectory::connectionLost() const KESTRUNE_NO_THREAD_SAFETY_ANALYSIS {
    return connection_->lost();
}

int64_t RandRDisplayDirectory::modePixelWidth(uint32_t modeWidth, uint32_t modeHeight, uint16_t rotation) {
    return (rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0 ? modeHeight : modeWidth;
}

Rect RandRDisplayDirectory::bounds(uint32_t displayID) const {
    MutexLock guard(lock_);
    if (connection_->lost()) return Rect{};
    return withMonitor(connection_->display(), displayID, [](const XRRMonitorInfo& m) {
        return Rect{double(m.x), double(m.y), double(m.width), double(m.height)};
    });
}

std::optional<DisplayMode> RandRDisplayDirectory::currentMode(uint32_t displayID) const {
    MutexLock guard(lock_);
    if (connection_->lost()) return std::nullopt;
    Display* display = connection_->display();
    return withMonitor(display, displayID, [display](const XRRMonitorInfo& m) -> std::optional<DisplayMode> {
        // Also protects the read of outputs[0] below.
        if (m.noutput < 1) return std::nullopt; // a monitor of no output has no mode
        // The "Current" variant returns the configuration the server already knows, without making
        // it probe the hardware for changes.
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
        if (!resources) return std::nullopt;
        std::optional<DisplayMode> mode;
        if (XRROutputInfo* output = XRRGetOutputInfo(display, resources, m.outputs[0])) {
            // An output that is switched off has no CRTC, so the mode stays empty.
            if (output->crtc) {
                if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
                    // The monitor may cover only part of the output: it shows its own share of the mode's pixels.
                    for (int i = 0; i < resources->nmode && crtc->width > 0; ++i)
                        if (resources->modes[i].id == crtc->mode) {
                            int64_t modeWidth = RandRDisplayDirectory::modePixelWidth(
                                resources->modes[i].width, resources->modes[i].height, crtc->rotation);
                            // Scales the monitor's width by mode pixels per CRTC pixel, adding
                            // half the divisor to round to nearest. A monitor 960 wide on a CRTC
                            // 1920 wide with a 3840-pixel mode gives (960 * 3840 + 960) / 1920 =
                            // 1920 pixels for 960 points. The loop's check for a positive CRTC
                            // width keeps this from dividing by zero.
                            int64_t pixels = (int64_t(m.width) * modeWidth + crtc->width / 2) / int64_t(crtc->width);
                            mode = DisplayMode{pixels, int64_t(m.width)};
                        }
                    XRRFreeCrtcInfo(crtc);
                }
            }
            XRRFreeOutputInfo(output);
        }
        XRRFreeScreenResources(resources);
        return mode;
    });
}

std::vector<uint32_t> RandRDisplayDirectory::displayIDs() const {
    MutexLock guard(lock_);
    if (connection_->lost()) return {};
    Display* display = connection_->display();
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    std::vector<uint32_t> ids;
    for (int i = 0; monitors && i < count; ++i) {
        auto id = uint32_t(monitors[i].name);
        // Inserting at the front puts the primary first while the others keep the server's order.
        if (monitors[i].primary)
            ids.insert(ids.begin(), id);
        else
            ids.push_back(id);
    }
    if (monitors) XRRFreeMonitors(monitors);
    return ids;
}

} // namespace kestrune
