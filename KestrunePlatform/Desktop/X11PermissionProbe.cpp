/*
 * Derives the host's permissions from what the X server offers, opening a short-lived connection
 * for each question. probe() gives the plain yes or no answers, and captureObstacle() repeats the
 * capture part of the test to name the reason for a no. Both use the same session check and
 * extension list, so a new capture requirement belongs in captureExtensions.
 */
#include "KestrunePlatform/Desktop/X11PermissionProbe.hpp"

#include "KestruneKit/Support/Environment.hpp"

#include <X11/Xlib.h>

namespace kestrune {

namespace {

// What the capture backend needs of the X server.
constexpr const char* captureExtensions[] = {"MIT-SHM", "DAMAGE", "XFIXES"};

bool has(Display* display, const char* name) {
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(display, name, &opcode, &event, &error) == True;
}

} // namespace

bool X11PermissionProbe::isWaylandSession() {
    if (Environment::get("XDG_SESSION_TYPE").value_or("") == "wayland") return true;
    return !Environment::get("WAYLAND_DISPLAY").value_or("").empty();
}

PermissionGrants X11PermissionProbe::probe() {
    Display* display = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    // Without a display nothing can be granted, so all three flags keep their false default.
    if (!display) return {};
    PermissionGrants grants;
    grants.screenRecording = !isWaylandSession();
    // The result only ever goes from true to false, and after the first failure the remaining
    // extensions are not queried.
    for (const char* extension : captureExtensions)
        grants.screenRecording = grants.screenRecording && has(display, extension);
    grants.accessibility = has(display, "XTEST");
    grants.inputMonitoring = has(display, "XInputExtension");
    XCloseDisplay(display);
    return grants;
}

CaptureObstacle X11PermissionProbe::captureObstacle() {
    CaptureObstacle obstacle;
    // Under Wayland an X display may well open (Xwayland) and still show only X clients.
    if (isWaylandSession()) {
        obstacle.kind = CaptureObstacle::Case::waylandSession;
        return obstacle;
    }
    Display* display = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (!display) {
        obstacle.kind = CaptureObstacle::Case::noDisplay;
        // With no explicit name, XOpenDisplay used $DISPLAY, so that value is reported; it is
        // empty when the variable is unset.
        obstacle.display = displayName_.empty() ? Environment::get("DISPLAY").value_or("") : displayName_;
        return obstacle;
    }
    for (const char* extension : captureExtensions)
        if (!has(display, extension)) obstacle.extensions.emplace_back(extension);
    XCloseDisplay(display);
    // All the missing extensions are collected first; an empty list leaves the kind at none.
    if (!obstacle.extensions.empty()) obstacle.kind = CaptureObstacle::Case::missingExtensions;
    return obstacle;
}

} // namespace kestrune
