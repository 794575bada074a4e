#pragma once

#include "KestruneKit/Transport/TransportStream.hpp"

#include <memory>

namespace kestrune {

class TransportDialer {
public:
    virtual ~TransportDialer() = default;
    // Blocks until the stream is ready for use; throws on failure.
    virtual std::shared_ptr<TransportStream> connect(const TransportEndpoint& endpoint) = 0;
};

} // namespace kestrune
