// A host killed with SIGKILL in the middle of a session leaves the desktop as it changed it: its virtual display,
// a grown screen, the output moved onto the tablet's display, keys and a button held down. The next host start
// finds the record the dead one kept and repairs all of it, as xrandr and an X client see.
#include "KestrunePlatform/Display/DesktopRecord.hpp"
#include "TestSupport/RunCommand.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace kestrune;
using kestrune::testing::runCommand;

namespace {

// A child with its standard output on a pipe.
struct Child {
    // -1 means there is no child to signal or reap.
    pid_t pid = -1;
    FILE* out = nullptr;

    Child(const std::string& mode, const std::string& folder) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::string path = KESTRUNE_CRASH_HELPER;
        char* argv[] = {path.data(), const_cast<char*>(mode.c_str()), const_cast<char*>(folder.c_str()), nullptr};
        // Passing environ gives the child the same DISPLAY as the test. On failure pid is set back
        // to -1, so the destructor does not signal a process that was never started.
        if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its copy of the write end. A pipe reports end of file only when no
        // writer is left, so lines() would otherwise block after the child has exited.
        close(fds[1]);
        out = fdopen(fds[0], "r");
    }
    // Also runs when an ASSERT leaves the test early. The session helper pauses forever, so it has
    // to be killed before waitpid can return.
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out) fclose(out);
    }
    // The lines it prints until it exits, or until it prints `until`.
    std::vector<std::string> lines(const std::string& until = {}) {
        std::vector<std::string> read;
        char buffer[512];
        // Stopping at `until` is needed for a child that stays alive, since another fgets would
        // block. A line longer than 511 characters comes back as several entries.
        while (out && fgets(buffer, sizeof buffer, out)) {
            std::string line(buffer);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            read.push_back(line);
            if (line == until) break;
        }
        return read;
    }
    // Returns the raw wait status, to be read with WIFSIGNALED and the like; 0 means a normal exit
    // with code 0. Clearing pid keeps the destructor from signalling a number the system may have
    // reused.
    int wait() {
        int status = -1;
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
};

// Starts each test with the output at 1920x1080 and looks at the server through its own X
// connection, so the checks do not depend on what the helper reports about itself.
struct DesktopRepairXvfbTest : ::testing::Test {
    static constexpr const char* modeName = "kestrune-repair-1920x1080";

    void SetUp() override {
        // A skip leaves SetUp here, but TearDown still runs, which is why that one checks both x
        // and DISPLAY again.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under scripts/with-xvfb)";
        runCommand(std::string("xrandr --newmode ") + modeName + " 0 1920 0 0 0 1080 0 0 0");
        runCommand(std::string("xrandr --addmode screen ") + modeName);
        // Only the switch itself is asserted, as it depends on the two commands before it.
        ASSERT_EQ(runCommand(std::string("xrandr --output screen --mode ") + modeName), "");
        x = xcb_connect(nullptr, nullptr);
        root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    }
    void TearDown() override {
        if (x) xcb_disconnect(x);
        if (!std::getenv("DISPLAY")) return;
        // The order matters: the output leaves the mode, then the mode is detached from the
        // output, and only then can it be destroyed.
        runCommand("xrandr --output screen --mode 6000x2400");
        runCommand(std::string("xrandr --delmode screen ") + modeName);
        runCommand(std::string("xrandr --rmmode ") + modeName);
    }

    std::string screenSize() {
        auto* reply = xcb_get_geometry_reply(x, xcb_get_geometry(x, root), nullptr);
        // Without a reply the size reads "?", so a comparison fails with a message instead of
        // dereferencing null.
        std::string size = reply ? std::to_string(reply->width) + "x" + std::to_string(reply->height) : "?";
        std::free(reply);
        return size;
    }
    std::vector<int> keysDown() {
        std::vector<int> down;
        if (auto* reply = xcb_query_keymap_reply(x, xcb_query_keymap(x), nullptr)) {
            // The keymap is 32 bytes with one bit per keycode: code 50 is bit 2 of byte 6.
            for (int code = 0; code < 256; ++code)
                if (reply->keys[code / 8] & (1 << (code % 8))) down.push_back(code);
            std::free(reply);
        }
        return down;
    }
    uint16_t buttonsDown() {
        uint16_t mask = 0;
        if (auto* reply = xcb_query_pointer_reply(x, xcb_query_pointer(x, root), nullptr)) {
            // The reply's mask also carries modifiers such as Shift, which the helper holds down,
            // so everything but the first three buttons is cut away.
            mask = reply->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3);
            std::free(reply);
        }
        return mask;
    }
    bool repeats(int keycode) {
        bool on = false;
        if (auto* reply = xcb_get_keyboard_control_reply(x, xcb_get_keyboard_control(x), nullptr)) {
            // Uses the same bit layout as the keymap. A missing reply counts as not repeating.
            on = reply->auto_repeats[keycode / 8] & (1 << (keycode % 8));
            std::free(reply);
        }
        return on;
    }

    xcb_connection_t* x = nullptr;
    xcb_window_t root = 0;
};

