/*
 * Serves TCP connections on a queue of its own and keeps the service advertisement in step with
 * the acceptor. start() blocks its caller while acceptor events arrive on the queue: ready
 * publishes and wakes it, failure or cancellation withdraws the advertisement and reports the
 * error. State, callbacks and the advertisement are shared between threads behind locks, while the
 * publication and the queued copy belong to the queue. Each start() takes a new generation number,
 * by which late events of an earlier acceptor are recognised.
 */
#include "KestruneKit/Lan/LANListener.hpp"

#include "KestruneKit/Support/Completion.hpp"
#include "KestruneKit/Support/QueueAssert.hpp"
#include "KestruneKit/Transport/IoQueue.hpp"
#include "KestruneKit/Transport/TcpAcceptor.hpp"
#include "KestruneKit/Transport/TcpTransportStream.hpp"
#include "KestruneKit/Wire/KestruneProtocol.hpp"

#include <stdexcept>

namespace kestrune {

// Makes sure one start() call is resumed exactly once, whatever events arrive.
struct LANListener::Resumed {
    Mutex lock;
    bool done KESTRUNE_GUARDED_BY(lock) = false;
    Completion<void> continuation;

    // True for the first caller only. After ready has claimed the call, a later failure finds it
    // taken and cannot resume start() a second time.
    bool claim() {
        MutexLock guard(lock);
        if (done) return false;
        done = true;
        return true;
    }
};

ServiceRegistry::TxtRecord LANListener::Advertisement::txtRecord() const {
    ServiceRegistry::TxtRecord txt;
    // The version range is written as lowest-highest: versions 1 to 3 would give "1-3".
    txt.emplace_back("v", std::to_string(KestruneProtocol::minimumVersion) + "-" +
                              std::to_string(KestruneProtocol::version));
    txt.emplace_back("hn", hostName);
    txt.emplace_back("hid", hostFingerprint);
    // While pairing is closed the key is left out, not sent as "0".
    if (pairingOpen) txt.emplace_back("pair", "1");
    return txt;
}

// Members are initialised in the order the class declares them, so advertisement_ is copied before
// queued_ takes the parameter by move. Declaring them the other way round would copy a moved-from
// value.
LANListener::LANListener(std::optional<uint16_t> port, Advertisement advertisement,
                         std::shared_ptr<ServiceRegistry> registry)
    : requestedPort_(port), queue_(std::make_shared<IoQueue>(queueLabel)), advertisement_(advertisement),
      registry_(std::move(registry)), queued_(std::move(advertisement)) {}

LANListener::~LANListener() = default;

LANListener::Advertisement LANListener::advertisement() const {
    return advertisement_.get();
}

std::optional<uint16_t> LANListener::port() const {
    // Absent until ready, even when a fixed port was requested. The acceptor is copied out so that
    // its port is read without holding the state lock.
    auto listener = state_.withLock([](const State& s) { return s.isReady ? s.listener : nullptr; });
    if (!listener) return std::nullopt;
    return listener->port();
}

bool LANListener::isReady() const {
    return state_.withLock([](const State& s) { return s.isReady; });
}

void LANListener::setOnConnection(ConnectionHandler handler) {
    callbacks_.withLock([&](Callbacks& c) { c.onConnection = std::move(handler); });
}

void LANListener::setOnFailure(FailureHandler handler) {
    callbacks_.withLock([&](Callbacks& c) { c.onFailure = std::move(handler); });
}

void LANListener::start() {
    // Waiting on the queue would block the very events that end the wait.
    if (queue_->isCurrent()) throw std::logic_error("LANListener::start called on the listener's own queue");
    // Clearing stopped lets a listener be started again after stop(); the new generation makes
    // handlers of the previous run out of date.
    const uint64_t generation = state_.withLock([](State& s) {
        s.generation += 1;
        s.isReady = false;
        s.stopped = false;
        return s.generation;
    });
    auto listener = std::make_shared<TcpAcceptor>(queue_, requestedPort_.value_or(0));
    // The queue's copy of the advertisement is set before the listener can become ready.
    queue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->queued_ = self->advertisement();
    });
    // The handlers hold a weak reference because this object owns the acceptor: a strong one would
    // keep both alive in a cycle.
    std::weak_ptr<LANListener> weak = weak_from_this();
    listener->setConnectionHandler([weak](const std::shared_ptr<TcpConnection>& connection) {
        auto self = weak.lock();
        if (!self) return connection->cancel();
        self->accept(connection);
    });
    auto resumed = std::make_shared<Resumed>();
    listener->setStateHandler([weak, generation, resumed](TcpAcceptor::State state, const std::string& error) {
        auto self = weak.lock();
        if (!self) return;
        switch (state) {
        case TcpAcceptor::State::ready:
            self->handleReady(generation, resumed);
            break;
        case TcpAcceptor::State::failed:
            self->handleEnd(generation, resumed, TransportError::failed(error));
            break;
        case TcpAcceptor::State::cancelled:
            self->handleEnd(generation, resumed, TransportError::cancelled());
            break;
        case TcpAcceptor::State::setup:
            break;
        }
    });
    // A stop() that came before the listener was stored had nothing to cancel: starting it now would leave it
    // serving after stop() returned.
    const bool stoppedMeanwhile = state_.withLock([&](State& s) {
        if (s.stopped) return true;
        s.listener = listener;
        return false;
    });
    if (stoppedMeanwhile) throw TransportError::cancelled();
    listener->start();
    // Returns once handleReady resumes it, or throws the error that handleReady or handleEnd
    // passes on.
    resumed->continuation.wait();
}

