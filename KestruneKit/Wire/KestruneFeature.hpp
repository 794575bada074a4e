#pragma once

#include "KestruneKit/Support/Json.hpp"

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <unordered_set>
#include <vector>

namespace kestrune {
struct KestruneFeature;
}

template <> struct std::hash<kestrune::KestruneFeature> {
    size_t operator()(const kestrune::KestruneFeature& feature) const noexcept;
};

namespace kestrune {

// An offered or negotiated set of features.
using FeatureSet = std::unordered_set<KestruneFeature>;

// A feature name of the form area/name. Any string is a feature: names one side does not know travel as they
// are and are never refused.
struct KestruneFeature {
    std::string rawValue;

    KestruneFeature() = default;
    explicit KestruneFeature(std::string rawValue) : rawValue(std::move(rawValue)) {}

    static const KestruneFeature videoHEVC;
    static const KestruneFeature videoH264;
    static const KestruneFeature clockSync;
    static const KestruneFeature inputAbsolute;
    static const KestruneFeature inputScroll;
    static const KestruneFeature inputKeyboard;
    static const KestruneFeature inputGesture;
    static const KestruneFeature audioOpus;
    static const KestruneFeature audioPCM16;
    static const KestruneFeature displayResize;

    // The ten features of protocol version 1; built on first use, immutable, safe from any thread.
    static const FeatureSet& v1Registry();
    // "video/hevc", "clock/sync", "input/absolute", "input/keyboard".
    static const FeatureSet& v1Required();

    // The raw strings, sorted ascending byte-wise.
    static std::vector<std::string> strings(const FeatureSet& set);
    // The strings that name a registry feature, duplicates collapsed.
    static FeatureSet known(const std::vector<std::string>& names);
    // The strings outside the registry, in the order given, duplicates kept.
    static std::vector<std::string> unknown(const std::vector<std::string>& names);

    friend bool operator==(const KestruneFeature&, const KestruneFeature&) = default;
};

std::ostream& operator<<(std::ostream& out, const KestruneFeature& feature);

// JSON: a bare string. Decoding anything else throws JsonError::wrongType.
void to_json(Json& json, const KestruneFeature& feature);
void from_json(const Json& json, KestruneFeature& feature);

inline const KestruneFeature KestruneFeature::videoHEVC{"video/hevc"};
inline const KestruneFeature KestruneFeature::videoH264{"video/h264"};
inline const KestruneFeature KestruneFeature::clockSync{"clock/sync"};
inline const KestruneFeature KestruneFeature::inputAbsolute{"input/absolute"};
inline const KestruneFeature KestruneFeature::inputScroll{"input/scroll"};
inline const KestruneFeature KestruneFeature::inputKeyboard{"input/keyboard"};
inline const KestruneFeature KestruneFeature::inputGesture{"input/gesture"};
inline const KestruneFeature KestruneFeature::audioOpus{"audio/opus"};
inline const KestruneFeature KestruneFeature::audioPCM16{"audio/pcm16"};
inline const KestruneFeature KestruneFeature::displayResize{"display/resize"};

} // namespace kestrune

inline size_t
std::hash<kestrune::KestruneFeature>::operator()(const kestrune::KestruneFeature& feature) const noexcept {
    return std::hash<std::string>{}(feature.rawValue);
}
