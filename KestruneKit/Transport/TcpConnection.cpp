/*
 * Runs one TCP connection on its queue, from connecting or taking over an accepted socket to the
 * final close. start(), receive(), sendRest() and cancel() post to the queue, where state and
 * socket change; sendNow() instead writes on the caller's thread under directLock_ while no queued
 * send is outstanding. Reads pass one at a time through readNow() and readWhenReadable(), and
 * whatever sendNow() leaves passes through writeNext(). fail() and cancel() shut the direct path,
 * set the final state, report it and then complete what is pending, in that order. fail() closes
 * the socket at once, while cancel() first drains a connection that was ready.
 */
#include "KestruneKit/Transport/TcpConnection.hpp"

#include "KestruneKit/Support/QueueAssert.hpp"

#include <asio/connect.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace kestrune {

namespace {
// Given to requests that cancel() cuts short and to those made afterwards; the state handler gets
// an empty text for a cancellation.
const char* const canceledText = "Operation canceled";
constexpr size_t drainBufferLength = 65536;
} // namespace

// Stores the target without touching the network. Plain new is used because the constructor is
// private and so out of reach of std::make_shared.
std::shared_ptr<TcpConnection> TcpConnection::outgoing(std::shared_ptr<IoQueue> queue, std::string host,
                                                       uint16_t port) {
    std::shared_ptr<TcpConnection> connection(new TcpConnection(std::move(queue)));
    connection->host_ = std::move(host);
    connection->port_ = port;
    connection->isOutgoing_ = true;
    return connection;
}

// The socket is already connected, so the peer's address can be read here, before the socket is
// moved away. If that query fails, remoteHost() stays "unknown" and the connection is made all the
// same.
std::shared_ptr<TcpConnection> TcpConnection::accepted(asio::ip::tcp::socket socket, std::shared_ptr<IoQueue> queue) {
    std::shared_ptr<TcpConnection> connection(new TcpConnection(std::move(queue)));
    asio::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (!ec) {
        MutexLock guard(connection->remoteLock_);
        connection->remoteHost_ = numericHost(remote.address());
    }
    connection->socket_.emplace(std::move(socket));
    return connection;
}

// Every posted step and pending operation captures a shared pointer to the connection, so it is
// not destroyed while one is outstanding.
TcpConnection::~TcpConnection() = default;

