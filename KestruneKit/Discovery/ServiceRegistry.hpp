#pragma once

#include "KestruneKit/Support/Utf8.hpp"
#include "KestruneKit/Transport/TransportTypes.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestrune {

// DNS-SD as the listener, the discovery and the dialer need it: publish a service with a TXT record that can be
// replaced, browse one service type with TXT records, and resolve one instance to an address. The production
// registry talks to avahi-daemon; FakeServiceRegistry serves the tests.
class ServiceRegistry {
public:
    // Keys in the order they are set.
    using TxtRecord = std::vector<std::pair<std::string, std::string>>;

    // Why browsing or resolving does not work.
    struct Error : std::exception {
        enum class Case { avahi, other };
        Case kind = Case::other;
        int64_t code = 0;        // avahi
        std::string description; // the service layer's words

        Error() = default;
        Error(Case kind, int64_t code, std::string description)
            : kind(kind), code(code), description(std::move(description)) {}
        const char* what() const noexcept override { return description.c_str(); }
        friend bool operator==(const Error& a, const Error& b) {
            return a.kind == b.kind && a.code == b.code && a.description == b.description;
        }
    };

    struct ServiceInstance {
        std::string name;
        std::string type;
        std::string domain;
        TxtRecord txt;
        friend bool operator==(const ServiceInstance&, const ServiceInstance&) = default;
    };

    // Cancelled by cancel() or when the last reference goes.
    class Handle {
    public:
        virtual ~Handle() = default;
        virtual void cancel() = 0;
    };

    class Publication : public Handle {
    public:
        // Replaces the TXT record in place, keeping the name (or the alternative a collision led to).
        virtual void updateTxt(TxtRecord txt) = 0;
    };

    enum class BrowseState { setup, ready, waiting, failed, cancelled };

    // Handlers run on a registry thread, one call at a time, never after cancel() has returned; they must not
    // block.
    struct BrowseHandlers {
        // The full current set after every change.
        std::function<void(std::vector<ServiceInstance>)> results;
        // The error is present for waiting and failed.
        std::function<void(BrowseState, std::optional<Error>)> state;
    };
    using ResolveHandler = std::function<void(std::variant<TransportEndpoint::HostPort, Error>)>;

    virtual ~ServiceRegistry() = default;

    // A DNS-SD instance name is one DNS label: at most 63 bytes. A longer name (a long host name) is published
    // cut to that on a character boundary; mDNS refuses the whole name otherwise, and the host would never show.
    static constexpr size_t maxInstanceNameBytes = 63;
    static std::string instanceName(std::string_view name, size_t suffixBytes = 0) {
        return std::string(utf8::prefix(name, maxInstanceNameBytes - std::min(suffixBytes, maxInstanceNameBytes)));
    }

    // The name is cut by instanceName(). A name collision is settled by the registry (the service then runs under an
    // alternative name). Never fails: a registry that cannot publish now keeps trying.
    virtual std::shared_ptr<Publication> publish(std::string name, std::string type, uint16_t port, TxtRecord txt) = 0;
    virtual std::shared_ptr<Handle> browse(std::string type, BrowseHandlers handlers) = 0;
    // Calls the handler once, on a registry thread, unless cancelled first.
    virtual std::shared_ptr<Handle> resolve(std::string name, std::string type, std::string domain,
                                            ResolveHandler handler) = 0;

    // The process-wide registry over avahi-daemon, created on first use and released with its last user.
    static std::shared_ptr<ServiceRegistry> avahi();
};

} // namespace kestrune
