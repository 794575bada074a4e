#pragma once

#include "KestrunePlatform/Display/DisplayServer.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrune {

// The online displays and which of them are physical monitors rather than virtual or remote displays made by
// other software.
namespace DisplayInventory {

struct Display {
    uint32_t id = 0;
    uint32_t vendor = 0;
    bool isBuiltin = false;
    bool isMain = false;
    std::string name; // "" if none
    // A virtual display this host made (a session's own, or one still going away): never mirrored, never
    // captured in its place.
    bool isOwnVirtual = false;
    friend bool operator==(const Display&, const Display&) = default;
};

// No real vendor: 0 and all bits set.
const std::set<uint32_t>& placeholderVendors();

std::vector<Display> online(const DisplayServer& server);
std::string screenName(const DisplayServer& server, uint32_t id);
// The four bytes, most significant first, when all are printable ASCII; otherwise "-".
std::string vendorText(uint32_t vendor);
// Built in, or not one of ours and not marked virtual by its vendor or name.
bool isPhysical(const Display& display);
// The display to capture when mirroring fails, among those that are not ours: built-in, else physical, else main,
// else the first.
std::optional<Display> preferredPhysical(const DisplayServer& server);

} // namespace DisplayInventory

} // namespace kestrune
