/*
 * Turns the registry's browse callbacks into streams of endpoints and discovery states. browse
 * moves both kinds of callback onto the resolver's queue, where they update one shared snapshot
 * and yield it whole. updates passes on each snapshot, while endpoints passes on only the lists
 * that differ from the one before. Both tie the browse's handle to the sequence, so that ending
 * the sequence cancels the browse.
 */
#include "KestruneKit/Discovery/BonjourResolver.hpp"

#include "KestruneKit/Wire/KestruneProtocol.hpp"

#include <avahi-common/error.h>

namespace kestrune {

namespace {

// Returns the first match when a key occurs twice. The pointer leads into txt and is valid only as
// long as that record is unchanged.
const std::string* txtValue(const ServiceRegistry::TxtRecord& txt, const char* key) {
    for (const auto& [k, v] : txt)
        if (k == key) return &v;
    return nullptr;
}

} // namespace

DiscoveryState DiscoveryState::classify(const ServiceRegistry::Error& error) {
    using Kind = ServiceRegistry::Error::Case;
    switch (error.kind) {
    case Kind::avahi:
        // The two Avahi codes for a refused request are told apart from the rest, which become
        // "unavailable" with the error's own text.
        if (error.code == AVAHI_ERR_ACCESS_DENIED || error.code == AVAHI_ERR_NOT_PERMITTED) return localNetworkDenied();
        return unavailable(error.description);
    case Kind::other:
        break;
    }
    return unavailable(error.description);
}

BonjourResolver::BonjourResolver(std::shared_ptr<ServiceRegistry> registry)
    : queue_(std::make_shared<SerialQueue>(queueLabel)), registry_(std::move(registry)) {}

// A missing or empty "hn" falls back to the instance's name. An empty "hid" is different: it is
// passed on as an empty string, and only a missing key gives no fingerprint.
TransportEndpoint BonjourResolver::endpoint(const ServiceRegistry::ServiceInstance& instance) {
    const std::string* hostName = txtValue(instance.txt, "hn");
    const std::string* fingerprint = txtValue(instance.txt, "hid");
    return TransportEndpoint{
        TransportEndpoint::BonjourService{instance.name, instance.type, instance.domain},
        hostName && !hostName->empty() ? *hostName : instance.name,
        fingerprint ? std::optional<std::string>(*fingerprint) : std::nullopt,
        TransportPathKind::lan,
    };
}

std::shared_ptr<ServiceRegistry::Handle>
BonjourResolver::browse(const std::function<void(const DiscoveryUpdate&)>& yield, const std::function<void()>& finish) {
    // The browse's latest view, touched only on the queue.
    auto latest = std::make_shared<DiscoveryUpdate>(DiscoveryUpdate{{}, DiscoveryState::searching()});
    auto queue = queue_;
    ServiceRegistry::BrowseHandlers handlers;
    handlers.results = [queue, latest, yield](std::vector<ServiceRegistry::ServiceInstance> instances) {
        queue->async([latest, yield, instances = std::move(instances)] {
            // Each delivery is the complete list, so the old endpoints are replaced. The state in
            // the snapshot stays as the last state callback left it.
            latest->endpoints.clear();
            for (const auto& instance : instances)
                latest->endpoints.push_back(endpoint(instance));
            yield(*latest);
        });
    };
    handlers.state = [queue, latest, yield, finish](ServiceRegistry::BrowseState state,
                                                    const std::optional<ServiceRegistry::Error>& error) {
        queue->async([latest, yield, finish, state, error] {
            using State = ServiceRegistry::BrowseState;
            switch (state) {
            case State::setup:
            case State::ready:
                latest->state = DiscoveryState::searching();
                yield(*latest);
                break;
            case State::waiting:
            case State::failed:
                latest->state = error ? DiscoveryState::classify(*error) : DiscoveryState::unavailable("");
                yield(*latest);
                // The failed state is yielded first, so a listener learns the reason before the
                // sequence ends. Waiting leaves the sequence open, because the browse can still
                // recover.
                if (state == State::failed) finish();
                break;
            case State::cancelled:
                finish();
                break;
            }
        });
    };
    auto registry = registry_ ? registry_ : ServiceRegistry::avahi();
    return registry->browse(KestruneProtocol::bonjourServiceType, std::move(handlers));
}

AsyncSequence<DiscoveryUpdate> BonjourResolver::updates() {
    AsyncSequence<DiscoveryUpdate> sequence;
    auto handle = browse([sequence](const DiscoveryUpdate& update) mutable { sequence.yield(update); },
                         [sequence]() mutable { sequence.finish(); });
    // The closure's copy keeps the handle alive after this method returns; an Avahi handle cancels
    // its browse when its last reference goes.
    sequence.setOnTermination([handle] { handle->cancel(); });
    return sequence;
}

AsyncSequence<std::vector<TransportEndpoint>> BonjourResolver::endpoints() {
    AsyncSequence<std::vector<TransportEndpoint>> sequence;
    auto last = std::make_shared<std::optional<std::vector<TransportEndpoint>>>(); // queue only
    auto handle = browse(
        [sequence, last](const DiscoveryUpdate& update) mutable {
            // Filters out updates that changed only the state. The first one passes even with an
            // empty list, because last holds no value yet: setup yields an empty list and the
            // ready that follows yields nothing.
            if (*last == update.endpoints) return;
            *last = update.endpoints;
            sequence.yield(update.endpoints);
        },
        [sequence]() mutable { sequence.finish(); });
    sequence.setOnTermination([handle] { handle->cancel(); });
    return sequence;
}

} // namespace kestrune
