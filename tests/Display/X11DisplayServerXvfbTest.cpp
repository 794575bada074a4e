#include "KestrunePlatform/Display/X11DisplayServer.hpp"

#include <gtest/gtest.h>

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
