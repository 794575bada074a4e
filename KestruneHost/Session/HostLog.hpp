#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "KestrunePlatform/Desktop/AppInfo.hpp"

namespace kestrune {

// The host's one log function: the system journal at once, then a time-stamped line appended to host.log.
// Callable from any thread; returns at once and never fails.
void hostLog(std::string_view message);

// $XDG_STATE_HOME/KestruneHost/host.log (~/.local/state when unset or not absolute): the one path that the
// log, the menu's "Open Log" and the diagnostics collector share.
std::filesystem::path hostLogPath();

// Waits until every line queued before the call is written (or dropped).
void hostLogFlush();

// Past this size host.log is renamed host.log.1 (replacing the older one) and a new file is started.
inline constexpr uint64_t hostLogRotationBytes = uint64_t{10} * 1024 * 1024;

// Lines about peers nobody has authenticated, summarised so that a flood of them cannot fill the disk or the
// journal: in each interval the first few lines of every source (and a few more over all sources) are logged
// whole, the rest are counted, and when the interval has ended one line per source says how many were held back.
// One owner, on one thread; times are MonotonicClock nanoseconds.
class HostLogSummary {
public:
    struct Configuration {
        int64_t fullLinesPerSource = 6;
        int64_t fullLinesInTotal = 60;
        uint64_t intervalNanoseconds = 60'000'000'000;
        // Sources counted one by one; the lines of any further source are counted together.
        size_t maxSources = 64;
    };

    HostLogSummary() : HostLogSummary(Configuration{}) {}
    explicit HostLogSummary(Configuration configuration) : configuration_(configuration) {}

    // Logs `line` through hostLog, or counts it; true when it was counted (a summary is then due at flush).
    bool log(const std::string& source, std::string_view line, uint64_t now);
    // Once the interval has ended, logs its summary lines and starts afresh. Returns when the current interval
    // ends while lines are held back, else absent.
    std::optional<uint64_t> flush(uint64_t now);

private:
    struct Counts {
        int64_t full = 0;
        int64_t held = 0;
    };
    const Configuration configuration_;
    std::optional<uint64_t> intervalStart_;
    int64_t fullInInterval_ = 0;
    std::map<std::string, Counts> sources_;
    Counts others_;
    int64_t held_ = 0; // in this interval, over all sources
};

} // namespace kestrune
