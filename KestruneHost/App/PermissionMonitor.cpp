/*
 * Polls the permission probe and compares each reading with the last. start() arms a one-shot
 * timer that re-arms itself before calling refresh(), and refresh() logs and reports only when
 * something differs. The constructor's first reading is the baseline, so it is neither logged nor
 * reported.
 */
#include "KestruneHost/App/PermissionMonitor.hpp"

#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneKit/Support/QueueAssert.hpp"

#include <string>

namespace kestrune {

PermissionMonitor::PermissionMonitor(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<PermissionProbe> probe)
    : mainQueue_(std::move(mainQueue)), probe_(std::move(probe)) {
    // The parameter hides the method of the same name and has been moved from, hence this->.
    state = this->probe();
}

PermissionMonitor::~PermissionMonitor() {
    if (timer_) mainQueue_->cancel(*timer_);
}

PermissionMonitor::State PermissionMonitor::probe() {
    PermissionGrants grants = probe_->probe();
    return {{HostPermission::screenRecording, grants.screenRecording},
            {HostPermission::accessibility, grants.accessibility},
            {HostPermission::inputMonitoring, grants.inputMonitoring}};
}

void PermissionMonitor::start() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    // Re-arming keeps timer_ set, so a second call cannot start a second chain.
    if (timer_) return;
    schedule();
}

void PermissionMonitor::schedule() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    timer_ = mainQueue_->postAfter(pollInterval, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->schedule(); // repeating: the next firing is due one interval after this one
        self->refresh();
    });
}

void PermissionMonitor::refresh() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    State next = probe();
    if (next == state) return;
    for (const auto& [permission, granted] : next) {
        auto before = state.find(permission);
        if (before == state.end() || before->second != granted)
            hostLog(std::string("host: permission ") + rawValue(permission) + " -> " +
                    (granted ? "granted" : "denied"));
    }
    state = next;
    // Stored before the report, so a handler that calls missing() sees the new grants. It receives
    // the local copy, which stays unchanged even if state is replaced during the call.
    if (onChange) onChange(next);
}

std::vector<HostPermission> PermissionMonitor::missing() const {
    std::vector<HostPermission> result;
    // The comparison with false is deliberate: an empty optional is not equal to false, whereas
    // negating it would list an unknown permission as missing.
    for (auto permission : allHostPermissions)
        if (granted(permission) == false) result.push_back(permission);
    return result;
}

std::optional<bool> PermissionMonitor::granted(HostPermission permission) const {
    auto found = state.find(permission);
    if (found == state.end()) return std::nullopt;
    return found->second;
}

} // namespace kestrune
