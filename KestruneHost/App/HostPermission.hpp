#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kestrune {

// The three permissions the host needs, in the order they are walked.
enum class HostPermission { screenRecording, accessibility, inputMonitoring };

constexpr std::array<HostPermission, 3> allHostPermissions = {
    HostPermission::screenRecording, HostPermission::accessibility, HostPermission::inputMonitoring};

// "screenRecording", "accessibility", "inputMonitoring": also how log lines name them.
const char* rawValue(HostPermission permission);
std::optional<HostPermission> hostPermissionFromRawValue(std::string_view raw);
// "Privacy_ScreenCapture", "Privacy_Accessibility", "Privacy_ListenEvent".
const char* settingsAnchor(HostPermission permission);
// The host's own help page on turning the permission on, at the permission's anchor; the desktops have no
// common settings pane for these.
std::string_view settingsURL(HostPermission permission);

} // namespace kestrune
