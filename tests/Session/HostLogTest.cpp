#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneKit/Support/Environment.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

using namespace kestrune;
using kestrune::testing::TemporaryFolder;

namespace {

// Set in the child runs this program starts of itself; the parent points the log at its own temp folder before
// anything logs, since the path is read at the first write.
const char* childMode() {
    return std::getenv("KESTRUNE_HOSTLOG_CHILD");
}

struct ParentStateFolder {
    std::unique_ptr<TemporaryFolder> folder;
    ParentStateFolder() {
        if (childMode()) return;
        folder = std::make_unique<TemporaryFolder>("hostlog");
        setenv("XDG_STATE_HOME", folder->path().c_str(), 1);
    }
} parentStateFolder;

constexpr int childLines = 200;
constexpr int staticLines = 500;

// Built before main, so destroyed after the log's own exit handler: its line comes during static destruction.
struct LogsDuringStaticDestruction {
    ~LogsDuringStaticDestruction() {
        if (!childMode() || std::string(childMode()) != "lines") return;
        // Many, so that a tail left on the queue at exit would be lost.
        for (int i = 0; i < staticLines; ++i)
            hostLog(std::string("run ") + std::getenv("KESTRUNE_HOSTLOG_RUN") + " static " + std::to_string(i));
    }
} logsDuringStaticDestruction;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "the file ends inside a line";
    return lines;
}

// The time stamp and the message of one line.
std::pair<std::string, std::string> parseLine(const std::string& line) {
    static const std::regex shape(R"(^(\d\d:\d\d:\d\d\.\d\d\d) ([\s\S]*)$)");
    std::smatch match;
    if (!std::regex_match(line, match, shape)) {
        ADD_FAILURE() << "not a log line: " << line;
        return {};
    }
    return {match[1], match[2]};
}

