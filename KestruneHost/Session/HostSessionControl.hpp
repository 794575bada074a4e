#pragma once

#include "KestruneHost/Session/HostSessionSettings.hpp"
#include "KestruneKit/Secure/SessionPeer.hpp"
#include "KestruneKit/Wire/LatencyReport.hpp"
#include "KestruneKit/Wire/Reasons.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kestrune {

class SessionConnection;

// What the host model uses of a streaming session. The model sets the five callbacks before start(); the
// session may call them from its queue or the main thread (the model moves each call to its main thread).
class HostSessionControl {
public:
    std::function<void(std::string status)> onStatus;
    std::function<void(LatencyReport report)> onReport;
    std::function<void(bool streaming)> onStreaming;
    std::function<void(std::string notice)> onDegraded;
    std::function<void()> onEnded;

    virtual ~HostSessionControl() = default;

    // Installs the connection's callbacks and starts it. Called once, on the main thread, right after creation.
    virtual void start() = 0;
    // Callable from any thread; queues the end with a goodbye of this reason and returns.
    virtual void stop(GoodbyeReason reason) = 0;
    // The iPad the session serves; fixed for the session's life.
    virtual const SessionPeer& peer() const = 0;
};

// Builds a session, on the main thread, from the secured connection, the handshake's peer, the host's name and
// fingerprint and the settings; it starts nothing.
using HostSessionFactory = std::function<std::shared_ptr<HostSessionControl>(
    std::shared_ptr<SessionConnection> connection, SessionPeer peer, std::string hostName, std::string hostFingerprint,
    HostSessionSettings settings)>;

} // namespace kestrune
