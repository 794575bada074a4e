/*
 * Gathers the protocol's versions, service type, default port and timing limits as static members,
 * so no instance is needed.
 */
#pragma once

#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Wire/TransportPathKind.hpp"

namespace kestrune {

struct KestruneProtocol {
    static constexpr int64_t minimumVersion = 1;
    static constexpr int64_t version = 1;
    static constexpr const char* bonjourServiceType = "_kestrune._tcp";
    static constexpr uint16_t defaultPort = 52735;
    static const Bytes& handshakePrologue(); // "Quorvalen/1", built once
    static constexpr double clockPingInterval = 0.5;
    static constexpr double pathDegradedInterval = 1.5;
    // A lan path gets 5.0 and any other kind 8.0; both exceed pathDegradedInterval, so a path
    // counts as degraded before it counts as dead.
    static constexpr double pathDeadInterval(TransportPathKind kind) {
        return kind == TransportPathKind::lan ? 5.0 : 8.0;
    }
    static constexpr double audioBarrierTimeout = 0.5;
    static constexpr double displayResizeInterval = 0.25;
    static constexpr int64_t nalLengthSize = 4;
};

} // namespace kestrune
