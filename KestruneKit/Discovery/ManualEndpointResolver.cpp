/*
 * Offers one preset endpoint in place of browsing: it is yielded and the sequence finished before
 * the caller receives it.
 */
#include "KestruneKit/Discovery/ManualEndpointResolver.hpp"

namespace kestrune {

AsyncSequence<std::vector<TransportEndpoint>> ManualEndpointResolver::endpoints() {
    AsyncSequence<std::vector<TransportEndpoint>> sequence;
    sequence.yield({TransportEndpoint{TransportEndpoint::HostPort{host, port}, displayName, std::nullopt, pathKind}});
    sequence.finish();
    return sequence;
}

} // namespace kestrune
