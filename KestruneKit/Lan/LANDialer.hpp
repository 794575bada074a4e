#pragma once

#include "KestruneKit/Discovery/ServiceRegistry.hpp"
#include "KestruneKit/Transport/TransportDialer.hpp"

#include <memory>

namespace kestrune {

// The client's dialer: opens a TCP connection to a fixed host and port, or to a Bonjour service resolved through
// the registry (avahi-daemon unless one is given), on the one "KestruneKit.transport" queue that dialled
// connections share, and returns the stream once it is ready.
class LANDialer final : public TransportDialer {
public:
    explicit LANDialer(std::shared_ptr<ServiceRegistry> registry = nullptr) : registry_(std::move(registry)) {}

    // Throws the stream's terminal error (TransportError::failed or cancelled), or TransportError::failed when a
    // service cannot be resolved.
    std::shared_ptr<TransportStream> connect(const TransportEndpoint& endpoint) override;

    static constexpr const char* queueLabel = "KestruneKit.transport";

private:
    std::shared_ptr<ServiceRegistry> registry_;
};

} // namespace kestrune
