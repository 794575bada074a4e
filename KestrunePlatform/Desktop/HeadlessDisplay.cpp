/*
 * Runs an Xvfb child process and points $DISPLAY at it. The constructor spawns the server and then
 * blocks on a pipe until the display number arrives, so clients must be started after it returns.
 * Failure is not thrown: it leaves a reason in error_ and pid_ at -1, which tells the destructor
 * that there is no process to stop.
 */
#include "KestrunePlatform/Desktop/HeadlessDisplay.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrune {

namespace {

bool isSet(const char* variable) {
    // A variable set to an empty string counts as unset.
    const char* value = std::getenv(variable);
    return value && value[0];
}

}  // namespace

bool HeadlessDisplay::needed() {
    return !isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY");
}

HeadlessDisplay::HeadlessDisplay() {
    int ready[2];
    if (::pipe(ready) != 0) {
        error_ = std::strerror(errno);
        return;
    }
    // The server writes its display number to fd 3 once it accepts clients.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Done before the three opens, which would otherwise replace the pipe if its write end were
    // descriptor 0, 1 or 2.
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char program[] = "Xvfb";
    char displayfd[] = "-displayfd", three[] = "3", screen[] = "-screen", zero[] = "0", noreset[] = "-noreset",
         nolisten[] = "-nolisten", tcp[] = "tcp";
    std::string size = framebuffer;
    char* argv[] = {program, displayfd, three, screen, zero, size.data(), noreset, nolisten, tcp, nullptr};
    int spawned = posix_spawnp(&pid_, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (spawned != 0) {
        ::close(ready[0]);
        pid_ = -1;
        error_ = std::string("Xvfb could not be started: ") + std::strerror(spawned);
        return;
    }
    std::string number;
    pollfd wait{ready[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos) {
        // The ten seconds apply to each wait, not to the whole loop.
        int polled = ::poll(&wait, 1, 10'000);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        char buffer[16];
        ssize_t n = ::read(ready[0], buffer, sizeof buffer);
        // Zero means the write end was closed, as when the server exits early.
        if (n <= 0) break;
        number.append(buffer, static_cast<size_t>(n));
        // Ends the loop if much more than a display number arrives without a newline.
        if (number.size() > 12) break;
    }
    ::close(ready[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        error_ = "Xvfb did not report a display";
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        // The child is already reaped, so the destructor must not signal this id again.
        pid_ = -1;
        return;
    }
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
}

HeadlessDisplay::~HeadlessDisplay() {
    // kill gives 0 and negative ids a wider meaning than one process.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace kestrune
