// The private Xvfb a host starts where no display is set.
#include "KestrunePlatform/Desktop/HeadlessDisplay.hpp"

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace kestrune;

TEST(HeadlessDisplayXvfbTest, StartsAServerThatAnswersAndStopsItWhenDropped) {
    std::string outer = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_TRUE(HeadlessDisplay::needed());
    pid_t pid = -1;
    {
        HeadlessDisplay display;
        ASSERT_FALSE(display.name().empty()) << display.error();
        EXPECT_EQ(std::string(std::getenv("DISPLAY")), display.name());
        EXPECT_FALSE(HeadlessDisplay::needed());
        pid = display.pid();
        xcb_connection_t* connection = xcb_connect(display.name().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(connection));
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        // The whole framebuffer is there from the start: the server cannot grow it later.
        EXPECT_GE(screen->width_in_pixels, 1920);
        xcb_disconnect(connection);
        // -noreset: the server is still there for the next client.
        connection = xcb_connect(display.name().c_str(), nullptr);
        EXPECT_FALSE(xcb_connection_has_error(connection));
        xcb_disconnect(connection);
    }
    EXPECT_NE(::kill(pid, 0), 0);  // stopped and reaped
    if (!outer.empty()) setenv("DISPLAY", outer.c_str(), 1);
}
