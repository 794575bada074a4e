#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// Collects one diagnostics ZIP onto the user's desktop folder: an environment report, the host log and the
// newest crash reports of this program. Synchronous; main thread.
class Diagnostics {
public:
    using Clock = std::chrono::system_clock;

    // One crash report as the archive names it; its text is read only when it is copied.
    struct CrashReport {
        std::string fileName;
        std::optional<Clock::time_point> modified; // absent: the distant past
        std::function<std::optional<std::string>()> contents;
    };

    // The values of the eight report lines.
    struct EnvironmentFacts {
        std::string shortVersion = "?";
        std::string build = "?";
        std::string operatingSystem = "?";
        std::string hardwareModel = "?";
        std::string identifier = "?";
        std::string executablePath;
        std::string codeSignature = "unsigned";
        std::string driver = "not installed";
        Clock::time_point collected;
    };

    // Where a collection reads and writes, and what it calls; standard() fills the real ones.
    struct Environment {
        std::filesystem::path desktopFolder;
        std::filesystem::path temporaryFolder;
        std::filesystem::path logPath;
        std::string processName;
        std::function<std::vector<CrashReport>()> crashReportSource;
        std::function<std::string()> environmentReport;
        std::function<void(const std::filesystem::path& archive)> reveal;
        std::function<Clock::time_point()> now;
    };

    static constexpr size_t maxCrashReports = 20;

    static Environment standard(std::function<void(const std::filesystem::path&)> reveal);
    // The archive's path, or absent on failure; logs the outcome. Never leaves a partial archive or staging.
    static std::optional<std::filesystem::path> collect(const Environment& environment);

    // The host log's one path (the menu's "Open Log").
    static std::filesystem::path hostLogURL();
    // `xdg-user-dir DESKTOP`: XDG_DESKTOP_DIR of user-dirs.dirs (then of the environment), else ~/Desktop.
    static std::filesystem::path desktopFolder();
    // This program's reports of `candidates`: named processName + "-", extension ips, crash, hang or diag,
    // newest first (all of them; collect copies at most 20).
    static std::vector<CrashReport> crashReports(std::vector<CrashReport> candidates, const std::string& processName);
    // What systemd-coredump keeps of this program, as `coredumpctl info` text (never a core file).
    static std::vector<CrashReport> coredumpReports(const std::string& processName);
    static std::string environmentReport();
    static std::string environmentReport(const EnvironmentFacts& facts);
    // Local time as yyyy-MM-dd-HHmmss.
    static std::string stamp(Clock::time_point time);
    // The user-dirs.dirs value for `key`, $HOME expanded; absent when the file does not set it.
    static std::optional<std::filesystem::path> userDir(const std::string& userDirsText, const std::string& key,
                                                        const std::filesystem::path& home);
};

} // namespace kestrune
