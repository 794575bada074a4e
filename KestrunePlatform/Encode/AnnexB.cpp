#include "KestrunePlatform/Encode/AnnexB.hpp"

#include <algorithm>
#include <array>

namespace kestrune {

namespace {

// Rank of a parameter set in the codec's order, or -1 for other units; -2 for units that are dropped.
int classify(uint8_t header, VideoCodec codec) {
    if (codec == VideoCodec::h264) {
        switch (header & 0x1F) {
        case 7:
            return 0; // SPS
        case 8:
            return 1; // PPS
        case 6:       // SEI
        case 9:
            return -2; // AUD
        default:
            return -1;
        }
    }
    switch ((header >> 1) & 0x3F) {
    case 32:
        return 0; // VPS
    case 33:
        return 1; // SPS
    case 34:
        return 2; // PPS
    case 35:      // AUD
    case 39:      // prefix SEI
    case 40:
        return -2; // suffix SEI
    default:
        return -1;
    }
}

// Where the next start code at or after `from` begins, or the stream's size when there is none.
size_t nextUnit(std::span<const uint8_t> stream, size_t from) {
    for (size_t i = from; i + 3 <= stream.size(); ++i) {
        if (stream[i + 2] > 1) {
            i += 2; // no start code can end before i + 3
        } else if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            return i;
        }
    }
    return stream.size();
}

} // namespace

LengthPrefixedUnit splitAnnexB(std::span<const uint8_t> stream, VideoCodec codec) {
    LengthPrefixedUnit unit;
    unit.sampleData.reserve(stream.size() + 16);
    std::array<std::vector<Bytes>, 3> sets;
    size_t begin = std::min(nextUnit(stream, 0) + 3, stream.size());
    while (begin < stream.size()) {
        const size_t next = nextUnit(stream, begin);
        size_t end = next;
        // Zero bytes before a start code belong to it (zero_byte, trailing_zero_8bits), never to the unit.
        while (end > begin && stream[end - 1] == 0)
            --end;
        if (end > begin) {
            auto nal = stream.subspan(begin, end - begin);
            int rank = classify(nal[0], codec);
            if (rank >= 0) {
                sets[size_t(rank)].emplace_back(nal.begin(), nal.end());
            } else if (rank == -1) {
                const uint32_t length = uint32_t(nal.size());
                const uint8_t prefix[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                                           uint8_t(length)};
                unit.sampleData.insert(unit.sampleData.end(), prefix, prefix + 4);
                unit.sampleData.insert(unit.sampleData.end(), nal.begin(), nal.end());
            }
        }
        begin = std::min(next + 3, stream.size());
    }
    for (auto& rank : sets)
        for (auto& set : rank)
            unit.parameterSets.push_back(std::move(set));
    return unit;
}

} // namespace kestrune
