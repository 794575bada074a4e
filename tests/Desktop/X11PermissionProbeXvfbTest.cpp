#include "KestruneKit/Support/Environment.hpp"
#include "KestrunePlatform/Desktop/X11PermissionProbe.hpp"

#include <gtest/gtest.h>

using namespace kestrune;

// Xvfb offers MIT-SHM, DAMAGE, XFIXES, XTEST and XInput.
TEST(X11PermissionProbeXvfb, GrantsEverythingOnXAndNoScreenRecordingUnderWayland) {
    {
        ScopedEnvironment x11([](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_SESSION_TYPE") return "x11";
            return std::nullopt;
        });
        EXPECT_EQ(X11PermissionProbe().probe(), (PermissionGrants{true, true, true}));
    }
    ScopedEnvironment wayland([](const std::string& name) -> std::optional<std::string> {
        if (name == "WAYLAND_DISPLAY") return "wayland-0";
        return std::nullopt;
    });
    EXPECT_EQ(X11PermissionProbe().probe(), (PermissionGrants{false, true, true}));
}
