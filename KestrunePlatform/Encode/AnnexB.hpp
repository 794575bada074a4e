#pragma once

#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Wire/VideoCodec.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace kestrune {

// One access unit of an Annex B stream (start codes) split the way the wire carries it.
struct LengthPrefixedUnit {
    Bytes sampleData;                 // the picture's NAL units, each behind a 4-byte big-endian length
    std::vector<Bytes> parameterSets; // (VPS,) SPS, PPS found in the unit, in the codec's order, raw
};

// Parameter sets leave the samples; SEI and access unit delimiters are dropped.
LengthPrefixedUnit splitAnnexB(std::span<const uint8_t> stream, VideoCodec codec);

} // namespace kestrune
