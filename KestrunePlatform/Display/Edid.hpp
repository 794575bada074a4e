#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a monitor's EDID block says about it.
namespace kestrune::edid {

// The manufacturer id (0 when the block is not an EDID).
uint32_t vendor(const std::vector<uint8_t>& edid);
// The monitor name descriptor ("" when there is none).
std::string name(const std::vector<uint8_t>& edid);

} // namespace kestrune::edid