// On a dual-stack socket an IPv4 peer appears as ::ffff:a.b.c.d, which is cut back to a.b.c.d here
// so that a host reads the same whichever kind of socket it came through.
std::string TcpConnection::numericHost(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

std::string TcpConnection::remoteHost() const {
    MutexLock guard(remoteLock_);
    return remoteHost_;
}

// Stored without a lock or a hop to the queue, which is why it has to happen before start().
void TcpConnection::setStateHandler(StateHandler handler) {
    stateHandler_ = std::move(handler);
}

void TcpConnection::start() {
    queue_->post([self = shared_from_this()] {
        // A second start() does nothing, nor does one that comes after cancel().
        if (self->started_ || self->isTerminal()) return;
        self->started_ = true;
        if (self->isOutgoing_) {
            self->connectNow();
        } else {
            self->becomeReady();
        }
    });
}

// The handler runs synchronously in the middle of a state change, so callers set state_ first.
void TcpConnection::report(State state, const std::string& error) {
    KESTRUNE_ASSERT_ON(*queue_);
    if (stateHandler_) stateHandler_(state, error);
}

void TcpConnection::connectTo(const asio::ip::tcp::endpoint& endpoint) {
    KESTRUNE_ASSERT_ON(*queue_);
    socket_.emplace(queue_->context());
    socket_->async_connect(endpoint, [self = shared_from_this()](const asio::error_code& ec) {
        // cancel() may have run while this completion was waiting its turn. The end is then
        // already reported, and going on would bring a cancelled connection back to ready.
        if (self->isTerminal()) return;
        if (ec) return self->fail(ec.message());
        self->connected();
    });
}

void TcpConnection::connected() {
    KESTRUNE_ASSERT_ON(*queue_);
    asio::error_code ignored;
    auto remote = socket_->remote_endpoint(ignored);
    if (!ignored) {
        MutexLock guard(remoteLock_);
        remoteHost_ = numericHost(remote.address());
    }
    becomeReady();
}

void TcpConnection::connectNow() {
    KESTRUNE_ASSERT_ON(*queue_);
    state_ = State::preparing;
    report(State::preparing);
    // A numeric address needs no resolver, whose first use starts a thread of its own.
    asio::error_code notNumeric;
    const auto address = asio::ip::make_address(host_, notNumeric);
    if (!notNumeric) return connectTo(asio::ip::tcp::endpoint(address, port_));
    // Kept as a member so that cancel() and fail() can stop a lookup that is still running.
    resolver_.emplace(queue_->context());
    resolver_->async_resolve(
        host_, std::to_string(port_), asio::ip::tcp::resolver::numeric_service,
        [self = shared_from_this()](const asio::error_code& ec, const asio::ip::tcp::resolver::results_type& results) {
            // Cancelling the resolver cannot recall a result that is already queued, so the state
            // is checked before a new socket is created.
            if (self->isTerminal()) return;
            if (ec) return self->fail(ec.message());
            self->socket_.emplace(self->queue_->context());
            // Tries the resolved addresses in turn until one accepts; the error is reported if
            // none does.
            asio::async_connect(*self->socket_, results,
                                [self](const asio::error_code& ec, const asio::ip::tcp::endpoint&) {
                                    if (self->isTerminal()) return;
                                    if (ec) return self->fail(ec.message());
                                    self->connected();
                                });
        });
}

void TcpConnection::configureSocket() {
    KESTRUNE_ASSERT_ON(*queue_);
    // Best effort: a refused option leaves a working, if less tuned, connection.
    asio::error_code ec;
    // readWhenReadable() relies on this: its read_some() must return would_block, not stall the
    // queue, when readiness turns out to be false.
    socket_->non_blocking(true, ec);
    socket_->set_option(asio::ip::tcp::no_delay(true), ec);
    socket_->set_option(asio::socket_base::keep_alive(true), ec);
    const int fd = socket_->native_handle();
    const int idle = keepAliveIdleSeconds;
    // The first probe goes out after 5 idle seconds; the probe interval and count are left at the
    // system's settings.
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    const int lowWater = notSentLowWater;
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
    // Interactive video: DSCP AF41. IPv4 peers of the dual-stack listener travel on an IPv6 socket, whose
    // traffic class covers only IPv6 packets, so the IPv4 type of service is set on every socket.
    const int trafficClass = 0x88;
    // If the local address cannot be read, the endpoint is a default one, which is IPv4, and the
    // IPv6 option is skipped.
    if (socket_->local_endpoint(ec).address().is_v6())
        setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &trafficClass, sizeof trafficClass);
    setsockopt(fd, IPPROTO_IP, IP_TOS, &trafficClass, sizeof trafficClass);
}

void TcpConnection::becomeReady() {
    KESTRUNE_ASSERT_ON(*queue_);
    // Options are set before the descriptor is published below, because from then on other threads
    // may write to it.
    configureSocket();
    {
        // Opening the direct path cannot let a new send overtake those made before ready: they are
        // counted in queuedWrites_, and sendNow() writes directly only while that is zero.
        MutexLock guard(directLock_);
        directDescriptor_ = socket_->native_handle();
        directOpen_ = true;
    }
    state_ = State::ready;
    report(State::ready);
    if (isTerminal()) return; // the handler may have cancelled us (posted, so not yet), but be safe
    // Requests made before ready were only stored, so the read and the first write are set going
    // here.
    if (receive_ && !reading_) readNow();
    writeNext();
}

