#include "KestruneHost/Session/HostLog.hpp"

#include "KestruneKit/Support/Environment.hpp"
#include "KestruneKit/Support/QueueAssert.hpp"
#include "KestruneKit/Support/SerialQueue.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace kestrune {

namespace {

constexpr const char* journalSocket = "/run/systemd/journal/socket";

void drainAtExit();

// Everything here is made once and never released: hostLog stays usable while static objects are destroyed.
struct HostLogState {
    SerialQueue queue{"log"};
    // Set once exit() has drained the queue: later lines (from static destructors) are written before the call
    // returns, since nothing would wait for them otherwise.
    std::atomic<bool> exiting{false};
    // Touched only on `queue`.
    bool fileOpened = false;
    int file = -1;
    uint64_t fileSize = 0;
};

HostLogState& hostLogState() {
    static HostLogState* const state = [] {
        auto* created = new HostLogState;
        std::atexit(drainAtExit);
        return created;
    }();
    return *state;
}

void drainAtExit() {
    HostLogState& state = hostLogState();
    state.exiting.store(true);
    hostLogFlush();
}

// The system-log half: the journal where its socket exists, syslog otherwise; decided once.
bool useJournal() {
    static const bool journal = [] {
        if (access(journalSocket, F_OK) == 0) return true;
        openlog(hostApplicationIdentifier, 0, LOG_USER);
        return false;
    }();
    return journal;
}

void sendToSystemLog(std::string_view message) {
    if (useJournal()) {
        // sendv takes the message as bytes, so line feeds and NULs reach the journal unchanged.
        // Built per call: a static string could be destroyed before a static destructor's last line.
        const std::string identifier = std::string("SYSLOG_IDENTIFIER=") + hostApplicationIdentifier;
        std::string text = "MESSAGE=";
        text.append(message);
        const char priority[] = "PRIORITY=6";
        const char category[] = "CATEGORY=host";
        struct iovec fields[] = {
            {text.data(), text.size()},
            {const_cast<char*>(priority), sizeof priority - 1},
            {const_cast<char*>(identifier.data()), identifier.size()},
            {const_cast<char*>(category), sizeof category - 1},
        };
        sd_journal_sendv(fields, 4);
    } else {
        syslog(LOG_INFO, "%.*s", int(message.size()), message.data());
    }
}

std::filesystem::path homeFolder() {
    if (auto home = Environment::get("HOME"); home && !home->empty()) return *home;
    // HOME unset: the password database's entry, so the log does not land in the working folder.
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

void openLogFile(HostLogState& state) {
    KESTRUNE_ASSERT_ON(state.queue);
    state.fileOpened = true;
    tzset(); // localtime_r need not read TZ itself
    const auto path = hostLogPath();
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    state.file = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat info {};
    state.fileSize = state.file >= 0 && fstat(state.file, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// Keeps the log bounded: at most the current file and one older one.
void rotateIfFull(HostLogState& state) {
    KESTRUNE_ASSERT_ON(state.queue);
    if (state.fileSize <= hostLogRotationBytes) return;
    const auto path = hostLogPath();
    close(state.file);
    state.file = -1;
    // A failed rename (the folder made read-only meanwhile) reopens the same file: lines go on being appended
    // rather than lost.
    std::rename(path.c_str(), (path.string() + ".1").c_str());
    openLogFile(state);
}

void appendHostLogLine(HostLogState& state, const std::string& message) {
    KESTRUNE_ASSERT_ON(state.queue);
    if (!state.fileOpened) openLogFile(state);
    if (state.file < 0) return;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec,
                  int(now.tv_nsec / 1'000'000));
    std::string line;
    line.reserve(13 + message.size() + 1);
    line.append(stamp).append(message).push_back('\n');
    // One write per line, so lines of two processes appending to the same file do not interleave.
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t written = write(state.file, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= size_t(written);
        state.fileSize += uint64_t(written);
    }
    rotateIfFull(state);
}

} // namespace

std::filesystem::path hostLogPath() {
    std::filesystem::path base;
    if (auto state = Environment::get("XDG_STATE_HOME"); state && !state->empty() && (*state)[0] == '/') {
        base = *state;
    } else {
        base = homeFolder() / ".local/state";
    }
    return base / "KestruneHost" / "host.log";
}

void hostLog(std::string_view message) {
    sendToSystemLog(message);
    HostLogState& state = hostLogState();
    state.queue.async([&state, copy = std::string(message)] { appendHostLogLine(state, copy); });
    if (state.exiting.load()) hostLogFlush();
}

bool HostLogSummary::log(const std::string& source, std::string_view line, uint64_t now) {
    flush(now);
    if (!intervalStart_) intervalStart_ = now;
    Counts* counts = &others_;
    if (auto found = sources_.find(source); found != sources_.end())
        counts = &found->second;
    else if (sources_.size() < configuration_.maxSources)
        counts = &sources_[source];
    if (counts != &others_ && counts->full < configuration_.fullLinesPerSource &&
        fullInInterval_ < configuration_.fullLinesInTotal) {
        counts->full += 1;
        fullInInterval_ += 1;
        hostLog(line);
        return false;
    }
    counts->held += 1;
    held_ += 1;
    return true;
}

std::optional<uint64_t> HostLogSummary::flush(uint64_t now) {
    if (!intervalStart_) return std::nullopt;
    // A time before the start (clocks of two threads) waits for the interval as well.
    if (now < *intervalStart_ || now - *intervalStart_ < configuration_.intervalNanoseconds) {
        if (held_ == 0) return std::nullopt;
        return *intervalStart_ + configuration_.intervalNanoseconds;
    }
    const std::string seconds = std::to_string(configuration_.intervalNanoseconds / 1'000'000'000);
    auto summarise = [&](int64_t held, const std::string& who) {
        if (held > 0)
            hostLog("host: " + std::to_string(held) + " more line(s) about connections from " + who + " in the last " +
                    seconds + " s");
    };
    for (const auto& [source, counts] : sources_)
        summarise(counts.held, source);
    summarise(others_.held, "other addresses");
    intervalStart_.reset();
    fullInInterval_ = 0;
    held_ = 0;
    sources_.clear();
    others_ = {};
    return std::nullopt;
}

void hostLogFlush() {
    HostLogState& state = hostLogState();
    if (state.queue.isCurrent()) return;
    state.queue.sync([] {});
}

} // namespace kestrune
