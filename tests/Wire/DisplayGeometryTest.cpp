/*
 * Checks a display description as a value type: its sizes in points, its equality and hash, and
 * its JSON form in both directions. The JSON tests go through the text form as well as the object,
 * so number formatting and parsing count too. Refused input is compared by error case and by the
 * member at fault.
 */
#include "KestruneKit/Wire/DisplayGeometry.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <unordered_set>

using namespace kestrune;

TEST(DisplayGeometry, DefaultAndPointSizes) {
    const auto& d = DisplayGeometry::iPadPro13M4;
    EXPECT_EQ(d, (DisplayGeometry{2752, 2064, 2, 60.0}));
    EXPECT_EQ(d.pointWidth(), 1376);
    EXPECT_EQ(d.pointHeight(), 1032);

    struct Case {
        DisplayGeometry geometry;
        int64_t pointWidth, pointHeight;
    };
    // Point sizes are pixels divided by scale, rounded toward zero: 2753 / 2 is 1376 and -5 / 2 is
    // -2. A zero scale would divide by zero and INT64_MIN / -1 would overflow, so for the zero and
    // negative scales here both sizes are 0, even the height that -1 could divide.
    const Case cases[] = {
        {{2753, 2065, 2, 60}, 1376, 1032},
        {{2753, 2065, 1, 60}, 2753, 2065},
        {{-5, 5, 2, 60}, -2, 2},
        // Scales a client may send that a divisor cannot take.
        {{2752, 2064, 0, 60}, 0, 0},
        {{INT64_MIN, 2064, -1, 60}, 0, 0},
        {{2752, 2064, INT64_MIN, 60}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.geometry.scale);
        EXPECT_EQ(c.geometry.pointWidth(), c.pointWidth);
        EXPECT_EQ(c.geometry.pointHeight(), c.pointHeight);
    }
}

TEST(DisplayGeometry, EqualityAndHash) {
    DisplayGeometry a{2752, 2064, 2, 60}, b{2752, 2064, 2, 120};
    EXPECT_NE(a, b);
    EXPECT_NE(std::hash<DisplayGeometry>{}(a), std::hash<DisplayGeometry>{}(b));
    // 0.0 and -0.0 compare equal, so their hashes have to match or an unordered set could hold
    // both.
    EXPECT_EQ(std::hash<DisplayGeometry>{}(DisplayGeometry{1, 1, 1, 0.0}),
              std::hash<DisplayGeometry>{}(DisplayGeometry{1, 1, 1, -0.0}));
    DisplayGeometry nan{1, 1, 1, std::nan("")};
    EXPECT_FALSE(nan == nan);
    std::unordered_set<DisplayGeometry> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}

TEST(DisplayGeometry, JsonFormIsSortedAndRoundTrips) {
    const auto& d = DisplayGeometry::iPadPro13M4;
    EXPECT_EQ(json::dumpCompact(d.toJson()), R"({"pixelHeight":2064,"pixelWidth":2752,"refreshRate":60.0,"scale":2})");
    // A double can't hold INT64_MAX exactly, so this also shows that integers keep their full
    // width.
    DisplayGeometry odd{INT64_MIN, INT64_MAX, -3, 119.88};
    EXPECT_EQ(DisplayGeometry::fromJson(json::parse(json::dumpCompact(odd.toJson()))), odd);
    EXPECT_THROW(json::dumpCompact(DisplayGeometry{1, 1, 1, INFINITY}.toJson()), JsonError);
}

TEST(DisplayGeometry, JsonReaderAcceptsNumberFormsAndRefusesBadMembers) {
    EXPECT_EQ(DisplayGeometry::fromJson(json::parse(
                  std::string(R"({"extra":"x","pixelHeight":2064.0,"pixelWidth":2752,"refreshRate":60,"scale":2e0})"))),
              DisplayGeometry::iPadPro13M4);
    struct Case {
        const char* text;
        JsonError expected;
    };
    using C = JsonError::Case;
    // JSON null counts as a missing key, and true isn't taken for 1. The pixelHeight out of range
    // is 2^63, one above the largest int64_t.
    const Case cases[] = {
        {R"({"pixelHeight":2064,"pixelWidth":2752,"scale":2})", {C::missingKey, "refreshRate"}},
        {R"({"pixelHeight":2064,"pixelWidth":2752,"refreshRate":null,"scale":2})", {C::missingKey, "refreshRate"}},
        {R"({"pixelHeight":2064,"pixelWidth":2752,"refreshRate":60,"scale":"2"})", {C::wrongType, "scale"}},
        {R"({"pixelHeight":2064,"pixelWidth":2752.5,"refreshRate":60,"scale":2})", {C::wrongType, "pixelWidth"}},
        {R"({"pixelHeight":9223372036854775808,"pixelWidth":1,"refreshRate":60,"scale":2})",
         {C::outOfRange, "pixelHeight"}},
        {R"({"pixelHeight":1,"pixelWidth":1,"refreshRate":true,"scale":2})", {C::wrongType, "refreshRate"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            DisplayGeometry::fromJson(json::parse(std::string(c.text)));
            // Without this, input that decoded by mistake would pass unnoticed.
            ADD_FAILURE() << "decoded";
        } catch (const JsonError& e) {
            EXPECT_EQ(e, c.expected);
        }
    }
}
