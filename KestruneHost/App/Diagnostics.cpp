/*
 * Gathers text files in a staging folder, zips that folder and puts the archive on the desktop.
 * standard() binds the real paths, clock and report sources, and collect() takes them from that
 * Environment, so a test can supply its own. coredumpReports makes one listing and gives each
 * report a closure that fetches its text later; crashReports then filters and sorts, and collect
 * reads only the first of them. Steps that fail return from an inner lambda, so control still
 * reaches the removal of the staging folder.
 */
#include "KestruneHost/App/Diagnostics.hpp"

#include "KestruneKit/Support/AtomicFile.hpp"

#include "KestruneHost/Session/HostLog.hpp"
#include "KestrunePlatform/Desktop/AppInfo.hpp"
#include "KestrunePlatform/Desktop/XdgFiles.hpp"
#include "KestruneVersion.hpp"

#include <nlohmann/json.hpp>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

// POSIX leaves this declaration to the program; runProgram passes it on so the child gets the
// host's environment.
extern char** environ;

namespace kestrune {

namespace {

namespace fs = std::filesystem;

// Leaves at least one space after the label. With width 18, "OS:" gets 15 spaces and "Code
// signature:" gets 3, so both values start in the same column.
std::string pad(const std::string& label, size_t width) {
    return label.size() >= width ? label + " " : label + std::string(width - label.size(), ' ');
}

std::string isoUTC(Diagnostics::Clock::time_point time) {
    std::time_t seconds = Diagnostics::Clock::to_time_t(time);
    std::tm parts{};
    // The literal Z in the format below is true only because the parts are in UTC; stamp uses
    // local time instead.
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

bool writeFile(const fs::path& path, const std::string& bytes) {
    // O_EXCL makes an existing name, even a symbolic link, an error, so a file already staged is
    // never overwritten. Mode 0600 keeps the contents to the owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t written = 0;
    while (written < bytes.size()) {
        // A write may take fewer bytes than offered, so each round continues from the count
        // already written.
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        written += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    return ::close(fd) == 0;
}

// Runs a program (no shell) and returns its standard output, at most `limit` bytes; absent when it cannot run
// or exits non-zero.
std::optional<std::string> runProgram(const std::vector<std::string>& arguments, size_t limit) {
    int pipeFds[2];
    // Close-on-exec keeps both original pipe ends out of the child; the copy that dup2 puts on its
    // standard output does not carry the flag and stays open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A program that tries to read input gets end of file at once instead of waiting on the host's
    // input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // The array must end in null. Its pointers borrow the strings in `arguments`, which outlive
    // the spawn call.
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Looks the program up in PATH and returns an error number directly, without using errno.
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return std::nullopt;
    }
    std::string output;
    char buffer[16384];
    // End of file arrives only when no write end is left open, which is why the parent closed its
    // own copy right after the spawn.
    while (true) {
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Reading goes on past the limit and discards the rest, as a child blocked on a full pipe
        // would never exit. With a limit of 1048576 and 1040000 bytes held, a read of 16384 adds
        // only 8576.
        if (output.size() < limit) output.append(buffer, std::min(static_cast<size_t>(n), limit - output.size()));
    }
    ::close(pipeFds[0]);
    int status = 0;
    // Collects the child's exit status, which also keeps it from staying behind as a zombie; a
    // signal only restarts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

bool hasReportExtension(const std::string& name) {
    for (const char* extension : {".ips", ".crash", ".hang", ".diag"}) {
        size_t length = std::strlen(extension);
        // The name must be longer than the extension, so a bare ".crash" does not count.
        if (name.size() > length && name.compare(name.size() - length, length, extension) == 0) return true;
    }
    return false;
}

// Adds the staging folder's contents (not the folder) to the archive, folders before their files.
bool addTree(zip_t* archive, const fs::path& root, const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        entries.push_back(entry.path());
    if (error) return false;
    // Directory iteration has no defined order; sorting makes the order of the entries repeatable.
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
        // Names are relative to the root at every depth, so a staged CrashReports/a.crash keeps
        // that name in the archive, with the forward slashes ZIP uses.
        std::string name = fs::relative(path, root).generic_string();
        // symlink_status does not follow links, so a link matches neither branch and is left out.
        if (fs::is_directory(fs::symlink_status(path))) {
            if (zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) return false;
            if (!addTree(archive, root, path)) return false;
        } else if (fs::is_regular_file(fs::symlink_status(path))) {
            // Start 0 and length -1 mean the whole file. libzip reads it only in zip_close, so the
            // staged files must stay in place until then.
            zip_source_t* source = zip_source_file(archive, path.c_str(), 0, -1);
            if (!source) return false;
            if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
                // A successful add hands the source to the archive; after a failed one it is still
                // ours to free.
                zip_source_free(source);
                return false;
            }
        }
    }
    return true;
}

// Writes the ZIP under a hidden temporary name beside `archive` and renames it into place; "" on success.
std::string writeArchive(const fs::path& staging, const fs::path& archive) {
    std::string why;
    auto fill = [&](int, const fs::path& temporary) {
        int error = 0;
        zip_t* zip = zip_open(temporary.c_str(), ZIP_TRUNCATE, &error);
        if (!zip) {
            // A failed open gives no archive to ask for its error, so the message is built from
            // the code.
            zip_error_t details;
            zip_error_init_with_code(&details, error);
            why = zip_error_strerror(&details);
            zip_error_fini(&details);
            return EIO;
        }
        if (!addTree(zip, staging, staging)) {
            why = zip_strerror(zip);
            if (why.empty()) why = "the staging folder could not be read";
            zip_discard(zip);
            return EIO;
        }
        // The archive is written out here. On failure libzip keeps the handle open, so it has to
        // be discarded.
        if (zip_close(zip) != 0) {
            why = zip_strerror(zip);
            zip_discard(zip);
            return EIO;
        }
        return 0;
    };
    int code = AtomicFile::replace(archive, fill, 0600);
    // Covers a failure outside `fill`, which sets no text of its own.
    if (code != 0 && why.empty()) why = std::generic_category().message(code);
    return why;
}

} // namespace

fs::path Diagnostics::hostLogURL() {
    return hostLogPath();
}

// Reads the whole text, so the last usable line for the key wins. With home /home/u, the line
// XDG_DESKTOP_DIR="$HOME/Desk" gives /home/u/Desk.
std::optional<fs::path> Diagnostics::userDir(const std::string& userDirsText, const std::string& key,
                                             const fs::path& home) {
    std::optional<fs::path> found;
    std::istringstream lines(userDirsText);
    for (std::string line; std::getline(lines, line);) {
        // A prefix test at position 0, so a line that begins with # or a space is passed over.
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0)
            value = home.string() + value.substr(5);
        else if (value.empty() || value[0] != '/')
            continue; // the format allows only $HOME-relative or absolute paths
        found = fs::path(value);
    }
    return found;
}

