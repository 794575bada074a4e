// The model's display seam over a display server.
#include "KestruneHost/App/DisplayServerHostDisplays.hpp"
#include "Fakes/Platform/FakeDisplayServer.hpp"

#include <gtest/gtest.h>

using namespace kestrune;

// Runs the display adapter against a fake display server, with one display plugged before the
// adapter exists and a second while a change observer is held. The observer's life is tied to its
// token, so the last unplug happens with nobody listening.
TEST(DisplayServerHostDisplaysTest, ListsTheOnlineDisplaysAndReportsEachFinishedChangeUntilTheTokenGoes) {
    auto server = FakeDisplayServer::make();
    FakeDisplayServer::Display studio;
    studio.id = 7;
    studio.isMain = true;
    studio.name = "Studio Display";
    studio.bounds = {0, 0, 1920, 1080};
    server->plug(studio);
    DisplayServerHostDisplays displays(server);
    EXPECT_EQ(displays.onlineDisplays(), (std::vector<HostDisplays::OnlineDisplay>{{7, "Studio Display"}}));

    int changes = 0;
    auto token = displays.observeReconfiguration([&] { ++changes; });
    FakeDisplayServer::Display side;
    side.id = 9;
    side.bounds = {1920, 0, 1280, 800};
    server->plug(side);
    // Plugging raises more than one notice, yet the handler runs once.
    EXPECT_EQ(changes, 1); // the begin notice is not a change
    EXPECT_EQ(displays.onlineDisplays().size(), 2u);
    EXPECT_EQ(server->observerCount(), 1u);
    token.reset();
    EXPECT_EQ(server->observerCount(), 0u);
    server->unplug(9);
    // Still 1, since the token went before the unplug.
    EXPECT_EQ(changes, 1);
}
