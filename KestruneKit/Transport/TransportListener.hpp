#pragma once

#include "KestruneKit/Transport/TransportStream.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kestrune {

class TransportListener {
public:
    using ConnectionHandler = std::function<void(std::shared_ptr<TransportStream>)>;
    using FailureHandler = std::function<void(std::exception_ptr)>;

    virtual ~TransportListener() = default;

    // The bound port while ready.
    virtual std::optional<uint16_t> port() const = 0;
    virtual bool isReady() const = 0;
    // Binds and begins accepting; blocks until ready. Throws when it fails or is stopped first.
    virtual void start() = 0;
    // Stops accepting; a start() still waiting throws TransportError::cancelled.
    virtual void stop() = 0;
    // Called on the listener's own queue with each accepted, started stream. Safe to set from any thread.
    virtual void setOnConnection(ConnectionHandler handler) = 0;
    // Called once when a ready listener fails or is cancelled other than by stop().
    virtual void setOnFailure(FailureHandler handler) = 0;
};

} // namespace kestrune