fs::path Diagnostics::desktopFolder() {
    const char* homeText = std::getenv("HOME");
    fs::path home = homeText ? homeText : "";
    // A file that cannot be opened leaves the text empty, so userDir finds nothing and the
    // environment variable is tried next.
    std::ifstream in(xdgConfigHome() / "user-dirs.dirs");
    std::stringstream text;
    text << in.rdbuf();
    if (auto folder = userDir(text.str(), "XDG_DESKTOP_DIR", home)) return *folder;
    const char* variable = std::getenv("XDG_DESKTOP_DIR");
    if (variable && variable[0] == '/') return variable;
    return home / "Desktop";
}

// The fields have fixed width and run from year to second, so names built from them sort by local
// time.
std::string Diagnostics::stamp(Clock::time_point time) {
    std::time_t seconds = Clock::to_time_t(time);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &parts);
    return text;
}

std::string Diagnostics::environmentReport(const EnvironmentFacts& facts) {
    std::vector<std::string> lines = {
        "Kestrune Host " + facts.shortVersion + " (" + facts.build + ")",
        pad("OS:", 18) + facts.operatingSystem,
        pad("Hardware:", 18) + facts.hardwareModel,
        pad("Bundle:", 18) + facts.identifier,
        pad("Bundle path:", 18) + facts.executablePath,
        pad("Code signature:", 18) + facts.codeSignature,
        "KestruneMic driver: " + facts.driver,
        pad("Collected:", 18) + isoUTC(facts.collected),
    };
    // Newlines go between the lines, with none after the last.
    std::string report;
    for (size_t i = 0; i < lines.size(); ++i)
        report += (i ? "\n" : "") + lines[i];
    return report;
}

