/*
 * Agrees on a feature set and tells which feature a message needs. Two tables, indexed by message
 * type less the first listed type, hold the needed feature or null. The permission check looks a
 * type up through them and tests the result against the negotiated set.
 */
#include "KestruneKit/Wire/FeatureGate.hpp"

#include <array>

namespace kestrune {

namespace {

// Control types 4..10; 6..9 need nothing.
const std::array<const KestruneFeature*, 7>& controlTable() {
    static const std::array<const KestruneFeature*, 7> table = {
        &KestruneFeature::clockSync,    &KestruneFeature::clockSync, nullptr, nullptr, nullptr, nullptr,
        &KestruneFeature::displayResize};
    return table;
}

// Input types 1..6.
const std::array<const KestruneFeature*, 6>& inputTable() {
    static const std::array<const KestruneFeature*, 6> table = {
        &KestruneFeature::inputAbsolute, &KestruneFeature::inputAbsolute, &KestruneFeature::inputScroll,
        &KestruneFeature::inputKeyboard, &KestruneFeature::inputKeyboard, &KestruneFeature::inputGesture};
    return table;
}

} // namespace

std::optional<KestruneFeature> FeatureGate::feature(Channel channel, uint8_t type) {
    const KestruneFeature* needed = nullptr;
    // The range test keeps the index inside the table: control type 10 gives index 6,
    // displayResize, while type 3 leaves the pointer null.
    if (channel == Channel::control && type >= 4 && type <= 10)
        needed = controlTable()[type - 4];
    else if (channel == Channel::input && type >= 1 && type <= 6)
        needed = inputTable()[type - 1];
    if (!needed) return std::nullopt;
    return *needed;
}

bool FeatureGate::permits(Channel channel, uint8_t type, const FeatureSet& negotiated) {
    auto needed = feature(channel, type);
    // A type outside the tables passes too: input type 7 is permitted here, and InputCodec::decode
    // refuses it with unknownType once its header is read.
    return !needed || negotiated.count(*needed) > 0;
}

FeatureSet FeatureGate::negotiate(const FeatureSet& hostSupports, const FeatureSet& clientOffers) {
    FeatureSet out;
    for (const auto& feature : hostSupports)
        if (clientOffers.count(feature)) out.insert(feature);
    return out;
}

FeatureSet FeatureGate::missingRequired(const FeatureSet& set) {
    FeatureSet out;
    for (const auto& feature : KestruneFeature::v1Required())
        if (!set.count(feature)) out.insert(feature);
    return out;
}

} // namespace kestrune
