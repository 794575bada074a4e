/*
 * Listens on a TCP port and hands accepted connections to a handler, changing its state on the
 * queue's thread. start() posts open(), which binds, reports ready and begins a chain where each
 * accept, or a timer after a passing failure, asks for the next. Lasting failures and cancel()
 * meet in end(), which closes the socket and reports the final state.
 */
#include "KestruneKit/Transport/TcpAcceptor.hpp"

#include "KestruneKit/Support/Completion.hpp"
#include "KestruneKit/Support/QueueAssert.hpp"

#include <asio/ip/v6_only.hpp>

#include <cerrno>
#include <chrono>

namespace kestrune {

namespace {

// Accept failures that pass (descriptor or memory exhaustion, a peer that gave up): wait and accept again.
bool isTransient(const asio::error_code& ec) {
    // Errno values mean something only in the system category; another category may use the same
    // number differently.
    if (ec.category() != asio::system_category()) return false;
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
        return true;
    default:
        return false;
    }
}

} // namespace

TcpAcceptor::TcpAcceptor(std::shared_ptr<IoQueue> queue, uint16_t port)
    : queue_(std::move(queue)), requestedPort_(port), acceptor_(queue_->context()) {}

std::optional<uint16_t> TcpAcceptor::port() const {
    const uint32_t port = boundPort_.load();
    if (port == 0) return std::nullopt;
    return static_cast<uint16_t>(port);
}

void TcpAcceptor::start() {
    queue_->post([self = shared_from_this()] {
        if (self->state_ != State::setup) return;
        self->open();
    });
}

void TcpAcceptor::open() {
    KESTRUNE_ASSERT_ON(*queue_);
    asio::error_code ec;
    // Dual-stack first; a system without IPv6 falls back to IPv4 only.
    acceptor_.open(asio::ip::tcp::v6(), ec);
    if (!ec) {
        acceptor_.set_option(asio::ip::v6_only(false), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), requestedPort_), ec);
        // IPv6 can also be missing at bind, when the socket opened but no IPv6 address is
        // available. Both cases become one error, and the socket is closed because an open
        // acceptor cannot be opened again for IPv4.
        if (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL) {
            asio::error_code ignored;
            acceptor_.close(ignored);
            ec = asio::error::address_family_not_supported;
        }
    }
    if (ec == asio::error::address_family_not_supported) {
        ec.clear();
        acceptor_.open(asio::ip::tcp::v4(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), requestedPort_), ec);
    }
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return end(State::failed, ec.message());
    auto local = acceptor_.local_endpoint(ec);
    if (ec) return end(State::failed, ec.message());
    // Read back from the socket because a requested port of 0 lets the system choose. Stored
    // before the handler runs, so port() already answers there.
    boundPort_.store(local.port());
    state_ = State::ready;
    if (stateHandler_) stateHandler_(State::ready, {});
    // The handler may have cancelled, which closed the socket.
    if (state_ == State::ready) acceptNext();
}

void TcpAcceptor::acceptNext() {
    KESTRUNE_ASSERT_ON(*queue_);
    acceptor_.async_accept([self = shared_from_this()](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        if (self->state_ != State::ready) return;
        if (!ec) {
            auto connection = TcpConnection::accepted(std::move(socket), self->queue_);
            if (self->connectionHandler_) self->connectionHandler_(connection);
            if (self->state_ == State::ready) self->acceptNext();
            return;
        }
        if (isTransient(ec)) {
            // With descriptors exhausted, the connection stays pending and an immediate retry
            // would fail again in a busy loop.
            self->retryTimer_.emplace(self->queue_->context(), std::chrono::milliseconds(100));
            self->retryTimer_->async_wait([self](const asio::error_code& ec) {
                if (!ec && self->state_ == State::ready) self->acceptNext();
            });
            return;
        }
        self->end(State::failed, ec.message());
    });
}

void TcpAcceptor::cancel() {
    // On the queue's own thread, waiting for a posted task would deadlock, so end() runs directly.
    // Other threads block until it has run, state handler included.
    if (queue_->isCurrent()) return end(State::cancelled, {});
    Completion<void> closed;
    queue_->post([self = shared_from_this(), closed]() mutable {
        self->end(State::cancelled, {});
        closed.resume();
    });
    closed.wait();
}

void TcpAcceptor::end(State state, const std::string& error) {
    KESTRUNE_ASSERT_ON(*queue_);
    // The first final state wins: a cancel() after a failure, or from inside the state handler,
    // reports nothing more.
    if (state_ == State::failed || state_ == State::cancelled) return;
    state_ = state;
    boundPort_.store(0);
    asio::error_code ec;
    if (retryTimer_) retryTimer_->cancel();
    acceptor_.close(ec);
    if (stateHandler_) stateHandler_(state, error);
}

} // namespace kestrune
