#include "KestrunePlatform/Events/X11InputPermissionProbe.hpp"

#include <X11/Xlib.h>

namespace kestrune {

bool X11InputPermissionProbe::hasExtension(const char* name) const {
    Display* display = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (!display) return false;
    int opcode, event, error;
    bool present = XQueryExtension(display, name, &opcode, &event, &error);
    XCloseDisplay(display);
    return present;
}

bool X11InputPermissionProbe::isTrustedForInjection(bool) {
    return hasExtension("XTEST");
}

bool X11InputPermissionProbe::canMonitorInput() {
    return hasExtension("XInputExtension");
}

} // namespace kestrune
