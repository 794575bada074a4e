#pragma once

#include "KestrunePlatform/Desktop/SystemMonitors.hpp"

#include <thread>

namespace kestrune {

// logind's PrepareForSleep(false) on the system bus, watched through sd-bus on a thread of its own. Without a
// system bus (or logind) nothing is reported, and that is logged once.
class LogindWakeMonitor final : public WakeMonitor {
public:
    explicit LogindWakeMonitor(MonitorLog log);
    ~LogindWakeMonitor() override;
    LogindWakeMonitor(const LogindWakeMonitor&) = delete;
    LogindWakeMonitor& operator=(const LogindWakeMonitor&) = delete;

    void start(std::function<void()> onWake) override;

private:
    void run(std::function<void()> onWake);

    const MonitorLog log_;
    int stopFd_ = -1;
    std::thread thread_;
};

} // namespace kestrune
