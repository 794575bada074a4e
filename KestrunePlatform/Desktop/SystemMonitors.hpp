#pragma once

#include <functional>
#include <string>

namespace kestrune {

// Where a monitor reports that it cannot watch (the host passes its log).
using MonitorLog = std::function<void(const std::string& line)>;

// Reports each wake from sleep, on the monitor's own thread.
class WakeMonitor {
public:
    virtual ~WakeMonitor() = default;
    // Call once.
    virtual void start(std::function<void()> onWake) = 0;
};

// Reports whether the network path is usable: once at start, then after every change the system reports, on
// the monitor's own thread (repeats of the same answer are possible).
class NetworkPathMonitor {
public:
    virtual ~NetworkPathMonitor() = default;
    // Call once.
    virtual void start(std::function<void(bool satisfied)> onUpdate) = 0;
};

} // namespace kestrune
