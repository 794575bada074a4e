#pragma once

namespace kestrune {

// The three grants the host needs, read now, never prompting.
struct PermissionGrants {
    bool screenRecording = false;
    bool accessibility = false;
    bool inputMonitoring = false;

    friend bool operator==(const PermissionGrants&, const PermissionGrants&) = default;
};

class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;
    virtual PermissionGrants probe() = 0;
};

// Answers whatever the test set; counts its probes.
class FixedPermissionProbe final : public PermissionProbe {
public:
    explicit FixedPermissionProbe(PermissionGrants grants = {true, true, true}) : grants(grants) {}
    PermissionGrants probe() override {
        ++probes;
        return grants;
    }

    PermissionGrants grants;
    int probes = 0;
};

}  // namespace kestrune
