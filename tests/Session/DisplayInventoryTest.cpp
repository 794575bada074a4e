/*
 * Checks how the list of online displays is read, which of them count as physical, and which one
 * is picked for capture. The classification and vendor text cases pass plain values in, while the
 * rest plug displays into a fresh fake server, so no case leans on another's state or on real
 * hardware. Read together, the picks run in tiers: a built-in display, then the first physical
 * one, then the main display, then the first online. The host's own virtual displays are left out
 * of every tier.
 */
#include "KestruneHost/Session/DisplayInventory.hpp"
#include "Fakes/Platform/FakeDisplayServer.hpp"

#include <gtest/gtest.h>

using namespace kestrune;
using Display = DisplayInventory::Display;

namespace {

// EDID packs three letters into five bits each with A as 1, so A, P, P gives 1 * 1024 + 16 * 32 +
// 16 = 0x0610.
constexpr uint32_t apple = 0x0610;    // "APP" as an EDID manufacturer id
constexpr uint32_t unkn = 0x756E6B6E; // the bytes spell "unkn"

FakeDisplayServer::Display simulated(uint32_t id, uint32_t vendor, bool builtin, bool main, std::string name) {
    FakeDisplayServer::Display d;
    d.id = id;
    d.vendor = vendor;
    d.isBuiltin = builtin;
    d.isMain = main;
    d.name = std::move(name);
    return d;
}

} // namespace

