/*
 * Looks for the computer's name in three places, from the most to the least descriptive. The
 * lookups over the system bus and in the machine-info file return nothing both on failure and for
 * an empty name, so localizedName simply moves on to the next source. No result is cached; each
 * call asks again.
 */
#include "KestrunePlatform/Desktop/ComputerName.hpp"

#include <fstream>
#include <limits.h>
#include <memory>
#include <sstream>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace kestrune {

std::optional<std::string> ComputerName::prettyHostnameIn(std::string_view machineInfo) {
    std::optional<std::string> found;
    size_t start = 0;
    // With <= a last line without a newline is still handled; start then moves past the size and
    // ends the loop.
    while (start <= machineInfo.size()) {
        size_t end = machineInfo.find('\n', start);
        if (end == std::string_view::npos) end = machineInfo.size();
        std::string_view line = machineInfo.substr(start, end - start);
        start = end + 1;
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (line.substr(0, key.size()) != key) continue;
        std::string_view raw = line.substr(key.size());
        std::string value;
        char quote = 0;
        // Quotes can open and close inside a value, so a"b c"d reads as ab cd. A backslash is
        // plain text within single quotes and at the very end.
        for (size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
                value += raw[++i];
            } else {
                value += c;
            }
        }
        found = value; // the last assignment wins, as in a shell
    }
    if (found && found->empty()) return std::nullopt;
    return found;
}

std::optional<std::string> ComputerName::fromHostnamed() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0 || !raw) return std::nullopt;
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, sd_bus_flush_close_unref);
    char* name = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_get_property_string(bus.get(), "org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                       "org.freedesktop.hostname1", "PrettyHostname", &error, &name);
    // Freed before r is tested, so both outcomes release it.
    sd_bus_error_free(&error);
    if (r < 0 || !name) return std::nullopt;
    std::string value(name);
    // sd-bus allocates this string for the caller, so it is freed once value holds a copy.
    free(name);
    if (value.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> ComputerName::fromMachineInfo(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    return prettyHostnameIn(text.str());
}

std::string ComputerName::hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // Leaving out the last byte of the zeroed buffer keeps the name terminated even if it is cut.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string ComputerName::localizedName() {
    if (auto name = fromHostnamed()) return *name;
    if (auto name = fromMachineInfo()) return *name;
    return hostName();
}

} // namespace kestrune
