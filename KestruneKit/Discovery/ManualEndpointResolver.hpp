#pragma once

#include "KestruneKit/Transport/EndpointResolver.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kestrune {

// A host given by hand: one list with one host-and-port endpoint, then the end.
struct ManualEndpointResolver final : EndpointResolver {
    std::string host;
    uint16_t port = 0;
    std::string displayName; // the host text unless given
    TransportPathKind pathKind = TransportPathKind::lan;

    ManualEndpointResolver(const std::string& host, uint16_t port,
                           std::optional<std::string> displayName = std::nullopt,
                           TransportPathKind pathKind = TransportPathKind::lan)
        : host(host), port(port), displayName(std::move(displayName).value_or(host)), pathKind(pathKind) {}

    AsyncSequence<std::vector<TransportEndpoint>> endpoints() override;
};

} // namespace kestrune
