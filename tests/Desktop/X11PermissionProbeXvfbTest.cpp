/*
 * Runs the permission probe against live X servers: the default display, which must offer the
 * needed extensions, and an Xvfb started here without some of them. The session type comes from a
 * replaced environment lookup, so X11 and Wayland sessions can both be played on the same server.
 * The probe's grants and the obstacle it names are compared for each situation.
 */
#include "KestruneKit/Support/Environment.hpp"
#include "KestrunePlatform/Desktop/X11PermissionProbe.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace kestrune;

// Xvfb offers MIT-SHM, DAMAGE, XFIXES, XTEST and XInput.
TEST(X11PermissionProbeXvfb, GrantsEverythingOnXAndNoScreenRecordingUnderWayland) {
    {
        ScopedEnvironment x11([](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_SESSION_TYPE") return "x11";
            return std::nullopt;
        });
        EXPECT_EQ(X11PermissionProbe().probe(), (PermissionGrants{true, true, true}));
    }
    // WAYLAND_DISPLAY alone, without a session type, is enough to count as Wayland. Only screen
    // recording is lost; the other two grants stay.
    ScopedEnvironment wayland([](const std::string& name) -> std::optional<std::string> {
        if (name == "WAYLAND_DISPLAY") return "wayland-0";
        return std::nullopt;
    });
    EXPECT_EQ(X11PermissionProbe().probe(), (PermissionGrants{false, true, true}));
}

namespace {

// A second X server of its own, started without the named extensions; stopped by its pid.
class BareXServer {
public:
    // Starts Xvfb and blocks until it reports its display number through the pipe. If that fails,
    // display() stays empty, which the test checks before using it.
    explicit BareXServer(const std::vector<std::string>& disabled) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return;
        // -noreset: without it the server resets when the probe's connection closes, and the next probe finds none.
        std::vector<std::string> words = {"Xvfb",      "-displayfd", std::to_string(pipeFds[1]),
                                          "-nolisten", "tcp",        "-noreset"};
        for (const auto& extension : disabled)
            words.insert(words.end(), {"-extension", extension});
        // argv points into the strings of words, so words must not change from here until the
        // spawn.
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
        // The parent's write end has to be closed before reading. Otherwise an Xvfb that exits
        // without writing would leave the read waiting instead of giving it end of file.
        close(pipeFds[1]);
        // Xvfb writes its display number once it accepts clients.
        char number[16] = {};
        ssize_t length = pid_ > 0 ? read(pipeFds[0], number, sizeof number - 1) : 0;
        close(pipeFds[0]);
        // atoi stops at the line break after the number, so "57\n" becomes ":57".
        if (length > 0) display_ = ":" + std::to_string(std::atoi(number));
    }
    ~BareXServer() {
        // kill with pid 0 would signal the test's own process group.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = 0;
    std::string display_;
};

} // namespace

TEST(X11PermissionProbeXvfb, TheObstacleToCaptureIsTheSessionTheDisplayOrTheMissingExtensions) {
    using Case = CaptureObstacle::Case;
    ScopedEnvironment x11([](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_SESSION_TYPE") return "x11";
        return std::nullopt;
    });
    EXPECT_EQ(X11PermissionProbe().captureObstacle(), CaptureObstacle{});
    EXPECT_EQ(X11PermissionProbe(":9999").captureObstacle(), (CaptureObstacle{Case::noDisplay, ":9999", {}}));

    BareXServer bare({"MIT-SHM", "XFIXES"});
    ASSERT_FALSE(bare.display().empty()) << "Xvfb did not start";
    X11PermissionProbe lacking(bare.display());
    EXPECT_FALSE(lacking.probe().screenRecording);
    // The display name is left empty here, as the server did answer; the missing extensions are
    // named instead.
    EXPECT_EQ(lacking.captureObstacle(), (CaptureObstacle{Case::missingExtensions, "", {"MIT-SHM", "XFIXES"}}));
}

TEST(X11PermissionProbeXvfb, UnderWaylandTheObstacleIsTheSessionWhateverTheDisplayOffers) {
    ScopedEnvironment wayland([](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_SESSION_TYPE") return "wayland";
        return std::nullopt;
    });
    EXPECT_EQ(X11PermissionProbe().captureObstacle().kind, CaptureObstacle::Case::waylandSession);
}
