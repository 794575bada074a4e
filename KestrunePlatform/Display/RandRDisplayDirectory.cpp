#include "KestrunePlatform/Display/RandRDisplayDirectory.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace kestrune {

namespace {

// Runs `use` on the monitor named `id` (if active) with the screen's resources fetched lazily.
template <typename F>
auto withMonitor(Display* display, uint32_t id, F use) -> decltype(use(std::declval<const XRRMonitorInfo&>())) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    decltype(use(std::declval<const XRRMonitorInfo&>())) result{};
    for (int i = 0; monitors && i < count; ++i) {
        if (monitors[i].name == Atom(id)) {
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
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) throw Error(Error::Case::cannotOpenDisplay);
    int major = 0, minor = 0;
    // Monitors arrived with RandR 1.5.
    if (!XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
        XCloseDisplay(display);
        throw Error(Error::Case::noRandR);
    }
    return std::shared_ptr<RandRDisplayDirectory>(new RandRDisplayDirectory(display));
}

RandRDisplayDirectory::~RandRDisplayDirectory() {
    XCloseDisplay(display_);
}

int64_t RandRDisplayDirectory::modePixelWidth(uint32_t modeWidth, uint32_t modeHeight, uint16_t rotation) {
    return (rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0 ? modeHeight : modeWidth;
}

Rect RandRDisplayDirectory::bounds(uint32_t displayID) const {
    std::lock_guard<std::mutex> guard(lock_);
    return withMonitor(display_, displayID, [](const XRRMonitorInfo& m) {
        return Rect{double(m.x), double(m.y), double(m.width), double(m.height)};
    });
}

std::optional<DisplayMode> RandRDisplayDirectory::currentMode(uint32_t displayID) const {
    std::lock_guard<std::mutex> guard(lock_);
    Display* display = display_;
    return withMonitor(display, displayID, [display](const XRRMonitorInfo& m) -> std::optional<DisplayMode> {
        if (m.noutput < 1) return std::nullopt; // a monitor of no output has no mode
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
        if (!resources) return std::nullopt;
        std::optional<DisplayMode> mode;
        if (XRROutputInfo* output = XRRGetOutputInfo(display, resources, m.outputs[0])) {
            if (output->crtc) {
                if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
                    for (int i = 0; i < resources->nmode; ++i)
                        if (resources->modes[i].id == crtc->mode)
                            mode =
                                DisplayMode{RandRDisplayDirectory::modePixelWidth(
                                                resources->modes[i].width, resources->modes[i].height, crtc->rotation),
                                            int64_t(m.width)};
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
    std::lock_guard<std::mutex> guard(lock_);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display_, DefaultRootWindow(display_), True, &count);
    std::vector<uint32_t> ids;
    for (int i = 0; monitors && i < count; ++i) {
        auto id = uint32_t(monitors[i].name);
        if (monitors[i].primary)
            ids.insert(ids.begin(), id);
        else
            ids.push_back(id);
    }
    if (monitors) XRRFreeMonitors(monitors);
    return ids;
}

} // namespace kestrune
