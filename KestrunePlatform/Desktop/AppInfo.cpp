/*
 * Collects what the kernel, os-release and the DMI entries in sysfs tell about the process and its
 * machine. The overloads without parameters read the files and hand the text to those with
 * parameters, which touch no file. A file that cannot be opened counts as an empty one, so callers
 * get a fallback such as "?" and no error.
 */
#include "KestrunePlatform/Desktop/AppInfo.hpp"

#include <fstream>
#include <map>
#include <sstream>

namespace kestrune {

namespace {

// Reads at most 64 KiB and cuts the buffer to gcount(), because files under /proc and /sys do not
// report a dependable size beforehand.
std::string readSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(size_t{64} * 1024, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// os-release values may be quoted with ' or " and use backslash escapes inside double quotes.
std::string unquoted(const std::string& value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        std::string out;
        for (size_t i = 1; i + 1 < value.size(); ++i) {
            // Drops the backslash and keeps the character after it. The bound leaves the closing
            // quote out, so a backslash directly before that quote stays as text.
            if (value.front() == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
            out += value[i];
        }
        return out;
    }
    return value;
}

} // namespace

std::filesystem::path AppInfo::executablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

const std::string& AppInfo::processName() {
    static const std::string name = [] {
        std::string comm = trimmed(readSmallFile("/proc/self/comm"));
        return comm.empty() ? std::string("kestrune-host") : comm;
    }();
    return name;
}

std::string AppInfo::operatingSystemVersion(const std::string& osRelease) {
    std::map<std::string, std::string> values;
    std::istringstream lines(osRelease);
    for (std::string line; std::getline(lines, line);) {
        auto equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
        values[trimmed(line.substr(0, equals))] = unquoted(trimmed(line.substr(equals + 1)));
    }
    // operator[] yields an empty string for an absent key, so absent and empty values take the
    // same fallback.
    if (!values["PRETTY_NAME"].empty()) return values["PRETTY_NAME"];
    // Trimming removes the joining space when one part is empty: NAME=Debian alone gives "Debian",
    // and neither gives "?".
    std::string named = trimmed(values["NAME"] + " " + values["VERSION_ID"]);
    return named.empty() ? "?" : named;
}

std::string AppInfo::operatingSystemVersion() {
    std::string text = readSmallFile("/etc/os-release");
    if (text.empty()) text = readSmallFile("/usr/lib/os-release");
    return operatingSystemVersion(text);
}

std::string AppInfo::hardwareModel(const std::string& vendor, const std::string& product) {
    std::string model = trimmed(trimmed(vendor) + " " + trimmed(product));
    return model.empty() ? "?" : model;
}

std::string AppInfo::hardwareModel() {
    return hardwareModel(readSmallFile("/sys/class/dmi/id/sys_vendor"),
                         readSmallFile("/sys/class/dmi/id/product_name"));
}

bool AppInfo::isInSystemLocation(const std::filesystem::path& path) {
    const std::string text = path.string();
    // The closing slash in each prefix keeps a path such as /optional/app from matching.
    return text.rfind("/usr/", 0) == 0 || text.rfind("/opt/", 0) == 0;
}

} // namespace kestrune
