/*
 * Checks the catalogue of feature names and the gate that decides by them which messages may pass.
 * The sets of both sides are intersected by negotiate, missingRequired reports what the result
 * lacks, and permits looks up the feature a channel and type need and tests it against a given
 * set. Names are compared as exact strings, and unknown ones are kept apart instead of causing an
 * error.
 */
#include "KestruneKit/Wire/FeatureGate.hpp"

#include <gtest/gtest.h>

using namespace kestrune;

namespace {

using Strings = std::vector<std::string>;

FeatureSet set(const Strings& names) {
    FeatureSet out;
    for (const auto& name : names)
        out.insert(KestruneFeature(name));
    return out;
}

const FeatureSet hostSet =
    set({"video/hevc", "video/h264", "clock/sync", "input/absolute", "input/scroll", "input/keyboard"});

} // namespace

TEST(KestruneFeature, RegistryAndStrings) {
    EXPECT_EQ(KestruneFeature::v1Registry().size(), 10u);
    EXPECT_EQ(KestruneFeature::v1Required(), set({"video/hevc", "clock/sync", "input/absolute", "input/keyboard"}));
    EXPECT_EQ(KestruneFeature::videoHEVC.rawValue, "video/hevc");
    EXPECT_EQ(KestruneFeature::audioPCM16.rawValue, "audio/pcm16");
    EXPECT_EQ(KestruneFeature::strings(hostSet),
              (Strings{"clock/sync", "input/absolute", "input/keyboard", "input/scroll", "video/h264", "video/hevc"}));
    EXPECT_EQ(KestruneFeature::strings({}), Strings{});
    EXPECT_EQ(json::dumpCompact(Json(KestruneFeature::videoHEVC)), R"("video\/hevc")");
    EXPECT_EQ(json::parse(std::string(R"("video\/hevc")")).get<KestruneFeature>(), KestruneFeature::videoHEVC);
    // A feature is a bare JSON string, so a number is refused, with JsonError as in the other
    // readers.
    EXPECT_THROW(json::parse(std::string("7")).get<KestruneFeature>(), JsonError);
}

TEST(KestruneFeature, KnownAndUnknownStrings) {
    struct Case {
        const char* name;
        Strings given;
        FeatureSet known;
        Strings unknown;
    };
    // Known names form a set, so a repeat collapses, while unknown ones keep their order and their
    // repeats: x/y, video/hevc, x/y gives one known name and x/y twice.
    const Case cases[] = {
        {"duplicates collapse", {"video/hevc", "x/y", "video/hevc"}, set({"video/hevc"}), {"x/y"}},
        {"unknown kept in order", {"x/y", "video/hevc", "x/y"}, set({"video/hevc"}), {"x/y", "x/y"}},
        {"exact match only", {"VIDEO/HEVC", "video_hevc"}, {}, {"VIDEO/HEVC", "video_hevc"}},
        {"empty", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KestruneFeature::known(c.given), c.known);
        EXPECT_EQ(KestruneFeature::unknown(c.given), c.unknown);
    }
}

TEST(FeatureGate, NegotiationAndMissingRequired) {
    auto required = KestruneFeature::v1Required();
    EXPECT_EQ(FeatureGate::negotiate(hostSet, required), required);
    EXPECT_EQ(FeatureGate::missingRequired(required), FeatureSet{});
    // The host set has no input/gesture, so video/h264 alone is common to both. It isn't a
    // required feature, so all four required ones are reported as missing.
    auto onlyH264 = FeatureGate::negotiate(hostSet, set({"video/h264", "input/gesture"}));
    EXPECT_EQ(onlyH264, set({"video/h264"}));
    EXPECT_EQ(FeatureGate::missingRequired(onlyH264), required);
}

TEST(FeatureGate, TableAndPermits) {
    struct Case {
        Channel channel;
        int type;
        const char* needed; // nullptr: none
    };
    // A type with no entry needs no feature and passes even with an empty set, unknown types such
    // as control 255 included. A true result from permits is therefore no sign that the type
    // exists.
    const Case cases[] = {
        {Channel::control, 1, nullptr},        {Channel::control, 4, "clock/sync"},
        {Channel::control, 5, "clock/sync"},   {Channel::control, 6, nullptr},
        {Channel::control, 9, nullptr},        {Channel::control, 10, "display/resize"},
        {Channel::control, 11, nullptr},       {Channel::control, 255, nullptr},
        {Channel::input, 0, nullptr},          {Channel::input, 1, "input/absolute"},
        {Channel::input, 2, "input/absolute"}, {Channel::input, 3, "input/scroll"},
        {Channel::input, 4, "input/keyboard"}, {Channel::input, 5, "input/keyboard"},
        {Channel::input, 6, "input/gesture"},  {Channel::input, 7, nullptr},
        {Channel::video, 4, nullptr},          {Channel::clipboard, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.channel.name()) + " " + std::to_string(c.type));
        auto needed = FeatureGate::feature(c.channel, uint8_t(c.type));
        if (c.needed) {
            EXPECT_EQ(needed, KestruneFeature(c.needed));
            // Each gated type is tried with no features and then with just the needed one, which
            // shows that no second feature is required.
            EXPECT_FALSE(FeatureGate::permits(c.channel, uint8_t(c.type), {}));
            EXPECT_TRUE(FeatureGate::permits(c.channel, uint8_t(c.type), set({c.needed})));
        } else {
            EXPECT_EQ(needed, std::nullopt);
            EXPECT_TRUE(FeatureGate::permits(c.channel, uint8_t(c.type), {}));
        }
    }
}
