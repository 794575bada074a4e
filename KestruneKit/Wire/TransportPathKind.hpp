#pragma once

#include <optional>
#include <string_view>

namespace kestrune {

// The kind of path a connection runs over; the protocol's timings depend on it.
enum class TransportPathKind { lan, vpn, relay };

const char* rawValue(TransportPathKind kind);
std::optional<TransportPathKind> transportPathKindFromRawValue(std::string_view text);

} // namespace kestrune
