/*
 * Turns an endpoint into an open TCP stream while the caller waits. A Bonjour service is first
 * resolved to a host and port, and from there both kinds of endpoint take the same path: a
 * connection on the shared queue, wrapped in a stream that is opened and returned.
 */
#include "KestruneKit/Lan/LANDialer.hpp"

#include "KestruneKit/Support/Completion.hpp"
#include "KestruneKit/Transport/IoQueue.hpp"
#include "KestruneKit/Transport/TcpConnection.hpp"
#include "KestruneKit/Transport/TcpTransportStream.hpp"

namespace kestrune {

namespace {

TransportEndpoint::HostPort resolveService(ServiceRegistry& registry,
                                           const TransportEndpoint::BonjourService& service) {
    // Turns the registry's callback into a blocking call: wait() returns the address or throws the
    // registry's description as TransportError::failed.
    Completion<TransportEndpoint::HostPort> resolved;
    auto handle = registry.resolve(
        service.name, service.type, service.domain,
        [resolved](std::variant<TransportEndpoint::HostPort, ServiceRegistry::Error> result) mutable {
            if (auto* address = std::get_if<TransportEndpoint::HostPort>(&result)) {
                resolved.resume(*address);
            } else {
                resolved.failWith(TransportError::failed(std::get<ServiceRegistry::Error>(result).description));
            }
        });
    return resolved.wait();
}

} // namespace

std::shared_ptr<TransportStream> LANDialer::connect(const TransportEndpoint& endpoint) {
    TransportEndpoint::HostPort target;
    if (auto* service = std::get_if<TransportEndpoint::BonjourService>(&endpoint.kind)) {
        // The default registry is fetched only here, so dialling a fixed host and port never
        // touches it.
        auto registry = registry_ ? registry_ : ServiceRegistry::avahi();
        target = resolveService(*registry, *service);
    } else {
        target = std::get<TransportEndpoint::HostPort>(endpoint.kind);
    }
    // Dialled connections share one queue: a dial costs no thread of its own.
    auto queue = IoQueue::shared(queueLabel);
    auto connection = TcpConnection::outgoing(queue, target.host, target.port);
    auto stream = std::make_shared<TcpTransportStream>(connection, endpoint.pathKind, queue);
    // Opened before it is returned, so an error thrown here reaches the caller in place of a
    // stream.
    stream->open();
    return stream;
}

} // namespace kestrune
