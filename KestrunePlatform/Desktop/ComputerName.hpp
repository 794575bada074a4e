#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The name people gave this computer: systemd-hostnamed's PrettyHostname, else PRETTY_HOSTNAME of
// /etc/machine-info, else the host name. Empty when all are empty.
struct ComputerName {
    static std::string localizedName();

    // PRETTY_HOSTNAME of a machine-info text (shell-style assignments, optionally quoted); absent when none.
    static std::optional<std::string> prettyHostnameIn(std::string_view machineInfo);

    static std::optional<std::string> fromHostnamed();
    static std::optional<std::string> fromMachineInfo(const std::string& path = "/etc/machine-info");
    static std::string hostName();
};

} // namespace kestrune
