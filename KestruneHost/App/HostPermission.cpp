/*
 * Maps each host permission to fixed text through switches without a default case, and turns a
 * name back into a permission by searching those same names.
 */
#include "KestruneHost/App/HostPermission.hpp"

namespace kestrune {

const char* rawValue(HostPermission permission) {
    switch (permission) {
    case HostPermission::screenRecording:
        return "screenRecording";
    case HostPermission::accessibility:
        return "accessibility";
    case HostPermission::inputMonitoring:
        return "inputMonitoring";
    }
    // Reached only by a value outside the enumerators, such as a bad cast.
    return "screenRecording";
}

// Compares with rawValue's own output, so both directions stay in step. The match is exact:
// "accessibility" is found on the second pass, "Accessibility" or an empty string gives nullopt.
std::optional<HostPermission> hostPermissionFromRawValue(std::string_view raw) {
    for (auto permission : allHostPermissions)
        if (raw == rawValue(permission)) return permission;
    return std::nullopt;
}

const char* settingsAnchor(HostPermission permission) {
    switch (permission) {
    case HostPermission::screenRecording:
        return "Privacy_ScreenCapture";
    case HostPermission::accessibility:
        return "Privacy_Accessibility";
    case HostPermission::inputMonitoring:
        return "Privacy_ListenEvent";
    }
    return "Privacy_ScreenCapture";
}

// The fragments repeat settingsAnchor's strings as literals, so change both together.
std::string_view settingsURL(HostPermission permission) {
    switch (permission) {
    case HostPermission::screenRecording:
        return "https://kestrune.org/help/linux/permissions#Privacy_ScreenCapture";
    case HostPermission::accessibility:
        return "https://kestrune.org/help/linux/permissions#Privacy_Accessibility";
    case HostPermission::inputMonitoring:
        return "https://kestrune.org/help/linux/permissions#Privacy_ListenEvent";
    }
    return "https://kestrune.org/help/linux/permissions";
}

} // namespace kestrune
