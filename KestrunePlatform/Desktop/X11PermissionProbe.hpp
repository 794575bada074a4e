#pragma once

#include "KestrunePlatform/Desktop/PermissionProbe.hpp"

#include <string>

namespace kestrune {

// X has no privacy permissions: a grant is the X display offering what the host needs. Screen recording needs
// MIT-SHM, DAMAGE and XFIXES (the capture backend), and counts as not granted in a Wayland session, where an X11
// capture sees only X clients; accessibility needs XTEST; input monitoring the X Input extension.
class X11PermissionProbe final : public PermissionProbe {
public:
    // An empty name probes $DISPLAY.
    explicit X11PermissionProbe(std::string displayName = {}) : displayName_(std::move(displayName)) {}

    PermissionGrants probe() override;
    // A Wayland session first (whatever the X display offers), then a display that does not open, then the
    // capture extensions it lacks.
    CaptureObstacle captureObstacle() override;

    // XDG_SESSION_TYPE "wayland", or WAYLAND_DISPLAY set.
    static bool isWaylandSession();

private:
    std::string displayName_;
};

} // namespace kestrune
