/*
 * Takes a snapshot of the display server's online displays and sorts real monitors from virtual
 * ones. isPhysical() judges a display by its flags, then its vendor, then its name;
 * preferredPhysical() works down a list of fallbacks using it. Nothing is cached but the constant
 * vendor set, so each call to online() asks the server afresh.
 */
#include "KestruneHost/Session/DisplayInventory.hpp"

#include <algorithm>
#include <array>

namespace kestrune::DisplayInventory {

namespace {

// Virtual or remote displays made by other software (or the system's own tablet display).
constexpr std::array<const char*, 6> virtualNameFragments = {"jump",    "virtual", "betterdisplay",
                                                             "deskpad", "parsec",  "sidecar"};

// Changes ASCII letters only, independent of the locale, which is enough for the fragments it is
// compared with.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return text;
}

} // namespace

const std::set<uint32_t>& placeholderVendors() {
    static const std::set<uint32_t> vendors = {0, 0xFFFF'FFFFu};
    return vendors;
}

std::string screenName(const DisplayServer& server, uint32_t id) {
    return server.screenName(id);
}

std::vector<Display> online(const DisplayServer& server) {
    std::vector<Display> displays;
    for (uint32_t id : server.onlineDisplays())
        displays.push_back(Display{id, server.vendorNumber(id), server.isBuiltin(id), server.isMain(id),
                                   screenName(server, id), server.isOwnVirtual(id)});
    return displays;
}

// 0x756E6B6E gives the bytes 75 6E 6B 6E and so "unkn", the text isPhysical() rejects.
std::string vendorText(uint32_t vendor) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        auto byte = char((vendor >> shift) & 0xFF);
        // Bytes from 0x80 up fail either way: they are negative where char is signed and above
        // 0x7E where it is not.
        if (byte < 0x20 || byte > 0x7E) return "-";
        text += byte;
    }
    return text;
}

bool isPhysical(const Display& display) {
    if (display.isOwnVirtual) return false;
    // Comes before the vendor and name tests, so a built-in panel counts even with a placeholder
    // vendor.
    if (display.isBuiltin) return true;
    if (vendorText(display.vendor) == "unkn") return false;
    if (placeholderVendors().count(display.vendor)) return false;
    const std::string name = lowercased(display.name);
    for (const char* fragment : virtualNameFragments)
        if (name.find(fragment) != std::string::npos) return false;
    return true;
}

std::optional<Display> preferredPhysical(const DisplayServer& server) {
    auto displays = online(server);
    // Removed before any choice, so the main-display and first-display fallbacks cannot pick one
    // of ours either.
    std::erase_if(displays, [](const Display& d) { return d.isOwnVirtual; });
    auto first = [&](auto test) -> std::optional<Display> {
        auto it = std::find_if(displays.begin(), displays.end(), test);
        return it == displays.end() ? std::nullopt : std::optional<Display>(*it);
    };
    if (auto d = first([](const Display& d) { return d.isBuiltin; })) return d;
    if (auto d = first(isPhysical)) return d;
    // From here on the result may be a display isPhysical() rejects; empty is returned only when
    // no display is left.
    if (auto d = first([](const Display& d) { return d.isMain; })) return d;
    if (!displays.empty()) return displays.front();
    return std::nullopt;
}

} // namespace kestrune::DisplayInventory
