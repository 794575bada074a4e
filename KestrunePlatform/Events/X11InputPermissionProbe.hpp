#pragma once

#include "KestruneKit/Input/InputPermissions.hpp"

#include <string>

namespace kestrune {

// Injection is possible where the X display opens and offers XTest; input can be watched where it offers the
// X Input extension. X has no permission prompt, so asking with a prompt only checks again.
class X11InputPermissionProbe final : public InputPermissionProbe {
public:
    // An empty name probes $DISPLAY.
    explicit X11InputPermissionProbe(std::string displayName = {}) : displayName_(std::move(displayName)) {}

    bool isTrustedForInjection(bool prompt) override;
    bool canMonitorInput() override;

private:
    bool hasExtension(const char* name) const;

    std::string displayName_;
};

} // namespace kestrune
