/*
 * Extracts the manufacturer id and monitor name from a raw EDID block, with the name lookup
 * relying on the vendor check to reject malformed data.
 */
#include "KestrunePlatform/Display/Edid.hpp"

#include <algorithm>

namespace kestrune::edid {

uint32_t vendor(const std::vector<uint8_t>& edid) {
    static constexpr uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (edid.size() < 128 || !std::equal(header, header + 8, edid.begin())) return 0;
    // Big-endian: bytes 0x12 0x34 give 0x1234.
    return uint32_t(edid[8]) << 8 | edid[9];
}

std::string name(const std::vector<uint8_t>& edid) {
    if (vendor(edid) == 0) return ""; // not an EDID block
    // The 128 bytes checked by vendor() cover the furthest read, 108 + 17 = 125.
    for (size_t offset : {54, 72, 90, 108}) {
        const uint8_t* block = edid.data() + offset;
        if (block[0] != 0 || block[1] != 0 || block[2] != 0 || block[3] != 0xFC) continue;
        std::string name;
        for (size_t i = 5; i < 18 && block[i] != 0x0A; ++i)
            name += block[i] >= 0x20 && block[i] <= 0x7E ? char(block[i]) : '?';
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        return name;
    }
    return "";
}

} // namespace kestrune::edid
