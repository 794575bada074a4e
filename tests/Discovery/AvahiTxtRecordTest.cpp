/*
 * Checks TXT records in wire form, where a length byte precedes each "key=value" string.
 */
#include "KestruneKit/Discovery/AvahiServiceRegistry.hpp"

#include <gtest/gtest.h>

using namespace kestrune;
using Txt = ServiceRegistry::TxtRecord;

TEST(AvahiTxtRecord, WritesAndReadsTheWireFormInOrderWithValuesByLength) {
    const Txt txt = {{"v", "1-1"}, {"hn", std::string("na\0me", 5)}, {"hid", ""}};
    const Bytes wire = AvahiServiceRegistry::txtRecordToWire(txt);
    // Lengths are 5, 8 and 4; with three length bytes that makes 20, the zero inside "na\0me"
    // included.
    EXPECT_EQ(wire, bytesOf(std::string("\x05v=1-1\x08hn=na\0me\x04hid=", 20)));
    EXPECT_EQ(AvahiServiceRegistry::txtRecordFromWire(wire), txt);
    // A string running past the end is no TXT record.
    EXPECT_EQ(AvahiServiceRegistry::txtRecordFromWire(bytesOf("\x09hn=short")), std::nullopt);
}