std::string Diagnostics::environmentReport() {
    EnvironmentFacts facts;
    facts.shortVersion = KESTRUNE_VERSION;
    facts.build = KESTRUNE_BUILD_VERSION;
    facts.operatingSystem = AppInfo::operatingSystemVersion();
    facts.hardwareModel = AppInfo::hardwareModel();
    facts.identifier = hostApplicationIdentifier;
    facts.executablePath = AppInfo::executablePath().string();
    // This platform signs no executables and has no microphone driver of the host's own.
    facts.codeSignature = "unsigned";
    facts.driver = "not installed";
    facts.collected = Clock::now();
    return environmentReport(facts);
}

std::vector<Diagnostics::CrashReport> Diagnostics::crashReports(std::vector<CrashReport> candidates,
                                                                const std::string& processName) {
    std::vector<CrashReport> kept;
    // The dash belongs to the prefix: for "KestruneHost", a report named
    // "KestruneHostHelper-1.crash" is not kept.
    for (auto& report : candidates)
        if (report.fileName.rfind(processName + "-", 0) == 0 && hasReportExtension(report.fileName))
            kept.push_back(std::move(report));
    std::stable_sort(kept.begin(), kept.end(), [](const CrashReport& a, const CrashReport& b) {
        // A report without a time counts as the oldest and goes last; the stable sort keeps equal
        // times in source order.
        return a.modified.value_or(Clock::time_point::min()) > b.modified.value_or(Clock::time_point::min());
    });
    return kept;
}

std::vector<Diagnostics::CrashReport> Diagnostics::coredumpReports(const std::string& processName) {
    std::vector<CrashReport> reports;
    // A listing cut off at 4 MiB is no longer complete JSON and gives no reports, as does a failed
    // run.
    auto listing = runProgram({"coredumpctl", "--no-pager", "--json=short", "list", processName}, 4 << 20);
    if (!listing) return reports;
    // The final false turns parse exceptions off: bad text gives a discarded value, which is not
    // an array.
    nlohmann::json entries = nlohmann::json::parse(*listing, nullptr, false);
    if (!entries.is_array()) return reports;
    for (const auto& entry : entries) {
        // The contains checks come first because operator[] on a const object requires the key to
        // exist.
        if (!entry.is_object() || !entry.contains("pid") || !entry["pid"].is_number_unsigned() ||
            !entry.contains("time") || !entry["time"].is_number_unsigned())
            continue;
        uint64_t pid = entry["pid"].get<uint64_t>();
        uint64_t micros = entry["time"].get<uint64_t>();
        if (pid == 0 || pid > 0x7fffffff || micros > (uint64_t(1) << 62)) continue;
        Clock::time_point time{std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(micros))};
        CrashReport report;
        // Built to pass the filter in crashReports, with its prefix and .crash ending; the pid
        // tells apart two dumps from the same second.
        report.fileName = processName + "-" + stamp(time) + "-" + std::to_string(pid) + ".crash";
        report.modified = time;
        std::string pidText = std::to_string(pid);
        // The info command runs only when this is called. For 200 dumps, collect starts one
        // listing and at most 20 of these. The text is captured by value because the loop's locals
        // are gone by then.
        report.contents = [pidText, processName]() -> std::optional<std::string> {
            return runProgram({"coredumpctl", "--no-pager", "info", pidText}, 1 << 20);
        };
        reports.push_back(std::move(report));
    }
    return reports;
}

