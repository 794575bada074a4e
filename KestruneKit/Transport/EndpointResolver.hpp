#pragma once

#include "KestruneKit/Support/AsyncSequence.hpp"
#include "KestruneKit/Transport/TransportTypes.hpp"

#include <vector>

namespace kestrune {

class EndpointResolver {
public:
    virtual ~EndpointResolver() = default;
    // Yields the full current list each time it changes; terminate() the sequence to stop.
    virtual AsyncSequence<std::vector<TransportEndpoint>> endpoints() = 0;
};

} // namespace kestrune
