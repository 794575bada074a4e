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

// Test stand-ins driven by hand.
class ManualWakeMonitor final : public WakeMonitor {
public:
    void start(std::function<void()> handler) override { onWake = std::move(handler); }
    void wake() {
        if (onWake) onWake();
    }
    std::function<void()> onWake;
};

class ManualPathMonitor final : public NetworkPathMonitor {
public:
    void start(std::function<void(bool)> handler) override { onUpdate = std::move(handler); }
    void update(bool satisfied) {
        if (onUpdate) onUpdate(satisfied);
    }
    std::function<void(bool)> onUpdate;
};

}  // namespace kestrune
