#pragma once

#include "KestruneKit/Discovery/ServiceRegistry.hpp"

#include <memory>

namespace kestrune {

// The registry over avahi-daemon (through the Avahi client library on its own thread). It never fails and
// never logs: without a daemon, or while the daemon restarts, publications wait and browses report waiting,
// and everything is registered again as soon as the daemon is back. Handlers run on its "KestruneKit.avahi"
// queue, never on the Avahi thread.
class AvahiServiceRegistry final : public ServiceRegistry {
public:
    AvahiServiceRegistry();
    ~AvahiServiceRegistry() override;

    std::shared_ptr<Publication> publish(std::string name, std::string type, uint16_t port, TxtRecord txt) override;
    std::shared_ptr<Handle> browse(std::string type, BrowseHandlers handlers) override;
    std::shared_ptr<Handle> resolve(std::string name, std::string type, std::string domain,
                                    ResolveHandler handler) override;

    // True while connected to a running daemon.
    bool isRunning() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace kestrune
