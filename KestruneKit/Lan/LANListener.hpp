#pragma once

#include "KestruneKit/Discovery/ServiceRegistry.hpp"
#include "KestruneKit/Support/Guarded.hpp"
#include "KestruneKit/Transport/TransportListener.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrune {

class IoQueue;
class TcpAcceptor;
class TcpConnection;

// The host's listener: TCP on the configured (or any free) port, published as a "_kestrune._tcp" service whose
// TXT record carries the protocol versions, the host's name and fingerprint and whether pairing is open. Each
// accepted connection reaches onConnection as a started TcpTransportStream, on the listener's queue.
// Create it with std::make_shared. Without a registry it publishes through avahi-daemon; tests pass an
// FakeServiceRegistry. A registry that cannot publish never stops the listener from serving.
class LANListener final : public TransportListener, public std::enable_shared_from_this<LANListener> {
public:
    struct Advertisement {
        std::string hostName;        // the service instance name and "hn"
        std::string hostFingerprint; // "hid"
        bool pairingOpen = false;    // "pair" = "1" while true

        Advertisement(std::string hostName, std::string hostFingerprint, bool pairingOpen)
            : hostName(std::move(hostName)), hostFingerprint(std::move(hostFingerprint)), pairingOpen(pairingOpen) {}
        ServiceRegistry::TxtRecord txtRecord() const;
        friend bool operator==(const Advertisement&, const Advertisement&) = default;
    };

    LANListener(std::optional<uint16_t> port, Advertisement advertisement,
                std::shared_ptr<ServiceRegistry> registry = nullptr);
    ~LANListener() override;

    std::optional<uint16_t> port() const override;
    bool isReady() const override;
    // Blocks until ready; never call it on the listener's own queue.
    void start() override;
    // Returns once the port is free again (unless called on the listener's own queue).
    void stop() override;
    void setOnConnection(ConnectionHandler handler) override;
    void setOnFailure(FailureHandler handler) override;

    // Republishes the TXT record in place once published; before start() it only changes what start() publishes.
    void setPairingOpen(bool open);

    Advertisement advertisement() const;
    std::optional<uint16_t> requestedPort() const { return requestedPort_; }
    const std::shared_ptr<IoQueue>& queue() const { return queue_; }

    static constexpr const char* queueLabel = "KestruneKit.listener";

private:
    struct State {
        uint64_t generation = 0;
        bool isReady = false;
        bool stopped = false;
        std::shared_ptr<TcpAcceptor> listener;
    };
    struct Resumed;
    struct Callbacks {
        ConnectionHandler onConnection;
        FailureHandler onFailure;
    };

    void handleReady(uint64_t generation, const std::shared_ptr<Resumed>& resumed);
    void handleEnd(uint64_t generation, const std::shared_ptr<Resumed>& resumed, const TransportError& error);
    void accept(const std::shared_ptr<TcpConnection>& connection);
    // Queue-only: publish or withdraw the advertisement.
    void publish(uint16_t port);
    void withdraw();

    const std::optional<uint16_t> requestedPort_;
    const std::shared_ptr<IoQueue> queue_;
    // start() runs on a task thread while setPairingOpen comes from the main thread.
    Guarded<Advertisement> advertisement_;
    Guarded<State> state_;
    Guarded<Callbacks> callbacks_;

    // Touched only on the queue.
    std::shared_ptr<ServiceRegistry> registry_;
    Advertisement queued_;
    std::shared_ptr<ServiceRegistry::Publication> publication_;
};

} // namespace kestrune
