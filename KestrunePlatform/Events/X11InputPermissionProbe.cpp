#include "KestrunePlatform/Events/X11InputPermissionProbe.hpp"

#include "KestrunePlatform/Events/X11Connection.hpp"

#include <X11/Xlib.h>

namespace kestrune {

// On a connection of its own: a server that goes away mid-probe refuses the permission instead of ending the
// process.
bool X11InputPermissionProbe::hasExtension(const char* name) const {
    auto connection = X11Connection::open(displayName_);
    if (!connection) return false;
    int opcode, event, error;
    return XQueryExtension(connection->display(), name, &opcode, &event, &error) && !connection->lost();
}

bool X11InputPermissionProbe::isTrustedForInjection(bool) {
    return hasExtension("XTEST");
}

bool X11InputPermissionProbe::canMonitorInput() {
    return hasExtension("XInputExtension");
}

} // namespace kestrune
