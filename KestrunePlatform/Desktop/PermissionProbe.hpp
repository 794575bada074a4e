#pragma once

#include <string>
#include <vector>

namespace kestrune {

// The three grants the host needs, read now, never prompting.
struct PermissionGrants {
    bool screenRecording = false;
    bool accessibility = false;
    bool inputMonitoring = false;

    friend bool operator==(const PermissionGrants&, const PermissionGrants&) = default;
};

// What stands in the way of screen capture, so that the user can be told what to do about it.
struct CaptureObstacle {
    enum class Case { none, noDisplay, waylandSession, missingExtensions };
    Case kind = Case::none;
    std::string display;                 // noDisplay: the X display that could not be opened
    std::vector<std::string> extensions; // missingExtensions: the X extensions the server lacks

    friend bool operator==(const CaptureObstacle&, const CaptureObstacle&) = default;
};

class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;
    virtual PermissionGrants probe() = 0;
    // Why screen recording reads as not granted; none where the probe cannot tell.
    virtual CaptureObstacle captureObstacle() { return {}; }
};

// Answers whatever the test set; counts its probes.
class FixedPermissionProbe final : public PermissionProbe {
public:
    explicit FixedPermissionProbe(PermissionGrants grants = {true, true, true}) : grants(grants) {}
    PermissionGrants probe() override {
        ++probes;
        return grants;
    }
    CaptureObstacle captureObstacle() override { return obstacle; }

    PermissionGrants grants;
    CaptureObstacle obstacle;
    int probes = 0;
};

} // namespace kestrune
