#pragma once

#include <filesystem>
#include <string>

namespace kestrune {

// The application's reverse-DNS identifier: the journal's SYSLOG_IDENTIFIER and the desktop entry's name.
inline constexpr const char* hostApplicationIdentifier = "org.kestrune.KestruneHost";

// What the running program and its machine report about themselves.
struct AppInfo {
    // /proc/self/exe resolved; empty when it cannot be read.
    static std::filesystem::path executablePath();
    // The kernel's name of this process (/proc/self/comm), read once.
    static const std::string& processName();
    // PRETTY_NAME of os-release (/etc/os-release, else /usr/lib/os-release), else NAME VERSION_ID, else "?".
    static std::string operatingSystemVersion();
    // The DMI vendor and product ("LENOVO 20XW"), "?" when the firmware tells none.
    static std::string hardwareModel();
    // Installed in a system location: the path begins with /usr/ or /opt/.
    static bool isInSystemLocation(const std::filesystem::path& path);

    // Parts for tests: os-release text and the two DMI values as read.
    static std::string operatingSystemVersion(const std::string& osRelease);
    static std::string hardwareModel(const std::string& vendor, const std::string& product);
};

} // namespace kestrune
