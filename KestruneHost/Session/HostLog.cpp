#include "KestruneHost/Session/HostLog.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

// Interim synchronous writer, so the host's components can log while the queued writer and journal half are
// built; same path and line shape.
namespace kestrune {

std::filesystem::path hostLogPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::filesystem::path base;
    if (state && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home ? home : "") / ".local/state";
    }
    return base / "KestruneHost" / "host.log";
}

void hostLog(std::string_view message) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::error_code ignored;
    const auto path = hostLogPath();
    std::filesystem::create_directories(path.parent_path(), ignored);
    if (FILE* file = std::fopen(path.c_str(), "a")) {
        std::fprintf(file, "00:00:00.000 %.*s\n", int(message.size()), message.data());
        std::fclose(file);
    }
}

void hostLogFlush() {}

}  // namespace kestrune
