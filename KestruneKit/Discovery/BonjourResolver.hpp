#pragma once

#include "KestruneKit/Discovery/ServiceRegistry.hpp"
#include "KestruneKit/Support/AsyncSequence.hpp"
#include "KestruneKit/Support/SerialQueue.hpp"
#include "KestruneKit/Transport/EndpointResolver.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kestrune {

// Whether browsing works, and if not, why.
struct DiscoveryState {
    enum class Case { unavailable, searching, localNetworkDenied };
    Case kind = Case::searching;
    std::string detail; // unavailable

    static DiscoveryState unavailable(std::string detail) { return {Case::unavailable, std::move(detail)}; }
    static DiscoveryState searching() { return {Case::searching, {}}; }
    static DiscoveryState localNetworkDenied() { return {Case::localNetworkDenied, {}}; }

    // A refusal of local-network access is localNetworkDenied; any other error leaves browsing unavailable.
    static DiscoveryState classify(const ServiceRegistry::Error& error);

    friend bool operator==(const DiscoveryState&, const DiscoveryState&) = default;
};

struct DiscoveryUpdate {
    std::vector<TransportEndpoint> endpoints;
    DiscoveryState state;
    friend bool operator==(const DiscoveryUpdate&, const DiscoveryUpdate&) = default;
};

// The client's discovery of hosts: browses "_kestrune._tcp" and turns each service into an endpoint named by
// its TXT "hn" (or its instance name) with the TXT "hid" as fingerprint hint. Every sequence runs its own
// browse on the resolver's "KestruneKit.bonjour" queue; terminate() a sequence to stop its browse.
class BonjourResolver final : public EndpointResolver {
public:
    static constexpr const char* queueLabel = "KestruneKit.bonjour";

    // Without a registry it browses through avahi-daemon.
    explicit BonjourResolver(std::shared_ptr<ServiceRegistry> registry = nullptr);

    // Every change of the found hosts or of the browse state. Ends when the browse fails.
    AsyncSequence<DiscoveryUpdate> updates();
    // The found hosts whenever the list changes (the first list even when empty).
    AsyncSequence<std::vector<TransportEndpoint>> endpoints() override;

    static TransportEndpoint endpoint(const ServiceRegistry::ServiceInstance& instance);

private:
    // Runs one browse; `yield` and `finish` are called on the queue.
    std::shared_ptr<ServiceRegistry::Handle> browse(const std::function<void(const DiscoveryUpdate&)>& yield,
                                                    const std::function<void()>& finish);

    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<ServiceRegistry> registry_;
};

} // namespace kestrune
