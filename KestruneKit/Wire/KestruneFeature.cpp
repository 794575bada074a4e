/*
 * Holds the version 1 feature sets and sorts peers' feature names into known and unknown ones
 * against the registry. Both filters look names up by their raw string, so a match is exact and
 * case-sensitive. The JSON functions carry the bare string and do not consult the registry, which
 * lets unfamiliar names pass through.
 */
#include "KestruneKit/Wire/KestruneFeature.hpp"

#include <algorithm>
#include <ostream>

namespace kestrune {

// Built from literals rather than the static members, whose initialisation order across files is unknown.
const FeatureSet& KestruneFeature::v1Registry() {
    // These spellings must stay in step with the static members in the header; a literal that
    // differed would make a lookup of that member miss.
    static const FeatureSet set = [] {
        FeatureSet s;
        for (const char* name : {"video/hevc", "video/h264", "clock/sync", "input/absolute", "input/scroll",
                                 "input/keyboard", "input/gesture", "audio/opus", "audio/pcm16", "display/resize"})
            s.insert(KestruneFeature(name));
        return s;
    }();
    return set;
}

const FeatureSet& KestruneFeature::v1Required() {
    static const FeatureSet set = [] {
        FeatureSet s;
        for (const char* name : {"video/hevc", "clock/sync", "input/absolute", "input/keyboard"})
            s.insert(KestruneFeature(name));
        return s;
    }();
    return set;
}

std::vector<std::string> KestruneFeature::strings(const FeatureSet& set) {
    std::vector<std::string> out;
    out.reserve(set.size());
    for (const auto& feature : set)
        out.push_back(feature.rawValue);
    // The set iterates in no fixed order, so sorting makes the output repeatable: "video/h264"
    // comes before "video/hevc" because '2' is less than 'e'.
    std::sort(out.begin(), out.end());
    return out;
}

FeatureSet KestruneFeature::known(const std::vector<std::string>& names) {
    FeatureSet out;
    for (const auto& name : names) {
        KestruneFeature feature(name);
        if (v1Registry().count(feature)) out.insert(std::move(feature));
    }
    return out;
}

std::vector<std::string> KestruneFeature::unknown(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names)
        if (!v1Registry().count(KestruneFeature(name))) out.push_back(name);
    return out;
}

std::ostream& operator<<(std::ostream& out, const KestruneFeature& feature) {
    return out << feature.rawValue;
}

void to_json(Json& json, const KestruneFeature& feature) {
    json = feature.rawValue;
}

void from_json(const Json& json, KestruneFeature& feature) {
    // Checked before the conversion so that a wrong type surfaces as JsonError, with the feature
    // still unchanged.
    if (!json.is_string()) throw JsonError(JsonError::Case::wrongType, {});
    feature.rawValue = json.get<std::string>();
}

} // namespace kestrune
