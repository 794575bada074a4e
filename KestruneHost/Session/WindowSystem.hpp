#pragma once

#include <cstdint>
#include <memory>

namespace kestrune {

// A window the session opened and closes at its teardown.
class SessionWindow {
public:
    virtual ~SessionWindow() = default;
    virtual void close() = 0;
};

// The host's windows as the session sees them, so that the session stays free of the toolkit.
// Main thread only.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // The latency test pattern on the display `displayID` (a RandR monitor); nullptr when no screen shows it.
    virtual std::unique_ptr<SessionWindow> openTestPattern(uint32_t displayID) = 0;
};

} // namespace kestrune
