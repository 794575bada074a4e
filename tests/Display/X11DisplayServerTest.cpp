/*
 * Feeds hand-made EDID blocks and connector names to the X11 display server's static helpers, so
 * no X server is needed. Damaged or short data must give a vendor of 0 and an empty name.
 */
#include "KestrunePlatform/Display/X11DisplayServer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kestrune;

TEST(X11DisplayServerTest, EdidVendorAndNameAndBuiltinConnectors) {
    std::vector<uint8_t> edid(128, 0);
    const uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), edid.begin());
    edid[8] = 0x10; // "DEL"
    edid[9] = 0xAC;
    const uint8_t name[] = {0, 0, 0, 0xFC, 0, 'D', 'E', 'L', 'L', ' ', 'U', '2', '7', '2', '0', 'Q', 0x0A, ' '};
    // The name sits in an 18-byte descriptor at byte 72; 0xFC marks it as the name, and 0x0A ends
    // the text.
    std::copy(std::begin(name), std::end(name), edid.begin() + 72);
    EXPECT_EQ(X11DisplayServer::edidVendor(edid), 0x10ACu);
    EXPECT_EQ(X11DisplayServer::edidName(edid), "DELL U2720Q");
    EXPECT_EQ(X11DisplayServer::edidVendor(std::vector<uint8_t>(edid.begin(), edid.begin() + 100)), 0u);
    EXPECT_EQ(X11DisplayServer::edidName(std::vector<uint8_t>(edid.begin(), edid.begin() + 100)), "");
    // A broken header voids the vendor even though bytes 8 and 9 are intact.
    edid[1] = 0;
    EXPECT_EQ(X11DisplayServer::edidVendor(edid), 0u);

    for (const char* builtin : {"eDP-1", "eDP1", "LVDS-1", "DSI-1"})
        EXPECT_TRUE(X11DisplayServer::isBuiltinConnector(builtin)) << builtin;
    for (const char* external : {"HDMI-1", "DP-1", "screen", "VGA-0", ""})
        EXPECT_FALSE(X11DisplayServer::isBuiltinConnector(external)) << external;
}
