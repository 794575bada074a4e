#include "KestrunePlatform/Desktop/X11PermissionProbe.hpp"

#include "KestruneKit/Support/Environment.hpp"

#include <X11/Xlib.h>

namespace kestrune {

bool X11PermissionProbe::isWaylandSession() {
    if (Environment::get("XDG_SESSION_TYPE").value_or("") == "wayland") return true;
    return !Environment::get("WAYLAND_DISPLAY").value_or("").empty();
}

PermissionGrants X11PermissionProbe::probe() {
    Display* display = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (!display) return {};
    auto has = [display](const char* name) {
        int opcode = 0, event = 0, error = 0;
        return XQueryExtension(display, name, &opcode, &event, &error) == True;
    };
    PermissionGrants grants;
    grants.screenRecording = has("MIT-SHM") && has("DAMAGE") && has("XFIXES") && !isWaylandSession();
    grants.accessibility = has("XTEST");
    grants.inputMonitoring = has("XInputExtension");
    XCloseDisplay(display);
    return grants;
}

}  // namespace kestrune
