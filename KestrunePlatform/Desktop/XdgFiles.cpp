#include "KestrunePlatform/Desktop/XdgFiles.hpp"

#include "KestruneKit/Support/AtomicFile.hpp"
#include "KestruneKit/Support/Environment.hpp"


namespace kestrune {

namespace {

std::filesystem::path xdgHome(const char* variable, const std::filesystem::path& fallback) {
    if (auto value = Environment::get(variable); value && !value->empty() && value->front() == '/') return *value;
    return std::filesystem::path(Environment::get("HOME").value_or("")) / fallback;
}

}  // namespace

std::filesystem::path xdgConfigHome() {
    return xdgHome("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path xdgDataHome() {
    return xdgHome("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

int writeFileAtomically(const std::filesystem::path& url, const std::string& bytes, mode_t mode,
                        int (*beforeRename)(const std::filesystem::path&, void*), void* context) {
    if (!beforeRename) return AtomicFile::replace(url, bytes, mode);
    return AtomicFile::replace(url, bytes, mode, [&] { return beforeRename(url, context); });
}

}  // namespace kestrune
