/*
 * Pins the key tables: names and HID usages to Mac key codes, HID usages to modifier bits, and key
 * codes to modifier keys with their flag bits. Single entries are checked by value, while counts
 * and range scans catch rows that were added or lost elsewhere in a table.
 */
#include "KestruneKit/Input/MacKeyCode.hpp"
#include "KestruneKit/Input/ModifierKey.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace kestrune;

TEST(MacKeyCodeTest, NamesAreTheFifteenConstantsAndCaseSensitive) {
    const auto& names = MacKeyCode::named();
    EXPECT_EQ(names.size(), 15u);
    EXPECT_EQ(names.at("rightCommand"), 54);
    EXPECT_EQ(names.at("return"), 36);
    EXPECT_EQ(names.at("delete"), 51);
    EXPECT_EQ(names.count("Return"), 0u);
    EXPECT_EQ(names.count("a"), 0u);
}

TEST(MacKeyCodeTest, HidUsages) {
    struct Case {
        int64_t usage;
        std::optional<uint16_t> code;
    };
    // Different usages may share a code, as 49 and 50 do with 42. Values outside the table,
    // negative or huge, give no result; cutting INT64_MAX down to 16 bits would instead look up
    // 65535.
    const Case cases[] = {{4, 0},    {29, 6},    {39, 29},  {49, 42},  {50, 42},   {100, 10},
                          {73, 114}, {117, 114}, {231, 54}, {88, 76},  {139, 102}, {145, 102},
                          {102, {}}, {3, {}},    {0, {}},   {232, {}}, {-1, {}},   {INT64_MAX, {}}};
    for (const auto& c : cases)
        EXPECT_EQ(MacKeyCode::fromHID(c.usage), c.code) << c.usage;

    int rows = 0;
    for (int64_t usage = 0; usage < 300; ++usage)
        rows += MacKeyCode::fromHID(usage).has_value();
    // Usages that share a code are counted separately.
    EXPECT_EQ(rows, 123);
}

TEST(MacKeyCodeTest, HidModifiers) {
    // Runs four usages past each end of 224 to 231, so a shifted boundary would show. Caps Lock,
    // at 57, lies apart and is checked alone.
    for (int64_t usage = 220; usage < 236; ++usage)
        EXPECT_EQ(MacKeyCode::isModifier(usage), usage >= 224 && usage <= 231) << usage;
    EXPECT_TRUE(MacKeyCode::isModifier(57));
    // A right-hand key adds 0x8000 to its modifier bit; the left Control at 224 has its bit alone.
    EXPECT_EQ(MacKeyCode::modifier(229), InputModifiers{0x8001});
    EXPECT_EQ(MacKeyCode::modifier(224), InputModifiers{InputModifiers::control});
    EXPECT_EQ(MacKeyCode::modifier(57), InputModifiers{InputModifiers::capsLock});
    EXPECT_EQ(MacKeyCode::modifier(231), InputModifiers{0x8008});
    EXPECT_EQ(MacKeyCode::modifier(4), std::nullopt);
}

TEST(ModifierKeyTest, LookupByKeyCode) {
    auto rightControl = ModifierKey::named(62);
    ASSERT_TRUE(rightControl);
    EXPECT_EQ(rightControl->name, "Right Control");
    EXPECT_EQ(rightControl->flagBits(), 0x42000u);
    EXPECT_TRUE(rightControl->isRight);
    EXPECT_EQ(ModifierKey::named(57)->flagBits(), 0x10000u);
    EXPECT_EQ(ModifierKey::named(57)->name, "Caps Lock");
    EXPECT_EQ(ModifierKey::named(36), std::nullopt);
    EXPECT_EQ(ModifierKey::rightCommand().keyCode, 54);
    // The wire bit leaves out the side, which isRight carries instead.
    EXPECT_EQ(ModifierKey::rightCommand().wireBit, InputModifiers{InputModifiers::command});

    std::set<uint16_t> codes;
    for (const auto& key : ModifierKey::all())
        codes.insert(key.keyCode);
    EXPECT_EQ(codes, (std::set<uint16_t>{54, 55, 56, 57, 58, 59, 60, 61, 62, 63}));
    // Lookup and list must agree for each code: exactly 54 to 63 are found.
    for (uint16_t code = 0; code < 200; ++code)
        EXPECT_EQ(ModifierKey::named(code).has_value(), codes.count(code) == 1);
}
