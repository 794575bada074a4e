#include "KestrunePlatform/Display/X11DisplayServer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

using namespace kestrune;

// The thread that began a configuration goes on asking about displays while it is open (the host logs each
// display's mode between the steps of a mirror).
TEST(X11DisplayServerXvfbTest, TheConfiguringThreadGoesOnAskingWhileItsConfigurationIsOpen) {
    auto server = X11DisplayServer::open();
    auto displays = server->onlineDisplays();
    ASSERT_EQ(displays.size(), 1u);
    const auto id = displays.front();
    const Rect before = server->bounds(id);

    auto begun = server->beginConfiguration();
    ASSERT_TRUE(begun.configuration);
    ASSERT_EQ(begun.configuration->configureOrigin(id, 0, 0), DisplayServer::success);
    EXPECT_EQ(server->onlineDisplays(), displays);
    EXPECT_TRUE(server->displayMode(id).has_value());
    EXPECT_EQ(server->bounds(id), before);
    EXPECT_TRUE(server->isMain(id));
    EXPECT_EQ(server->mirrorsDisplay(id), 0u);
    EXPECT_EQ(begun.configuration->complete(), DisplayServer::success);
    begun.configuration.reset();
    server->restorePermanentConfiguration();
    EXPECT_EQ(server->bounds(id), before);
}

// Another thread asking while a configuration is open waits for its end: it never sees the half-made layout.
TEST(X11DisplayServerXvfbTest, OtherThreadsNeverSeeAHalfMadeConfiguration) {
    // Another client's monitor, gone again whatever the test finds: later tests share this X server.
    struct Elsewhere {
        Elsewhere() { std::system("xrandr --setmonitor kestrune-elsewhere 800/200x600/150+1000+0 none"); }
        ~Elsewhere() { std::system("xrandr --delmonitor kestrune-elsewhere"); }
    } elsewhere;
    auto server = X11DisplayServer::open();
    std::optional<DisplayServer::DisplayID> id;
    for (auto d : server->onlineDisplays())
        if (server->bounds(d).x == 1000) id = d;
    ASSERT_TRUE(id);
    const Rect placed{1000, 0, 800, 600};

    std::atomic<bool> done{false};
    std::atomic<int> halfMade{0};
    std::thread asker([&] {
        while (!done)
            if (!(server->bounds(*id) == placed)) ++halfMade;
    });
    for (int i = 0; i < 40; ++i) {
        auto begun = server->beginConfiguration();
        ASSERT_TRUE(begun.configuration);
        ASSERT_EQ(begun.configuration->configureOrigin(*id, 0, 0), DisplayServer::success);
        EXPECT_EQ(server->bounds(*id), (Rect{0, 0, 800, 600})); // its own thread sees the change
        begun.configuration->cancel();
    }
    done = true;
    asker.join();
    EXPECT_EQ(halfMade.load(), 0);
    EXPECT_EQ(server->bounds(*id), placed);
}