TEST_F(DesktopRepairXvfbTest, AHostKilledDuringASessionIsRepairedAtTheNextStart) {
    kestrune::testing::TemporaryFolder folder("desktop-record");
    const std::string monitorsBefore = runCommand("xrandr --listmonitors");
    ASSERT_EQ(screenSize(), "1920x1080");
    ASSERT_TRUE(keysDown().empty());
    // Remembers which keys repeat before the session, so the end of the test can require the same
    // ones to repeat again. X keycodes start at 8.
    const std::vector<int> repeatingBefore = [&] {
        std::vector<int> on;
        for (int code = 8; code < 256; ++code)
            if (repeats(code)) on.push_back(code);
        return on;
    }();

    {
        Child host("session", folder.path().string());
        ASSERT_GT(host.pid, 0);
        // The helper prints "ready" after syncing its events, so the checks below do not race with
        // its changes.
        ASSERT_EQ(host.lines("ready"), std::vector<std::string>{"ready"});
        ASSERT_NE(runCommand("xrandr --listmonitors").find("Kestrune iPad"), std::string::npos);
        ASSERT_EQ(keysDown().size(), 2u); // Shift and A
        ASSERT_EQ(buttonsDown(), XCB_BUTTON_MASK_1);
        kill(host.pid, SIGKILL);
        // Reaping comes before the repair starts: until then the killed process lingers as a
        // zombie and its pid is still taken.
        int status = host.wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    // What the dead host left behind.
    EXPECT_NE(runCommand("xrandr --listmonitors").find("Kestrune iPad"), std::string::npos);
    // The virtual display and the output lie side by side: 2752 + 1920 = 4672 wide, and the taller
    // of 2064 and 1080 high.
    EXPECT_EQ(screenSize(), "4672x2064");
    EXPECT_EQ(keysDown().size(), 2u);
    EXPECT_EQ(buttonsDown(), XCB_BUTTON_MASK_1);

    Child next("repair", folder.path().string());
    // Reads to end of file before waiting, so the child cannot get stuck on a full pipe. What it
    // printed is attached to the failure messages below.
    auto lines = next.lines();
    EXPECT_EQ(next.wait(), 0);
    std::string said;
    for (const auto& line : lines)
        said += "\n  " + line;
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(runCommand("xrandr --listmonitors"), monitorsBefore) << said;
    EXPECT_EQ(screenSize(), "1920x1080") << said;
    EXPECT_TRUE(keysDown().empty()) << said;
    EXPECT_EQ(buttonsDown(), 0) << said;
    for (int code : repeatingBefore)
        EXPECT_TRUE(repeats(code)) << "keycode " << code << said;
    // A finished repair removes its record, which is also why the second start has nothing to
    // print.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << said;

    // A second start finds nothing left to repair.
    Child again("repair", folder.path().string());
    EXPECT_TRUE(again.lines().empty());
}

TEST(DesktopRecordTest, TheSameDisplayUnderItsSpellings) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // A screen number and a local host prefix make no difference, but another host does. The ":10"
    // case rules out a plain prefix comparison with ":1".
    const Case cases[] = {
        {":1", ":1.0", true}, {"unix:1", ":1", true},   {"localhost:1.0", ":1", true},
        {":1", ":10", false}, {"other:1", ":1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopRecord::sameDisplay(c.a, c.b), c.same) << c.a << " " << c.b;
}

// Needs no fixture, as the records are written by hand and the display is passed in as ":77". The
// parent's pid belongs to a running process, so only the start time shows that the writer of
// records 2 and 3 is gone. Record 2 names this display and is tried, while record 3 names another
// and is left without a message.
TEST(DesktopRecordTest, RecordsThatCannotBeRepairedAreDroppedAndOthersDisplaysKept) {
    kestrune::testing::TemporaryFolder folder("desktop-record");
    auto write = [&](const std::string& name, const std::string& text) { std::ofstream(folder.path() / name) << text; };
    // A parent's pid with another start time: the process that wrote it is gone.
    const std::string gone = "{\"pid\":" + std::to_string(getppid()) + ",\"started\":1,\"parts\":";
    write("desktop-1.json", "not a record");
    write("desktop-2.json", gone + "{\"layout-1\":{\"kind\":\"layout\",\"display\":\":77\",\"crtcs\":\"x\"}}}");
    write("desktop-3.json", gone + "{\"layout-1\":{\"kind\":\"layout\",\"display\":\":5\",\"crtcs\":\"x\"}}}");
    write("desktop-4.json", "{\"pid\":" + std::to_string(getpid()) + ",\"started\":1,\"parts\":{}}");
    write("notes.txt", "not ours");

    auto lines = DesktopRecord::repairAfterCrash(folder.path(), ":77");
    // Must be an ASSERT because the lines are indexed below. Two lines for five files also shows
    // that the three kept ones are passed over silently.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("dropped the unreadable record desktop-1.json")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("could not repair what process " + std::to_string(getppid()) + " changed"))
        << lines[1];
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "desktop-1.json"));
    // Removed although its repair failed, so later starts do not try it again.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "desktop-2.json"));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "desktop-3.json")); // for a host on :5
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "desktop-4.json")); // this process's own
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "notes.txt"));
}

} // namespace
