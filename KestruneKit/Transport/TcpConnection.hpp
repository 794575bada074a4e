#pragma once

#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Support/ThreadAnnotations.hpp"
#include "KestruneKit/Transport/IoQueue.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrune {

// One TCP connection driven on an IoQueue: it reports its states, serves one receive request at a time and any
// number of queued sends, each completed once, and ends either by the peer, by a failure or by cancel().
// Public operations may be called from any thread; handlers and completions run on the queue (but see send()).
class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
public:
    enum class State { setup, preparing, ready, failed, cancelled };
    // `error` is the socket layer's text for failed, empty otherwise.
    using StateHandler = std::function<void(State state, const std::string& error)>;
    // Content (empty for none; a view of the queue's read buffer, valid only during the call), the peer ended its
    // side, an error text.
    using ReceiveCompletion = std::function<void(ByteView content, bool isComplete, std::optional<std::string> error)>;
    using SendCompletion = std::function<void(std::optional<std::string> error)>;

    static constexpr int keepAliveIdleSeconds = 5;
    // Unsent bytes the kernel may hold before the socket stops accepting more: keeps the backlog in our queues,
    // where the send-queue policy can see it.
    static constexpr int notSentLowWater = 128 * 1024;
    // How long an orderly close keeps reading after shutting down its side, so the peer's last data is
    // consumed and the close does not turn into a reset.
    static constexpr int drainMilliseconds = 2000;

    // An outgoing connection to a numeric address or host name, run on `queue`; connects when started.
    static std::shared_ptr<TcpConnection> outgoing(std::shared_ptr<IoQueue> queue, std::string host, uint16_t port);
    // A connection accepted on `queue`.
    static std::shared_ptr<TcpConnection> accepted(asio::ip::tcp::socket socket, std::shared_ptr<IoQueue> queue);

    ~TcpConnection();

    // Set before start().
    void setStateHandler(StateHandler handler);
    // Starts connecting (an accepted connection becomes ready at once). Requests made earlier wait for ready.
    void start();
    // Asks for the next 1...maximum bytes. One request at a time. Requests made before ready wait for it.
    void receive(size_t maximum, ReceiveCompletion completion);
    // Queues `data`, which must stay valid until the completion runs; sends made before ready wait for it. When
    // nothing is queued and the kernel takes all of it at once, it is written on the caller's thread and the
    // completion runs there, before send() returns.
    void send(ByteView data, SendCompletion completion);
    // The same for the pieces in order, written as one block (gathered, without joining them); the bytes they
    // show must stay valid until the completion runs.
    void send(std::span<const ByteView> pieces, SendCompletion completion);
    // send() in two steps, for callers that need no completion when the kernel takes everything at once:
    // sendNow() writes what it can on the caller's thread while nothing is queued and is true once all is
    // written; otherwise `first` and `offset` mark the rest, which must then be passed to sendRest() (later sends
    // wait behind it).
    bool sendNow(std::span<const ByteView> pieces, size_t& first, size_t& offset);
    void sendRest(std::span<const ByteView> pieces, size_t first, size_t offset, SendCompletion completion);
    // Ends the connection: reports cancelled, completes every pending request with an error, shuts down writing
    // (what the kernel already holds still goes out), drains the peer briefly, then closes the socket.
    void cancel();

    // The peer's numeric address without port, IPv4-mapped IPv6 shown as IPv4; "unknown" before it is known.
    std::string remoteHost() const;

    static std::string numericHost(const asio::ip::address& address);

private:
    struct PendingSend {
        std::vector<asio::const_buffer> data;
        SendCompletion completion;
    };
    struct PendingReceive {
        size_t maximum;
        ReceiveCompletion completion;
    };

    explicit TcpConnection(std::shared_ptr<IoQueue> queue) : queue_(std::move(queue)) {}

    void connectNow();
    void connectTo(const asio::ip::tcp::endpoint& endpoint);
    void connected();
    void becomeReady();
    void configureSocket();
    void fail(const std::string& error);
    void report(State state, const std::string& error = {});
    void abortPending(const std::string& error);
    void readNow();
    void readWhenReadable(PendingReceive request);
    void closeDirectPath();
    bool writeDirect(std::span<const ByteView> pieces, size_t& first, size_t& offset) KESTRUNE_REQUIRES(directLock_);
    void writeNext();
    void drain();
    void drainRead();
    void closeSocket();
    bool isTerminal() const { return state_ == State::failed || state_ == State::cancelled; }

    const std::shared_ptr<IoQueue> queue_;
    // From here to the direct write path: touched only on the queue once started.
    std::optional<asio::ip::tcp::socket> socket_;
    std::optional<asio::ip::tcp::resolver> resolver_;
    std::optional<asio::steady_timer> drainTimer_;
    std::string host_;
    uint16_t port_ = 0;
    bool isOutgoing_ = false;

    StateHandler stateHandler_;
    State state_ = State::setup;
    bool started_ = false;
    std::deque<PendingSend> sends_;
    bool writing_ = false;
    std::optional<PendingReceive> receive_;
    bool reading_ = false;
    Bytes drainBuffer_;
    std::string terminalError_;

    // The direct write path of send(), used from the caller's thread while nothing is queued.
    Mutex directLock_;
    bool directOpen_ KESTRUNE_GUARDED_BY(directLock_) = false;
    int directDescriptor_ KESTRUNE_GUARDED_BY(directLock_) = -1;
    int64_t queuedWrites_ KESTRUNE_GUARDED_BY(directLock_) = 0; // sends handed to the queue and not yet completed
    // The pieces of the write in progress, kept so no send allocates.
    std::vector<iovec> gather_ KESTRUNE_GUARDED_BY(directLock_);

    mutable Mutex remoteLock_;
    std::string remoteHost_ KESTRUNE_GUARDED_BY(remoteLock_) = "unknown";
};

} // namespace kestrune
