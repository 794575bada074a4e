#pragma once

#include "KestruneKit/Discovery/ServiceRegistry.hpp"

#include "KestruneKit/Support/Bytes.hpp"

#include <functional>
#include <memory>
#include <optional>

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
    // Called with whether a daemon runs: once it is known, then at every change, on the registry's queue; never
    // on the caller's thread and never under a lock.
    void setRunningHandler(const std::function<void(bool)>& handler);

    // A TXT record's wire form (length-prefixed strings, what a peer on the network sends) read the way browsing
    // reads a resolved service, in wire order; absent for bytes that are no TXT record.
    static std::optional<TxtRecord> txtRecordFromWire(ByteView rdata);
    // The wire form of a record as publishing writes it.
    static Bytes txtRecordToWire(const TxtRecord& txt);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace kestrune