void TcpConnection::receive(size_t maximum, ReceiveCompletion completion) {
    queue_->post([self = shared_from_this(), maximum, completion = std::move(completion)]() mutable {
        // After the end a request is still answered, with the text that ended the connection.
        if (self->isTerminal()) return completion({}, false, self->terminalError_);
        // receive_ holds a request that has not started and reading_ marks one that has, so both
        // are checked. The refusal goes to the new request and leaves the earlier one alone.
        if (self->receive_ || self->reading_) return completion({}, false, "receive already pending");
        // A maximum of 0 is raised to 1, since an empty read would return 0 bytes and be taken for
        // the end of the stream.
        self->receive_ = PendingReceive{maximum < 1 ? 1 : maximum, std::move(completion)};
        if (self->state_ == State::ready) self->readNow();
    });
}

// Moves the request out of receive_ into the read itself, so abortPending() does not complete it
// as well; the read in flight reports its own end.
void TcpConnection::readNow() {
    KESTRUNE_ASSERT_ON(*queue_);
    PendingReceive request = std::move(*receive_);
    receive_.reset();
    reading_ = true;
    readWhenReadable(std::move(request));
}

// Waits for input, then reads what is there without blocking the queue.
void TcpConnection::readWhenReadable(PendingReceive request) {
    KESTRUNE_ASSERT_ON(*queue_);
    // Waiting for readiness first means no buffer is tied up while the peer is silent.
    socket_->async_wait(asio::socket_base::wait_read, [self = shared_from_this(), request = std::move(request)](
                                                          const asio::error_code& waitError) mutable {
        asio::error_code ec = waitError;
        size_t count = 0;
        uint8_t* scratch = nullptr;
        if (!ec) {
            // One warm buffer per queue (its handlers run one at a time), handed on as a view: whoever keeps the
            // bytes copies exactly what arrived.
            scratch = self->queue_->scratch(request.maximum);
            count = self->socket_->read_some(asio::buffer(scratch, request.maximum), ec);
            // Readiness can be spurious. The same request waits again, with reading_ still set,
            // and its caller notices nothing.
            if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted)
                return self->readWhenReadable(std::move(request));
        }
        self->reading_ = false;
        if (!ec && count > 0) {
            return request.completion(ByteView(scratch, count), false, std::nullopt);
        }
        // The peer's end of stream is not a failure: the state stays ready and sends can go on
        // until the owner calls cancel().
        if (ec == asio::error::eof || (!ec && count == 0)) return request.completion({}, true, std::nullopt);
        // When the connection's own end aborted this read, the request gets the text of that end
        // instead of the abort's.
        const std::string text = self->isTerminal() ? self->terminalError_ : ec.message();
        request.completion({}, false, text);
        // The request hears of the error before the state handler does.
        if (!self->isTerminal()) self->fail(text);
    });
}

void TcpConnection::send(ByteView data, SendCompletion completion) {
    // The one-element span dies with this call, which is fine because sendRest() copies the views
    // before it returns; the bytes themselves must live on.
    send(std::span<const ByteView>(&data, 1), std::move(completion));
}

