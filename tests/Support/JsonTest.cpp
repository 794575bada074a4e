/*
 * Checks how JSON is written, parsed and read by key. Writing gives sorted keys and refuses
 * numbers JSON cannot express. Parsing enforces nesting, size and element limits, and the typed
 * readers then check each value's kind and range. The refusals tested here have to arrive as
 * JsonError, most of them with a case that callers can tell apart.
 */
#include "KestruneKit/Support/Json.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace kestrune;

TEST(Json, WritesCompactSortedWithEscapedSlashesAndRefusesNonFinite) {
    // The keys are given out of order at both levels, so the sorted output shows that nested
    // objects are sorted too.
    Json value = {{"z", 1}, {"a", "video/hevc"}, {"m", {{"y", true}, {"b", nullptr}}}};
    EXPECT_EQ(json::dumpCompact(value), R"({"a":"video\/hevc","m":{"b":null,"y":true},"z":1})");
    EXPECT_EQ(json::dumpCompact(value, false), R"({"a":"video/hevc","m":{"b":null,"y":true},"z":1})");
    Json bad = {{"ok", 1.5}, {"inner", {{"rate", std::nan("")}}}};
    try {
        json::dumpCompact(bad);
        FAIL() << "NaN was written";
    } catch (const JsonError& e) {
        // The error carries the innermost key, "rate", and not the path through "inner".
        EXPECT_EQ(e, JsonError(JsonError::Case::notFinite, "rate"));
    }
    EXPECT_THROW(json::dumpPretty(Json::array({INFINITY})), JsonError);
}

TEST(Json, IntegerReadersAcceptEveryNumberFormAndRangeCheck) {
    struct Case {
        const char* text;
        std::optional<int64_t> int64;   // absent: refused
        std::optional<uint64_t> uint64; // absent: refused
    };
    // 60.0 and 6e1 pass because their value is whole, and 60.5 does not. 9223372036854775808 is
    // one above INT64_MAX, so only the unsigned reader takes it; 18446744073709551616 is one above
    // UINT64_MAX and fits neither. Strings and booleans are not converted.
    const Case cases[] = {
        {R"({"v":60})", 60, 60},
        {R"({"v":60.0})", 60, 60},
        {R"({"v":6e1})", 60, 60},
        {R"({"v":60.5})", std::nullopt, std::nullopt},
        {R"({"v":-1})", -1, std::nullopt},
        {R"({"v":9223372036854775807})", INT64_MAX, uint64_t(INT64_MAX)},
        {R"({"v":9223372036854775808})", std::nullopt, 9223372036854775808ull},
        {R"({"v":18446744073709551615})", std::nullopt, UINT64_MAX},
        {R"({"v":18446744073709551616})", std::nullopt, std::nullopt},
        {R"({"v":1e300})", std::nullopt, std::nullopt},
        {R"({"v":"60"})", std::nullopt, std::nullopt},
        {R"({"v":true})", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Json object = json::parse(std::string(c.text));
        if (c.int64)
            EXPECT_EQ(json::requireInt64(object, "v"), *c.int64);
        else
            EXPECT_THROW(json::requireInt64(object, "v"), JsonError);
        if (c.uint64)
            EXPECT_EQ(json::requireUInt64(object, "v"), *c.uint64);
        else
            EXPECT_THROW(json::requireUInt64(object, "v"), JsonError);
    }
}

TEST(Json, MissingOrNullRequiredKeysAreErrorsAndOptionalsAreAbsent) {
    Json object = json::parse(std::string(R"({"n":null,"s":"x","d":2})"));
    EXPECT_EQ(json::optionalInt64(object, "n"), std::nullopt);
    EXPECT_EQ(json::optionalString(object, "missing"), std::nullopt);
    EXPECT_EQ(json::requireDouble(object, "d"), 2.0);
    try {
        json::requireString(object, "n");
        FAIL();
    } catch (const JsonError& e) {
        // A required key whose value is null is reported like a missing one, matching the optional
        // readers, which treat both as absent.
        EXPECT_EQ(e, JsonError(JsonError::Case::missingKey, "n"));
    }
    EXPECT_THROW(json::requireBool(object, "s"), JsonError);
    EXPECT_THROW(json::parse(std::string("{\"a\":")), JsonError);
    // Valid JSON, but parseObject insists on an object at the top.
    EXPECT_THROW(json::parseObject(bytesOf("[1]")), JsonError);
}

TEST(Json, RefusesNestingDeeperThan512) {
    // A depth of 2 gives [[]] here and {"a":{"a":1}} from the next helper.
    auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto objects = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += R"({"a":)";
        return text + "1" + std::string(depth, '}');
    };
    struct Case {
        const char* name;
        std::string text;
        bool parses;
    };
    const Case cases[] = {
        {"512 arrays", arrays(512), true},
        {"513 arrays", arrays(513), false},
        {"512 objects", objects(512), true},
        {"513 objects", objects(513), false},
        {"brackets in a string after an escaped quote", R"(["\")" + std::string(1000, '[') + R"("])", true},
        {"an escaped backslash ends the string", R"(["\\",)" + arrays(512) + "]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            json::parse(c.text);
            EXPECT_TRUE(c.parses);
        } catch (const JsonError& e) {
            EXPECT_FALSE(c.parses);
            EXPECT_EQ(e, JsonError(JsonError::Case::notJson, {}));
        }
    }
}

TEST(Json, LimitsRefuseBeforeParsingAndLibraryFailuresStayJsonErrors) {
    // At most 64 bytes of text and 8 elements.
    const json::Limits limits{64, 8};
    struct Case {
        const char* name;
        std::string text;
        std::optional<JsonError::Case> error; // absent: parses
    };
    // The quotes count towards the size: 62 + 2 = 64 bytes. An array counts along with its
    // members, so seven numbers reach 8 and eight numbers pass it. The nested case has no
    // container with more than two members and is still refused, because the count runs over the
    // whole text.
    const Case cases[] = {
        {"64 bytes", "\"" + std::string(62, 'x') + "\"", std::nullopt},
        {"65 bytes", "\"" + std::string(63, 'x') + "\"", JsonError::Case::tooLarge},
        {"8 elements", "[1,2,3,4,5,6,7]", std::nullopt},
        {"9 elements", "[1,2,3,4,5,6,7,8]", JsonError::Case::tooLarge},
        {"nested objects count", R"({"a":{"b":{"c":{}}},"d":[[],[]]})", JsonError::Case::tooLarge},
        {"commas and brackets in strings do not count", R"(["[,[,{,{,,,,,,,,,,,"])", std::nullopt},
        {"a number beyond a double", "[1e400]", JsonError::Case::notJson},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            json::parse(c.text, limits);
            EXPECT_FALSE(c.error);
        } catch (const JsonError& e) {
            // Prints the reason when a text that should parse is refused.
            ASSERT_TRUE(c.error) << e.reason;
            EXPECT_EQ(e.kind, *c.error);
            EXPECT_FALSE(e.reason.empty());
        }
    }
    // Without limits, only the nesting bound applies.
    std::string wide = "[";
    // 10000 objects side by side in one array: far more elements than the limits above allow, but
    // only two levels deep.
    for (int i = 0; i < 10000; ++i)
        wide += i ? ",{}" : "{}";
    EXPECT_EQ(json::parse(wide + "]").size(), 10000u);
}
