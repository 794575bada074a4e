/*
 * Runs a table of byte streams through splitAnnexB and compares both of its results. Units between
 * start codes become samples with a four-byte length in front, parameter sets are taken out into a
 * list of their own, and delimiters and SEI are dropped.
 */
#include "KestrunePlatform/Encode/AnnexB.hpp"

#include <gtest/gtest.h>

using namespace kestrune;

// A three-byte slice 65 88 84 comes out as 00 00 00 03 65 88 84. Parameter sets carry neither
// start code nor length, and their order is fixed by type, not by arrival: VPS where the codec has
// one, then SPS, then PPS. Input without a usable unit gives two empty results, not an error.
TEST(AnnexBTest, SplitsUnitsIntoLengthPrefixedSamplesAndOrderedParameterSets) {
    struct Case {
        const char* name;
        VideoCodec codec;
        Bytes stream;
        Bytes sampleData;
        std::vector<Bytes> parameterSets;
    };
    const Case cases[] = {
        {"h264 IDR with AUD, SPS, PPS, SEI; 4- and 3-byte start codes",
         VideoCodec::h264,
         {0,    0,    0, 1, 0x09, 0xF0, 0,    0,    0, 1, 0x67, 0x64, 0x1F, 0,    0,   1,
          0x68, 0xEE, 0, 0, 1,    0x06, 0x05, 0x80, 0, 0, 0,    1,    0x65, 0x88, 0x84},
         {0, 0, 0, 3, 0x65, 0x88, 0x84},
         {{0x67, 0x64, 0x1F}, {0x68, 0xEE}}},
        {"h264 PPS before SPS comes out SPS first",
         VideoCodec::h264,
         {0, 0, 1, 0x68, 0xEE, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x01},
         {0, 0, 0, 2, 0x65, 0x01},
         {{0x67, 0x42}, {0x68, 0xEE}}},
        {"trailing zero bytes belong to the next start code, not the unit",
         VideoCodec::h264,
         {0, 0, 1, 0x41, 0x9A, 0x03, 0, 0, 0, 0, 0, 1, 0x41, 0x9B, 0, 0},
         {0, 0, 0, 3, 0x41, 0x9A, 0x03, 0, 0, 0, 2, 0x41, 0x9B},
         {}},
        {"hevc VPS, SPS, PPS in order; AUD and both SEI dropped",
         VideoCodec::hevc,
         {0,    0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x44, 0x01,
          0xC1, 0, 0, 1, 0x4E, 0x01, 0x05, 0, 0, 1, 0x26, 0x01, 0xAF, 0, 0, 1, 0x50, 0x01, 0x01},
         {0, 0, 0, 3, 0x26, 0x01, 0xAF},
         {{0x40, 0x01, 0x0C}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xC1}}},
        {"no start code at all", VideoCodec::h264, {0x65, 0x88, 0x84}, {}, {}},
        {"empty", VideoCodec::hevc, {}, {}, {}},
        {"start codes with nothing between them", VideoCodec::h264, {0, 0, 1, 0, 0, 1, 0, 0, 0, 1}, {}, {}},
    };
    for (const auto& c : cases) {
        // Puts the case's name into a failure message, since the cases share the two checks below.
        SCOPED_TRACE(c.name);
        const auto unit = splitAnnexB(c.stream, c.codec);
        EXPECT_EQ(unit.sampleData, c.sampleData);
        EXPECT_EQ(unit.parameterSets, c.parameterSets);
    }
}
