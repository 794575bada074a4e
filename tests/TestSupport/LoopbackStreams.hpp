#pragma once

#include "Fakes/Kit/FakeServiceRegistry.hpp"
#include "KestruneKit/Lan/LANDialer.hpp"
#include "KestruneKit/Lan/LANListener.hpp"
#include "KestruneKit/Support/Completion.hpp"

#include <memory>
#include <string>

namespace kestrune::testing {

// A listener on a free loopback port (published only to an in-memory registry) and one dialled connection to
// it: `server` is the accepted stream, `client` the dialled one.
struct LoopbackStreams {
    std::shared_ptr<FakeServiceRegistry> registry = std::make_shared<FakeServiceRegistry>();
    std::shared_ptr<LANListener> listener;
    std::shared_ptr<TransportStream> server;
    std::shared_ptr<TransportStream> client;

    explicit LoopbackStreams(const std::string& host = "127.0.0.1") {
        listener = std::make_shared<LANListener>(
            std::nullopt, LANListener::Advertisement("loopback", "0123456789abc", false), registry);
        Completion<std::shared_ptr<TransportStream>> accepted;
        listener->setOnConnection(
            [accepted](std::shared_ptr<TransportStream> stream) mutable { accepted.resume(std::move(stream)); });
        listener->start();
        client = LANDialer(registry).connect(TransportEndpoint{TransportEndpoint::HostPort{host, *listener->port()},
                                                               "loopback", std::nullopt, TransportPathKind::lan});
        server = accepted.wait();
    }
    ~LoopbackStreams() {
        if (client) client->close();
        if (server) server->close();
        listener->stop();
    }
    LoopbackStreams(const LoopbackStreams&) = delete;
    LoopbackStreams& operator=(const LoopbackStreams&) = delete;
};

} // namespace kestrune::testing