void LANListener::handleReady(uint64_t generation, const std::shared_ptr<Resumed>& resumed) {
    KESTRUNE_ASSERT_ON(*queue_);
    std::shared_ptr<TcpAcceptor> listener;
    const bool serving = state_.withLock([&](State& s) {
        // A ready event that comes after stop(), or from an earlier start(), publishes nothing,
        // and its waiting caller gets cancelled instead.
        if (s.generation != generation || s.stopped) return false;
        s.isReady = true;
        listener = s.listener;
        return true;
    });
    // Published before the caller is woken, so the advertisement has been handed to the registry
    // when start() returns.
    if (serving && listener && listener->port()) publish(*listener->port());
    if (!resumed->claim()) return;
    if (serving) {
        resumed->continuation.resume();
    } else {
        resumed->continuation.failWith(TransportError::cancelled());
    }
}

void LANListener::handleEnd(uint64_t generation, const std::shared_ptr<Resumed>& resumed, const TransportError& error) {
    KESTRUNE_ASSERT_ON(*queue_);
    bool current = false;
    bool wasServing = false;
    state_.withLock([&](State& s) {
        // A late end of generation 1 must not reset the state of generation 2, but it still wakes
        // its own start() below.
        if (s.generation != generation) return;
        current = true;
        // Read before isReady is cleared. stop() clears it too, so a requested stop is not
        // reported as a failure.
        wasServing = s.isReady && !s.stopped;
        s.isReady = false;
        s.stopped = false;
    });
    if (current) withdraw();
    // An error before ready is thrown from start(); onFailure hears only of a listener that was
    // already serving.
    if (resumed->claim()) {
        resumed->continuation.failWith(error);
        return;
    }
    if (!wasServing) return;
    // The handler is copied and called outside the lock, so it may itself replace the callbacks.
    auto onFailure = callbacks_.withLock([](Callbacks& c) { return c.onFailure; });
    if (onFailure) onFailure(std::make_exception_ptr(error));
}

void LANListener::accept(const std::shared_ptr<TcpConnection>& connection) {
    KESTRUNE_ASSERT_ON(*queue_);
    auto stream = std::make_shared<TcpTransportStream>(connection, TransportPathKind::lan, queue_);
    stream->startAccepted();
    auto onConnection = callbacks_.withLock([](Callbacks& c) { return c.onConnection; });
    if (onConnection) onConnection(stream);
}

void LANListener::stop() {
    auto listener = state_.withLock([](State& s) {
        s.isReady = false;
        s.stopped = true;
        // Taking the acceptor out of the state means a second stop() finds nothing to cancel, and
        // cancel() runs without the lock that handleEnd needs.
        return std::move(s.listener);
    });
    if (listener) listener->cancel();
    // The publication belongs to the queue, so it is withdrawn there. If handleEnd has already
    // done so, this finds none.
    queue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->withdraw();
    });
}

void LANListener::setPairingOpen(bool open) {
    advertisement_.withLock([&](Advertisement& a) { a.pairingOpen = open; });
    // The queue reads the latest value, so calls from several threads end with the last one published.
    queue_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        const Advertisement advertisement = self->advertisement();
        // Stored even when nothing is published yet, so a later publish() uses the new value.
        self->queued_ = advertisement;
        if (self->publication_) self->publication_->updateTxt(advertisement.txtRecord());
    });
}

void LANListener::publish(uint16_t port) {
    KESTRUNE_ASSERT_ON(*queue_);
    // Drops any earlier publication first, so at most one is held at a time.
    withdraw();
    if (!registry_) registry_ = ServiceRegistry::avahi();
    publication_ =
        registry_->publish(queued_.hostName, KestruneProtocol::bonjourServiceType, port, queued_.txtRecord());
}

void LANListener::withdraw() {
    KESTRUNE_ASSERT_ON(*queue_);
    // The member is emptied before cancel() runs, so a repeated withdraw() does nothing.
    auto publication = std::move(publication_);
    publication_.reset();
    if (publication) publication->cancel();
}

} // namespace kestrune