Diagnostics::Environment Diagnostics::standard(std::function<void(const fs::path&)> reveal) {
    Environment environment;
    environment.desktopFolder = desktopFolder();
    std::error_code ignored;
    environment.temporaryFolder = fs::temp_directory_path(ignored);
    // The non-throwing call above returns an empty path on error, which would make the staging
    // path relative.
    if (environment.temporaryFolder.empty()) environment.temporaryFolder = "/tmp";
    environment.logPath = hostLogURL();
    environment.processName = AppInfo::processName();
    // The name is copied into the closure, so it does not depend on this local Environment.
    environment.crashReportSource = [name = environment.processName] { return coredumpReports(name); };
    environment.environmentReport = [] { return environmentReport(); };
    environment.reveal = std::move(reveal);
    environment.now = [] { return Clock::now(); };
    return environment;
}

std::optional<fs::path> Diagnostics::collect(const Environment& environment) {
    const std::string name = "KestruneHost-diagnostics-" + stamp(environment.now());
    std::optional<fs::path> result;
    fs::path staging;
    auto fail = [&](const std::string& why) { hostLog("diagnostics: could not collect — " + why); };

    // A private, unpredictable staging folder: nobody else can plant files or links in it.
    std::string pattern = (environment.temporaryFolder / (name + "-XXXXXX")).string();
    // Replaces the six X characters in place, so `pattern` must be writable and afterwards holds
    // the real path. The folder is created for the owner only.
    if (!::mkdtemp(pattern.data())) {
        fail(std::generic_category().message(errno));
        return std::nullopt;
    }
    staging = pattern;

    // Called on the spot: a return inside abandons the collection but still leads to the cleanup
    // below.
    [&] {
        if (!writeFile(staging / "environment.txt", environment.environmentReport())) {
            fail("the environment report could not be written: " + std::generic_category().message(errno));
            return;
        }
        std::error_code error;
        // A missing log is no failure; the archive is then made without it.
        if (fs::exists(environment.logPath, error))
            fs::copy_file(environment.logPath, staging / "host.log", error); // a failed copy is left out

        auto reports =
            crashReports(environment.crashReportSource ? environment.crashReportSource() : std::vector<CrashReport>{},
                         environment.processName);
        // The reports are newest first, so of 35 the 15 oldest are dropped.
        size_t count = std::min(reports.size(), maxCrashReports);
        if (!reports.empty()) {
            if (::mkdir((staging / "CrashReports").c_str(), 0700) != 0) {
                fail("the crash report folder could not be created: " + std::generic_category().message(errno));
                return;
            }
            for (size_t i = 0; i < count; ++i) {
                const auto& report = reports[i];
                // Only a plain file name: a report never writes outside its folder.
                if (report.fileName.find('/') != std::string::npos || report.fileName == "." || report.fileName == "..")
                    continue;
                // A report with no reader or no text is skipped, and the others are still
                // collected.
                auto text = report.contents ? report.contents() : std::nullopt;
                if (text) writeFile(staging / "CrashReports" / report.fileName, *text);
            }
        }

        fs::create_directories(environment.desktopFolder, error);
        fs::path archive = environment.desktopFolder / (name + ".zip");
        std::string why = writeArchive(staging, archive);
        if (!why.empty()) {
            fail(why);
            return;
        }
        hostLog("diagnostics: wrote " + archive.filename().string() + " (" + std::to_string(count) + " crash reports)");
        // Set only after writeArchive succeeded, so every earlier return leaves it absent.
        result = archive;
    }();

    std::error_code ignored;
    // Runs after zip_close has read the staged files and before reveal; an error while removing
    // does not change the result.
    fs::remove_all(staging, ignored);
    if (result && environment.reveal) environment.reveal(*result);
    return result;
}

} // namespace kestrune
