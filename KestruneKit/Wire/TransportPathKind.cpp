/*
 * Maps path kinds to their text names and back; matching is exact, so "LAN" yields nothing.
 */
#include "KestruneKit/Wire/TransportPathKind.hpp"

namespace kestrune {

const char* rawValue(TransportPathKind kind) {
    switch (kind) {
    case TransportPathKind::lan:
        return "lan";
    case TransportPathKind::vpn:
        return "vpn";
    case TransportPathKind::relay:
        return "relay";
    }
    // Reached only when a cast put a value outside the three enumerators into `kind`.
    return "lan";
}

std::optional<TransportPathKind> transportPathKindFromRawValue(std::string_view text) {
    if (text == "lan") return TransportPathKind::lan;
    if (text == "vpn") return TransportPathKind::vpn;
    if (text == "relay") return TransportPathKind::relay;
    return std::nullopt;
}

} // namespace kestrune