TEST(DisplayInventoryTest, PhysicalDisplayTest) {
    struct Case {
        const char* why;
        Display display;
        bool physical;
    };
    // The rows fix the precedence of the checks. Built-in wins over a bad vendor and over a
    // virtual name; otherwise a placeholder vendor rejects a display even with an ordinary name,
    // and a name is matched anywhere in the text without regard to case. An empty name matches
    // nothing, so that display stays physical. Only the last row sets the own-virtual flag.
    const Case cases[] = {
        {"external monitor", {2, 0x10AC, false, false, "DELL U2720Q"}, true},
        {"vendor 0", {2, 0, false, false, "DELL U2720Q"}, false},
        {"vendor all bits", {2, 0xFFFF'FFFF, false, false, "DELL U2720Q"}, false},
        {"vendor spells unkn", {2, unkn, false, false, "DELL U2720Q"}, false},
        {"built-in with vendor 0", {1, 0, true, false, "Built-in Display"}, true},
        {"built-in with a virtual name", {1, unkn, true, false, "Virtual Panel"}, true},
        {"JUMP desktop", {3, apple, false, false, "JUMP Desktop"}, false},
        {"Virtual", {3, apple, false, false, "My Virtual Screen"}, false},
        {"BetterDisplay in any case", {3, apple, false, false, "bEtTeRdIsPlAy Dummy"}, false},
        {"DeskPad", {3, apple, false, false, "DeskPad Display"}, false},
        {"Parsec", {3, apple, false, false, "PARSEC"}, false},
        {"Sidecar", {3, apple, false, false, "Sidecar Display (AirPlay)"}, false},
        {"no name", {3, apple, false, false, ""}, true},
        {"a virtual display of ours, whatever its vendor", {4, 0xEEEE, false, false, "Kestrune iPad", true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(DisplayInventory::isPhysical(c.display), c.physical);
    }
}

// Printable means 0x20 to 0x7E, and both ends are tried here. One byte outside is enough to turn
// the whole text into a dash: 0x756E6B7F fails on its last byte alone, and 0x0610 on its two
// leading zero bytes.
TEST(DisplayInventoryTest, VendorTextSpellsPrintableBytesOnly) {
    EXPECT_EQ(DisplayInventory::vendorText(unkn), "unkn");
    EXPECT_EQ(DisplayInventory::vendorText(0x20202020), "    ");
    EXPECT_EQ(DisplayInventory::vendorText(0x7E7E7E7E), "~~~~");
    EXPECT_EQ(DisplayInventory::vendorText(apple), "-");
    EXPECT_EQ(DisplayInventory::vendorText(0x756E6B7F), "-");
    EXPECT_EQ(DisplayInventory::vendorText(0xFFFF'FFFF), "-");
    // The value that spells "unkn" is not in this set although isPhysical rejects it too, so the
    // set alone does not tell which vendors are refused.
    EXPECT_EQ(DisplayInventory::placeholderVendors(), (std::set<uint32_t>{0, 0xFFFF'FFFF}));
}

TEST(DisplayInventoryTest, OnlineReadsEveryDisplayInOrder) {
    auto server = FakeDisplayServer::make();
    server->plug(simulated(7, 0x10AC, false, true, "DELL U2720Q"));
    server->plug(simulated(3, apple, true, false, "Built-in Retina Display"));
    // Id 7 comes before id 3: the order is that of plugging in, not of the ids. The fallback to
    // the first display depends on this order.
    EXPECT_EQ(DisplayInventory::online(*server),
              (std::vector<Display>{{7, 0x10AC, false, true, "DELL U2720Q"},
                                    {3, apple, true, false, "Built-in Retina Display"}}));
    EXPECT_EQ(DisplayInventory::screenName(*server, 3), "Built-in Retina Display");
    // An id that is not online yields an empty name rather than an error.
    EXPECT_EQ(DisplayInventory::screenName(*server, 99), "");
}

TEST(DisplayInventoryTest, PreferredPhysical) {
    struct Case {
        const char* why;
        std::vector<FakeDisplayServer::Display> displays;
        std::optional<uint32_t> expected;
    };
    // Each row takes away what the tier before it needs. In the third, 5 and 7 fail on their
    // vendor and 6 on its name, so nothing is physical and 6 wins by being main, though it is
    // second in the list.
    const Case cases[] = {
        {"built-in even when the external one is main",
         {simulated(2, 0x10AC, false, true, "DELL U2720Q"), simulated(1, apple, true, false, "Built-in")},
         1},
        {"first physical when none is built in",
         {simulated(5, 0, false, true, "screen"), simulated(2, 0x10AC, false, false, "DELL"),
          simulated(3, 0x10AC, false, false, "DELL 2")},
         2},
        {"placeholders and virtual names are never preferred over the main display",
         {simulated(5, unkn, false, false, "A"), simulated(6, apple, false, true, "Parsec"),
          simulated(7, 0xFFFF'FFFF, false, false, "B")},
         6},
        {"the first display when none is main",
         {simulated(5, 0, false, false, "screen"), simulated(6, 0, false, false, "x")},
         5},
        {"nothing online", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto server = FakeDisplayServer::make();
        for (const auto& d : c.displays)
            server->plug(d);
        auto preferred = DisplayInventory::preferredPhysical(*server);
        // Ids are compared instead of whole displays, and an empty optional has to match an empty
        // expectation, which covers the row with nothing online.
        EXPECT_EQ(preferred ? std::optional<uint32_t>(preferred->id) : std::nullopt, c.expected);
    }
}

TEST(DisplayInventoryTest, OurOwnVirtualDisplaysAreNeverPhysicalNorPreferred) {
    auto server = FakeDisplayServer::make();
    DisplayServer::VirtualDescriptor descriptor;
    descriptor.name = "Kestrune iPad";
    descriptor.maxPixelsWide = 2752;
    descriptor.maxPixelsHigh = 2064;
    descriptor.vendorID = 0xEEEE;
    // The first display online, and main: the one a plain search would take.
    auto ours = server->createVirtual(descriptor);
    // Vendor 0 makes this display non-physical, so it can only be picked by a fallback. That it
    // still wins below shows that our own display is skipped there as well, even though it is both
    // main and first.
    server->plug(simulated(5, 0, false, false, "screen"));
    auto online = DisplayInventory::online(*server);
    ASSERT_EQ(online.size(), 2u);
    EXPECT_TRUE(online[0].isOwnVirtual);
    EXPECT_TRUE(online[0].isMain);
    EXPECT_FALSE(DisplayInventory::isPhysical(online[0]));
    EXPECT_FALSE(online[1].isOwnVirtual);
    auto preferred = DisplayInventory::preferredPhysical(*server);
    ASSERT_TRUE(preferred);
    EXPECT_EQ(preferred->id, 5u);

    // Only ours online: nothing to capture in its place.
    server->unplug(5);
    EXPECT_FALSE(DisplayInventory::preferredPhysical(*server));
    // The handle owns the virtual display: dropping it takes the display off the server.
    ours.reset();
    EXPECT_TRUE(DisplayInventory::online(*server).empty());
}
