/*
 * Checks that an X error is counted by the connection that caused it, and that losing the display
 * server leaves the process running. The first test fails one request on a plain connection and
 * one on an X11Connection and compares both counts. The second starts an Xvfb of its own, uses a
 * poster and a display directory on it, stops the server and checks what each then reports.
 */
#include "KestrunePlatform/Display/RandRDisplayDirectory.hpp"
#include "KestrunePlatform/Events/X11Connection.hpp"
#include "KestrunePlatform/Events/XTestEventPoster.hpp"

// gtest before Xlib: Xlib's None and Bool macros break gtest's headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

using namespace kestrune;

namespace {

int othersErrors = 0;
int recordError(Display*, XErrorEvent*) {
    ++othersErrors;
    return 0;
}

// A request that fails with BadWindow.
void failOn(Display* display) {
    XDestroyWindow(display, 0x1FFFFFFF);
    // Errors arrive asynchronously. The round trip makes sure the handler has run, so callers can
    // check the counts at once.
    XSync(display, False);
}

TEST(X11ConnectionTest, ErrorsStayWithTheirConnection) {
    // Xlib has one error handler for the whole process, so the previous one is put back at the
    // end.
    XErrorHandler before = XSetErrorHandler(recordError);
    auto ours = X11Connection::open({});
    ASSERT_TRUE(ours);
    auto poster = XTestEventPoster::open(); // used to swallow every connection's errors
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);

    failOn(other);
    EXPECT_EQ(othersErrors, 1);
    failOn(ours->display());
    EXPECT_EQ(ours->errorCount(), 1u);
    EXPECT_EQ(ours->lastErrorCode(), BadWindow);
    EXPECT_EQ(othersErrors, 1);

    XCloseDisplay(other);
    XSetErrorHandler(before);
}

// A display server of the test's own, which it can take away.
struct PrivateXvfb {
    pid_t pid = -1;
    std::string name;
    PrivateXvfb() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char number[16] = {};
        ssize_t n = read(fds[0], number, sizeof number - 1);
        close(fds[0]);
        // Xvfb picks a free display and writes its number and a newline: "99\n" gives ":99". If it
        // could not start, read returns 0 and the name stays empty.
        if (n > 1) name = ":" + std::string(number, size_t(n - 1));
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        // Makes a second stop(), from the destructor, do nothing.
        pid = -1;
    }
    ~PrivateXvfb() { stop(); }
};

TEST(X11ConnectionTest, ALostConnectionIsReportedAndTheProcessGoesOn) {
    PrivateXvfb server;
    ASSERT_FALSE(server.name.empty()) << "could not start Xvfb";
    auto poster = XTestEventPoster::open(server.name);
    auto directory = RandRDisplayDirectory::open(server.name);
    int reports = 0;
    poster->onConnectionLost = [&] { ++reports; };
    SystemEvent press;
    press.type = SystemEvent::Type::keyDown;
    press.keyCode = 0;
    poster->post(press);
    poster->sync();
    ASSERT_EQ(directory->displayIDs().size(), 1u);
    EXPECT_FALSE(poster->connectionLost());

    server.stop();
    SystemEvent move;
    move.location = Point{1, 1};
    // Several posts on the dead connection, yet the loss must be reported just once.
    for (int i = 0; i < 3; ++i) {
        poster->post(move);
        poster->sync();
    }
    EXPECT_TRUE(poster->connectionLost());
    EXPECT_EQ(reports, 1);
    EXPECT_TRUE(directory->displayIDs().empty());
    EXPECT_TRUE(directory->connectionLost());
    EXPECT_EQ(directory->bounds(1), Rect{});
    poster.reset(); // closing a broken connection is fine too
}

} // namespace
