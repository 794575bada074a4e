/*
 * Resolves the XDG base folders from the environment on each call, so a changed variable takes
 * effect at once.
 */
#include "KestrunePlatform/Desktop/XdgFiles.hpp"

#include "KestruneKit/Support/Environment.hpp"

namespace kestrune {

namespace {

std::filesystem::path xdgHome(const char* variable, const std::filesystem::path& fallback) {
    if (auto value = Environment::get(variable); value && !value->empty() && value->front() == '/') return *value;
    // With HOME unset the result is the bare fallback, a relative path such as .config.
    return std::filesystem::path(Environment::get("HOME").value_or("")) / fallback;
}

} // namespace

std::filesystem::path xdgConfigHome() {
    return xdgHome("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path xdgDataHome() {
    return xdgHome("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

} // namespace kestrune
