#pragma once

#include "KestruneHost/App/HostPermission.hpp"
#include "KestruneKit/Support/MainQueue.hpp"
#include "KestrunePlatform/Desktop/PermissionProbe.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kestrune {

// The current grant of each permission, re-read once a second; logs every change and reports it. Main thread
// only. Create it with std::make_shared (the polling timer holds it weakly).
class PermissionMonitor : public std::enable_shared_from_this<PermissionMonitor> {
public:
    using State = std::map<HostPermission, bool>;

    // `state` starts as one first probe.
    PermissionMonitor(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<PermissionProbe> probe);
    ~PermissionMonitor();
    PermissionMonitor(const PermissionMonitor&) = delete;
    PermissionMonitor& operator=(const PermissionMonitor&) = delete;

    static constexpr std::chrono::nanoseconds pollInterval = std::chrono::seconds(1);

    // The last reading: true = granted; an entry for each case once probed.
    State state;
    // Called after every reading that changed something.
    std::function<void(const State&)> onChange;

    // Reads the three grants now.
    State probe();
    // Starts polling once a second; a second call does nothing.
    void start();
    bool isPolling() const { return timer_.has_value(); }
    // One reading: probe, log the changes, store, report.
    void refresh();
    // The cases recorded as denied, in case order; a case without an entry counts as granted.
    std::vector<HostPermission> missing() const;
    // Absent when the state has no entry for it.
    std::optional<bool> granted(HostPermission permission) const;

private:
    void schedule();

    const std::shared_ptr<MainQueue> mainQueue_;
    const std::shared_ptr<PermissionProbe> probe_;
    std::optional<MainQueue::TimerId> timer_;
};

} // namespace kestrune
