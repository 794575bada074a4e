#pragma once

namespace kestrune {

// Asks the desktop whether this process may inject input (and listen to it). The platform layer answers from
// the X display: granted where the display opens and offers the needed extensions.
class InputPermissionProbe {
public:
    virtual ~InputPermissionProbe() = default;
    // Whether posted events are taken as input. `prompt` asks the user where the desktop has such a prompt.
    virtual bool isTrustedForInjection(bool prompt) = 0;
    virtual bool canMonitorInput() = 0;
};

// A snapshot of the two permissions injection depends on.
struct InputPermissions {
    bool accessibility = false;
    bool inputMonitoring = false;

    InputPermissions() = default;
    InputPermissions(bool accessibility, bool inputMonitoring)
        : accessibility(accessibility), inputMonitoring(inputMonitoring) {}

    static InputPermissions current(InputPermissionProbe& probe) {
        return InputPermissions(probe.isTrustedForInjection(false), probe.canMonitorInput());
    }
    static bool requestAccessibility(InputPermissionProbe& probe) { return probe.isTrustedForInjection(true); }

    bool canInject() const { return accessibility; }

    friend bool operator==(const InputPermissions&, const InputPermissions&) = default;
};

} // namespace kestrune
