#pragma once

#include "KestrunePlatform/Desktop/SystemMonitors.hpp"

#include <thread>

namespace kestrune {

// Satisfied while some interface other than loopback is up and running with an IPv4 or IPv6 address. Link
// and address changes arrive through an rtnetlink socket; each one re-reads the interfaces.
class NetlinkPathMonitor final : public NetworkPathMonitor {
public:
    explicit NetlinkPathMonitor(MonitorLog log);
    ~NetlinkPathMonitor() override;
    NetlinkPathMonitor(const NetlinkPathMonitor&) = delete;
    NetlinkPathMonitor& operator=(const NetlinkPathMonitor&) = delete;

    void start(std::function<void(bool satisfied)> onUpdate) override;

    static bool isSatisfiedNow();

private:
    void run(const std::function<void(bool)>& onUpdate, int socket);

    const MonitorLog log_;
    int stopFd_ = -1;
    std::thread thread_;
};

} // namespace kestrune
