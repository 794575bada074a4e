#pragma once

#include "KestruneKit/Transport/IoQueue.hpp"
#include "KestruneKit/Transport/TcpConnection.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrune {

// A TCP listening socket on an IoQueue: dual-stack (IPv4 through mapped addresses) where the system has IPv6,
// address reuse but never port sharing. Reports ready once listening, failed with the socket layer's text, or
// cancelled; hands each accepted connection, not yet started, to its handler. Handlers run on the queue.
class TcpAcceptor : public std::enable_shared_from_this<TcpAcceptor> {
public:
    enum class State { setup, ready, failed, cancelled };
    using StateHandler = std::function<void(State state, const std::string& error)>;
    using ConnectionHandler = std::function<void(std::shared_ptr<TcpConnection>)>;

    // Port 0 lets the system choose.
    TcpAcceptor(std::shared_ptr<IoQueue> queue, uint16_t port);

    // Set both before start().
    void setStateHandler(StateHandler handler) { stateHandler_ = std::move(handler); }
    void setConnectionHandler(ConnectionHandler handler) { connectionHandler_ = std::move(handler); }

    void start();
    // Closes the socket and reports cancelled. Off the queue it returns only once the port is free again, so a
    // new listener can bind it at once.
    void cancel();
    // The bound port once listening; absent before. Safe from any thread.
    std::optional<uint16_t> port() const;

    const std::shared_ptr<IoQueue>& queue() const { return queue_; }

private:
    void open();
    void acceptNext();
    void end(State state, const std::string& error);

    const std::shared_ptr<IoQueue> queue_;
    const uint16_t requestedPort_;
    std::atomic<uint32_t> boundPort_{0}; // 0: not bound
    // Touched only on the queue.
    asio::ip::tcp::acceptor acceptor_;
    std::optional<asio::steady_timer> retryTimer_;
    StateHandler stateHandler_;
    ConnectionHandler connectionHandler_;
    State state_ = State::setup;
};

} // namespace kestrune
