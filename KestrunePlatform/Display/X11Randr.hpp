#pragma once

#include "KestrunePlatform/Display/DisplayServer.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Thin typed reads and writes of RandR state over one xcb connection; every call is one request or a short
// sequence, and a reply that does not come answers as empty.
namespace kestrune::x11 {

template <typename T> struct Freed {
    T* p = nullptr;
    ~Freed() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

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

struct Resources {
    xcb_timestamp_t configTimestamp = 0;
    std::vector<xcb_randr_crtc_t> crtcs;
    std::vector<xcb_randr_mode_info_t> modes;
    std::vector<std::string> modeNames; // one per mode
};

struct Output {
    std::string name;
    xcb_randr_crtc_t crtc = 0;
    std::vector<xcb_randr_mode_t> modes;
};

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

struct ScreenSize {
    uint16_t width = 0, height = 0;
    uint32_t mmWidth = 0, mmHeight = 0;
    friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

// The server's error code of a checked request; connectionLost once the connection has failed.
int32_t checkCode(xcb_connection_t* c, xcb_void_cookie_t cookie);

// Opens `displayName` ($DISPLAY when empty) and checks for RandR 1.5; throws X11DisplayServer::Error.
xcb_connection_t* connectWithRandR(const std::string& displayName, xcb_window_t& root);

std::vector<Monitor> getMonitors(xcb_connection_t* c, xcb_window_t root);
bool isMainAmong(const std::vector<Monitor>& monitors, const Monitor& m);
std::vector<bool> mainFlags(const std::vector<Monitor>& monitors);
Resources getResources(xcb_connection_t* c, xcb_window_t root);
std::optional<Output> getOutput(xcb_connection_t* c, xcb_randr_output_t output, xcb_timestamp_t timestamp);
std::optional<Crtc> getCrtc(xcb_connection_t* c, xcb_randr_crtc_t crtc, xcb_timestamp_t timestamp);
std::vector<uint8_t> getEdid(xcb_connection_t* c, xcb_randr_output_t output, xcb_atom_t edidAtom);
std::string atomName(xcb_connection_t* c, xcb_atom_t atom);
xcb_atom_t internAtom(xcb_connection_t* c, const std::string& name, bool onlyIfExists);
std::optional<ScreenSize> getScreenSize(xcb_connection_t* c, xcb_window_t root);
ScreenSize sized(const ScreenSize& now, uint32_t width, uint32_t height);
std::pair<uint16_t, uint16_t> maxScreenSize(xcb_connection_t* c, xcb_window_t root);
int32_t setScreenSize(xcb_connection_t* c, xcb_window_t root, const ScreenSize& size);
const xcb_randr_mode_info_t* findMode(const Resources& r, xcb_randr_mode_t mode);
double refreshRate(const xcb_randr_mode_info_t& m);
bool quarterTurn(uint16_t rotation);
Crtc withMode(Crtc crtc, xcb_randr_mode_t mode);
// RandR's 16.16 fixed point.
int32_t toFixed(double value);

} // namespace kestrune::x11