std::string localTimeOfDay() {
    // The precise clock the log reads: time() may lag it by a tick.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// Runs this program's child test with extra environment, behind `wrapper` (a command and its arguments, to which
// the program and its arguments are appended); its exit status.
int runChild(const std::map<std::string, std::string>& extra, std::vector<std::string> wrapper = {}) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        if (!extra.count(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (const auto& [name, value] : extra)
        environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : environment)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    wrapper.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    wrapper.push_back("--gtest_filter=HostLogChild.DISABLED_Run");
    wrapper.push_back("--gtest_also_run_disabled_tests");
    std::vector<char*> argv;
    for (auto& argument : wrapper)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

// Not a test of its own: the body of the child runs started by the tests below.
TEST(HostLogChild, DISABLED_Run) {
    const std::string mode = childMode() ? childMode() : "";
    if (mode == "lines") {
        // Lines queued from another thread right before a normal exit, never flushed by hand.
        const std::string run = std::getenv("KESTRUNE_HOSTLOG_RUN");
        std::thread([&] {
            for (int i = 0; i < childLines; ++i)
                hostLog("run " + run + " line " + std::to_string(i));
        }).join();
    } else if (mode == "unwritable") {
        hostLog("first");
        hostLogFlush();
        // Writable from now on, but the file half stays off for this process.
        const std::filesystem::path blocker = std::getenv("KESTRUNE_HOSTLOG_BLOCKER");
        std::filesystem::remove(blocker);
        std::filesystem::create_directories(hostLogPath().parent_path());
        hostLog("second");
        hostLogFlush();
    } else if (mode == "rotate") {
        // 64 KiB lines, numbered: 170 of them pass the rotation size once, twice the number twice.
        const std::string filler(64 * 1024 - 16, 'x');
        const int count = std::stoi(std::getenv("KESTRUNE_HOSTLOG_LINES"));
        for (int i = 0; i < count; ++i)
            hostLog("big " + std::to_string(i) + " " + filler);
        hostLogFlush();
    } else if (mode == "summary") {
        HostLogSummary summary({2, 3, 10'000'000'000, 2});
        const uint64_t t0 = 5'000'000'000;
        std::vector<bool> held;
        for (const char* line : {"A 1", "A 2", "A 3", "B 1", "B 2", "C 1", "A 4", "D 1"})
            held.push_back(summary.log(std::string(1, line[0]), line, t0));
        EXPECT_EQ(held, (std::vector<bool>{false, false, true, false, true, true, true, true}));
        EXPECT_EQ(summary.flush(t0 + 9'999'999'999), t0 + 10'000'000'000);
        hostLog("flush before the end");
        EXPECT_EQ(summary.flush(t0 + 10'000'000'000), std::nullopt);
        EXPECT_FALSE(summary.log("A", "A 5", t0 + 10'000'000'001));
        EXPECT_EQ(summary.flush(t0 + 10'000'000'002), std::nullopt); // nothing held back: nothing due
        hostLogFlush();
    } else if (mode == "syslog") {
        // Runs where /dev is a private tmpfs and no journal socket exists: this socket is the system log.
        int receiver = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        timeval limit{10, 0};
        setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        hostLog("session: to syslog \u2013 \u201cquoted\u201d");
        char datagram[4096];
        ssize_t received = recv(receiver, datagram, sizeof datagram, 0);
        ASSERT_GT(received, 0);
        std::ofstream(std::getenv("KESTRUNE_HOSTLOG_SYSLOG_OUT"), std::ios::binary).write(datagram, received);
    }
}

TEST(HostLogTest, EachCallIsOneLineOfLocalTimeSpaceMessageInCallOrder) {
    const auto expectedPath = std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "KestruneHost" / "host.log";
    EXPECT_EQ(hostLogPath(), expectedPath);

    const std::vector<std::string> messages = {"session: first", "", "encoder: en \u2013 dash \u201cquoted\u201d",
                                               "two\nlines", "session: last"};
    const std::string before = localTimeOfDay();
    for (const auto& message : messages)
        hostLog(message);
    hostLogFlush();
    const std::string after = localTimeOfDay();

    const std::string text = readFile(expectedPath);
    // The non-ASCII message as its UTF-8 bytes.
    EXPECT_NE(text.find(" encoder: en \xE2\x80\x93 dash \xE2\x80\x9C"
                        "quoted\xE2\x80\x9D\n"),
              std::string::npos);
    const auto lines = splitLines(text);
    ASSERT_EQ(lines.size(), 6u); // the line feed inside a message makes two physical lines
    const std::vector<std::string> expected = {"session: first", "", "encoder: en \u2013 dash \u201cquoted\u201d",
                                               "two", "session: last"};
    for (size_t i = 0, line = 0; i < expected.size(); ++i, ++line) {
        SCOPED_TRACE(lines[line]);
        auto [stamp, message] = parseLine(lines[line]);
        EXPECT_EQ(message, expected[i]);
        if (before <= after) { // not across midnight
            EXPECT_GE(stamp.substr(0, 8), before);
            EXPECT_LE(stamp.substr(0, 8), after);
        }
        if (expected[i] == "two") {
            EXPECT_EQ(lines[++line], "lines");
        }
    }
}

TEST(HostLogTest, PathFollowsXdgStateHomeWhenAbsoluteElseHome) {
    struct Case {
        const char* name;
        std::optional<std::string> state;
        std::string expected;
    };
    const Case cases[] = {
        {"absolute", "/srv/state", "/srv/state/KestruneHost/host.log"},
        {"unset", std::nullopt, "/home/ada/.local/state/KestruneHost/host.log"},
        {"empty", "", "/home/ada/.local/state/KestruneHost/host.log"},
        {"relative", "state", "/home/ada/.local/state/KestruneHost/host.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment environment([&](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_STATE_HOME") return c.state;
            if (name == "HOME") return std::string("/home/ada");
            return std::nullopt;
        });
        EXPECT_EQ(hostLogPath(), c.expected);
    }
}

TEST(HostLogTest, LaterRunsAppendAndLinesQueuedBeforeExitAreWritten) {
    TemporaryFolder state("hostlog-runs");
    for (const char* run : {"1", "2"})
        ASSERT_EQ(runChild({{"KESTRUNE_HOSTLOG_CHILD", "lines"},
                            {"KESTRUNE_HOSTLOG_RUN", run},
                            {"XDG_STATE_HOME", state.path().string()}}),
                  0);

    const auto lines = splitLines(readFile(state.path() / "KestruneHost" / "host.log"));
    std::vector<std::string> expected;
    for (const char* run : {"1", "2"}) {
        for (int i = 0; i < childLines; ++i)
            expected.push_back(std::string("run ") + run + " line " + std::to_string(i));
        for (int i = 0; i < staticLines; ++i)
            expected.push_back(std::string("run ") + run + " static " + std::to_string(i));
    }
    std::vector<std::string> messages;
    for (const auto& line : lines)
        messages.push_back(parseLine(line).second);
    EXPECT_EQ(messages, expected);
}

TEST(HostLogTest, AFolderThatCannotBeCreatedDisablesTheFileForTheProcess) {
    TemporaryFolder root("hostlog-unwritable");
    // A file where a folder must go: even root cannot create the log's folder under it.
    const auto blocker = root.path() / "blocker";
    std::ofstream(blocker) << "not a folder";
    const auto state = blocker / "state";
    ASSERT_EQ(runChild({{"KESTRUNE_HOSTLOG_CHILD", "unwritable"},
                        {"KESTRUNE_HOSTLOG_BLOCKER", blocker.string()},
                        {"XDG_STATE_HOME", state.string()}}),
              0);
    EXPECT_TRUE(std::filesystem::is_directory(state / "KestruneHost"));
    EXPECT_FALSE(std::filesystem::exists(state / "KestruneHost" / "host.log"));
}

TEST(HostLogTest, WithoutAJournalEveryMessageGoesToSyslogUnderTheIdentifier) {
    if (std::system("unshare -m --propagation private sh -c 'mount -t tmpfs t /mnt' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot make a private mount namespace here (unshare -m), so no private /dev/log";
    TemporaryFolder folder("hostlog-syslog");
    const auto received = folder.path() / "datagram";
    // The program path is passed in by the wrapper: sh appends it and the child's arguments after "$0".
    ASSERT_EQ(runChild({{"KESTRUNE_HOSTLOG_CHILD", "syslog"},
                        {"KESTRUNE_HOSTLOG_SYSLOG_OUT", received.string()},
                        {"XDG_STATE_HOME", folder.path().string()}},
                       {"unshare", "-m", "--propagation", "private", "sh", "-c",
                        "mount -t tmpfs t /dev && { ! [ -d /run/systemd ] || mount -t tmpfs t /run/systemd; } && "
                        "exec \"$0\" \"$@\""}),
              0);
    const std::string datagram = readFile(received);
    // <14>: user facility, info level.
    EXPECT_TRUE(datagram.starts_with("<14>")) << datagram;
    EXPECT_NE(
        datagram.find(std::string(" ") + hostApplicationIdentifier + ": session: to syslog \u2013 \u201cquoted\u201d"),
        std::string::npos)
        << datagram;
}

TEST(HostLogTest, TheJournalReceivesTheMessageWithIdentifierAndCategory) {
    if (access("/run/systemd/journal/socket", F_OK) != 0)
        GTEST_SKIP() << "no systemd journal here (/run/systemd/journal/socket is missing): lines go to syslog";
    if (std::system("journalctl -q -n 0 --no-pager >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "journalctl cannot read the journal here";
    const std::string message =
        "session: journal check " + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    hostLog(message);
    const std::string query = std::string("journalctl -q --no-pager -o cat SYSLOG_IDENTIFIER=") +
                              hostApplicationIdentifier + " CATEGORY=host PRIORITY=6 | grep -qxF '" + message + "'";
    // journald indexes asynchronously: ask again for a bounded while.
    bool found = false;
    for (int attempt = 0; attempt < 50 && !found; ++attempt) {
        found = std::system(query.c_str()) == 0;
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(found) << query;
}

// Past the rotation size the file becomes host.log.1, replacing an older one, and a new host.log starts; across
// runs too, so at most two files of about the rotation size are ever kept.
TEST(HostLogTest, TheFileIsRenamedPastTenMebibytesAndTheOlderOneReplaced) {
    TemporaryFolder state("hostlog-rotate");
    const auto folder = state.path() / "KestruneHost";
    auto firstNumber = [&](const std::filesystem::path& path) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        // "HH:MM:SS.mmm big N ...": too long a line for the regular expression of parseLine.
        const std::string message = line.size() > 13 ? line.substr(13) : "";
        EXPECT_TRUE(message.starts_with("big ")) << line.substr(0, 40);
        return std::atoi(message.c_str() + 4);
    };
    auto run = [&] {
        return runChild({{"KESTRUNE_HOSTLOG_CHILD", "rotate"},
                         {"KESTRUNE_HOSTLOG_LINES", "170"},
                         {"XDG_STATE_HOME", state.path().string()}});
    };
    // About 160 lines of 64 KiB pass 10 MiB: the first ones are set aside, the rest start the new file.
    ASSERT_EQ(run(), 0);
    EXPECT_GT(std::filesystem::file_size(folder / "host.log.1"), hostLogRotationBytes);
    EXPECT_LT(std::filesystem::file_size(folder / "host.log.1"), hostLogRotationBytes + 70'000);
    EXPECT_EQ(firstNumber(folder / "host.log.1"), 0);
    const int restarted = firstNumber(folder / "host.log");
    EXPECT_GT(restarted, 150);
    EXPECT_LT(std::filesystem::file_size(folder / "host.log"), hostLogRotationBytes);

    // A later run goes on from the size the file has and replaces the older file.
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(firstNumber(folder / "host.log.1"), restarted);
    EXPECT_GT(firstNumber(folder / "host.log"), 0);
    EXPECT_LT(firstNumber(folder / "host.log"), restarted);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++files;
    EXPECT_EQ(files, 2u);
}

// A flood from unauthenticated peers: the first lines of each source and interval in full, the rest counted and
// summarised once the interval has ended; sources beyond the tracked ones are counted together.
TEST(HostLogTest, LinesAboutStrangersAreSummarisedPerSourceAndInterval) {
    TemporaryFolder state("hostlog-summary");
    ASSERT_EQ(runChild({{"KESTRUNE_HOSTLOG_CHILD", "summary"}, {"XDG_STATE_HOME", state.path().string()}}), 0);
    std::vector<std::string> messages;
    for (const auto& line : splitLines(readFile(state.path() / "KestruneHost" / "host.log")))
        messages.push_back(parseLine(line).second);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "A 1", "A 2", "B 1", // two per source, three in all
                            "flush before the end", "host: 2 more line(s) about connections from A in the last 10 s",
                            "host: 1 more line(s) about connections from B in the last 10 s",
                            "host: 2 more line(s) about connections from other addresses in the last 10 s",
                            "A 5", // a new interval
                        }));
}
