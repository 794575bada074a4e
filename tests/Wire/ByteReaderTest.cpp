/*
 * Reads a four-byte window in the middle of a larger buffer from starts before, at, inside and
 * past its bounds, to pin down that reads stay within the window.
 */
#include "KestruneKit/Wire/ByteReader.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using namespace kestrune;

TEST(ByteReader, AStartOutsideTheViewReadsNothing) {
    // The view is the middle of a larger buffer, so a read before it would find bytes there.
    const Bytes whole = bytesFromHex("aabbccdd 01020304 eeff0011");
    const ByteView view = ByteView(whole).subspan(4, 4);
    for (int64_t start : {int64_t(-1), int64_t(-4), INT64_MIN, int64_t(5), INT64_MAX}) {
        SCOPED_TRACE(start);
        ByteReader reader(view, start);
        EXPECT_EQ(reader.remaining(), 0);
        EXPECT_TRUE(reader.rest().empty());
        EXPECT_THROW(reader.readUInt8(), ByteReadError);
        EXPECT_THROW(reader.readUInt32(), ByteReadError);
        EXPECT_THROW(reader.readBytes(1), ByteReadError);
        // Neither the constructor nor the failed reads clamp or move the offset, so it still
        // reports the bad start.
        EXPECT_EQ(reader.offset(), start);
    }
    ByteReader atEnd(view, 4);
    EXPECT_EQ(atEnd.remaining(), 0);
    EXPECT_THROW(atEnd.readUInt8(), ByteReadError);
    ByteReader inside(view, 3);
    EXPECT_EQ(inside.readUInt8(), 0x04);
}