// Writes from pieces[first] + offset on without blocking; true once everything is written. Otherwise `first` and
// `offset` mark what is left.
bool TcpConnection::writeDirect(std::span<const ByteView> pieces, size_t& first, size_t& offset) {
    while (first < pieces.size()) {
        gather_.clear();
        size_t asked = 0;
        // sendmsg() refuses more than IOV_MAX pieces, so longer lists take several rounds of the
        // outer loop.
        for (size_t i = first; i < pieces.size() && gather_.size() < size_t(IOV_MAX); ++i) {
            const ByteView piece = i == first ? pieces[i].subspan(offset) : pieces[i];
            if (piece.empty()) continue;
            gather_.push_back(iovec{const_cast<uint8_t*>(piece.data()), piece.size()});
            asked += piece.size();
        }
        // Only empty pieces were left, so there is nothing to write and the block counts as done.
        if (gather_.empty()) {
            first = pieces.size();
            break;
        }
        msghdr message{};
        message.msg_iov = gather_.data();
        message.msg_iovlen = gather_.size();
        ssize_t count;
        do {
            // MSG_DONTWAIT keeps the caller from blocking, and MSG_NOSIGNAL turns a broken pipe
            // into an error instead of a SIGPIPE.
            count = ::sendmsg(directDescriptor_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (count < 0 && errno == EINTR);
        if (count <= 0) return false; // full, or an error the queued write will meet and report
        // Turns the byte count into a position. With pieces of 100 and 50 bytes and 120 written,
        // the first piece is passed and 20 remain, giving first = 1 and offset = 20; as 120 is
        // less than the 150 asked, the result is false.
        for (size_t left = size_t(count); left > 0;) {
            const size_t rest = pieces[first].size() - offset;
            if (left < rest) {
                offset += left;
                break;
            }
            left -= rest;
            ++first;
            offset = 0;
        }
        // Steps over empty pieces, so that `first` reaches the end once no bytes are left.
        while (first < pieces.size() && offset == pieces[first].size()) {
            ++first;
            offset = 0;
        }
        if (size_t(count) < asked) return false; // the kernel took what it could hold
    }
    return true;
}

void TcpConnection::send(std::span<const ByteView> pieces, SendCompletion completion) {
    size_t first = 0, offset = 0;
    if (sendNow(pieces, first, offset)) return completion(std::nullopt);
    sendRest(pieces, first, offset, std::move(completion));
}

bool TcpConnection::sendNow(std::span<const ByteView> pieces, size_t& first, size_t& offset) {
    // With nothing else queued the caller's thread writes at once: no hop to the queue and back for every frame.
    // What the kernel does not take now goes through the queue, and so does every send behind it.
    MutexLock guard(directLock_);
    // The lock is held across the write, so blocks from two threads do not mix and
    // closeDirectPath() waits for a write in progress.
    if (directOpen_ && queuedWrites_ == 0 && writeDirect(pieces, first, offset)) return true;
    // Counted under the same lock as the check above, so later sends take the queue from this
    // moment. The count falls again only through sendRest(), so skipping that call would keep the
    // direct path shut for good.
    ++queuedWrites_;
    return false;
}

void TcpConnection::sendRest(std::span<const ByteView> pieces, size_t first, size_t offset, SendCompletion completion) {
    std::vector<asio::const_buffer> rest;
    // The minimum keeps the unsigned subtraction from wrapping if `first` lies past the end.
    rest.reserve(pieces.size() - std::min(first, pieces.size()));
    for (size_t i = first; i < pieces.size(); ++i) {
        const ByteView piece = i == first ? pieces[i].subspan(offset) : pieces[i];
        if (!piece.empty()) rest.emplace_back(piece.data(), piece.size());
    }
    // Every outcome passes through this wrapper, so each count taken in sendNow() is given back
    // once. It happens before the caller's completion runs, and outside the lock while that runs,
    // so a send made from there can be written directly.
    completion = [self = shared_from_this(), completion = std::move(completion)](std::optional<std::string> error) {
        {
            MutexLock guard(self->directLock_);
            --self->queuedWrites_;
        }
        completion(std::move(error));
    };
    queue_->post([self = shared_from_this(), rest = std::move(rest), completion = std::move(completion)]() mutable {
        if (self->isTerminal()) return completion(self->terminalError_);
        self->sends_.push_back(PendingSend{std::move(rest), std::move(completion)});
        self->writeNext();
    });
}

// Called whenever something may have become writable: on ready, on a new send and after each
// write. One write runs at a time, because async_write may take several steps and a second one
// would mix its bytes in.
void TcpConnection::writeNext() {
    KESTRUNE_ASSERT_ON(*queue_);
    if (writing_ || sends_.empty() || state_ != State::ready) return;
    // Taken off the queue before the write starts, so abortPending() cannot complete it a second
    // time.
    PendingSend next = std::move(sends_.front());
    sends_.pop_front();
    writing_ = true;
    asio::async_write(
        *socket_, next.data,
        [self = shared_from_this(), completion = std::move(next.completion)](const asio::error_code& ec, size_t) {
            self->writing_ = false;
            if (ec) {
                const std::string text = self->isTerminal() ? self->terminalError_ : ec.message();
                completion(text);
                if (!self->isTerminal()) self->fail(text);
                return;
            }
            completion(std::nullopt);
            self->writeNext();
        });
}

void TcpConnection::cancel() {
    queue_->post([self = shared_from_this()] {
        if (self->isTerminal()) return;
        // Remembered because state_ is overwritten before the choice between draining and closing.
        const bool wasReady = self->state_ == State::ready;
        self->closeDirectPath();
        self->state_ = State::cancelled;
        self->terminalError_ = canceledText;
        // Reported before the pending requests fail, so an owner learns of the cancellation first
        // and does not take their errors for a failure.
        self->report(State::cancelled);
        self->abortPending(canceledText);
        if (self->resolver_) self->resolver_->cancel();
        if (wasReady) {
            self->drain();
        } else {
            self->closeSocket();
        }
    });
}

void TcpConnection::fail(const std::string& error) {
    KESTRUNE_ASSERT_ON(*queue_);
    // The first end wins; a later error changes neither the state nor the text.
    if (isTerminal()) return;
    closeDirectPath();
    state_ = State::failed;
    terminalError_ = error;
    report(State::failed, error);
    abortPending(error);
    if (resolver_) resolver_->cancel();
    closeSocket();
}

void TcpConnection::abortPending(const std::string& error) {
    KESTRUNE_ASSERT_ON(*queue_);
    std::deque<PendingSend> sends;
    // Completions run the caller's code, so the queue is emptied first and each request is out of
    // the members before it is called.
    sends.swap(sends_);
    for (auto& send : sends)
        send.completion(error);
    if (receive_) {
        auto completion = std::move(receive_->completion);
        receive_.reset();
        completion({}, false, error);
    }
    // Operations in flight end with operation_aborted and report `error` themselves.
    if (socket_ && socket_->is_open()) {
        asio::error_code ec;
        // Cancels the operations but leaves the socket open. It has to come before drain(), whose
        // own read it would otherwise abort.
        socket_->cancel(ec);
    }
}

void TcpConnection::drain() {
    KESTRUNE_ASSERT_ON(*queue_);
    asio::error_code ec;
    // Ends our side after the data the kernel still holds. If that fails there is nothing to wait
    // for and the socket closes at once.
    socket_->shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) return closeSocket();
    drainBuffer_.resize(drainBufferLength);
    // One limit for the whole drain, not per read, so a peer that keeps sending cannot hold the
    // socket open beyond 2000 ms.
    drainTimer_.emplace(queue_->context(), std::chrono::milliseconds(drainMilliseconds));
    drainTimer_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec != asio::error::operation_aborted) self->closeSocket();
    });
    drainRead();
}

void TcpConnection::drainRead() {
    KESTRUNE_ASSERT_ON(*queue_);
    if (!socket_ || !socket_->is_open()) return;
    // The bytes are discarded; reading goes on until the peer ends its side, an error comes or the
    // timer closes the socket.
    socket_->async_read_some(asio::buffer(drainBuffer_),
                             [self = shared_from_this()](const asio::error_code& ec, size_t) {
                                 if (ec) return self->closeSocket(); // end of stream, error, or closed by the timer
                                 self->drainRead();
                             });
}

// On return no direct write is running and none can start.
void TcpConnection::closeDirectPath() {
    MutexLock guard(directLock_);
    directOpen_ = false;
}

// May run more than once, as closing the socket makes a pending drain read fail and call it again;
// the second time finds the socket closed.
void TcpConnection::closeSocket() {
    KESTRUNE_ASSERT_ON(*queue_);
    closeDirectPath(); // never write to a descriptor number that may already be reused
    asio::error_code ec;
    // Releases the timer's hold on the connection now instead of when the time is up.
    if (drainTimer_) drainTimer_->cancel();
    if (socket_ && socket_->is_open()) socket_->close(ec);
}

} // namespace kestrune
