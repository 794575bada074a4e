#pragma once

#include "KestruneKit/Wire/Channel.hpp"
#include "KestruneKit/Wire/KestruneFeature.hpp"

#include <cstdint>
#include <optional>

namespace kestrune {

// Feature negotiation and which channel message needs which feature. Pure functions.
struct FeatureGate {
    // The feature a message needs, or none (only some control and input types need one).
    static std::optional<KestruneFeature> feature(Channel channel, uint8_t type);
    // True when the message needs no feature or the negotiated set holds the one it needs.
    static bool permits(Channel channel, uint8_t type, const FeatureSet& negotiated);
    // The intersection.
    static FeatureSet negotiate(const FeatureSet& hostSupports, const FeatureSet& clientOffers);
    // The required version 1 features the set lacks.
    static FeatureSet missingRequired(const FeatureSet& set);
};

} // namespace kestrune
