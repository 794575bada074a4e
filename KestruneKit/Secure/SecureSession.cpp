/*
 * Runs a handshake against a time-out and builds and parses the small frames sent around it.
 * withTimeout arms a Race, runs the operation on the caller's thread and lets finish() settle who
 * won; the timer's task and the operation compete for one owner field under a lock. The frame
 * functions build on each other: a refusal is a framed negative pairing result, and parseRefusal
 * tells it from a handshake reply by length alone.
 */
#include "KestruneKit/Secure/SecureSession.hpp"

#include "KestruneKit/Secure/SecureSessionError.hpp"

#include <algorithm>
#include <cassert>
#include <climits>
#include <exception>

namespace kestrune {

namespace {

// Once owner_ leaves none it never changes sides, so exactly one outcome stands. Timers are
// cancelled with lock_ released, so a cancel can't hold up a timer task that needs the lock.
class Race final : public HandshakeRace {
public:
    enum class Owner { none, operation, timeout };

    Race(std::shared_ptr<HandshakeTimer> timer, std::shared_ptr<TransportStream> stream)
        : timer_(std::move(timer)), stream_(std::move(stream)), start_(timer_->now()) {}

    // Not in the constructor: the timer's task holds the race, which must already be shared.
    static void arm(const std::shared_ptr<Race>& race, std::chrono::nanoseconds fromStart) {
        MutexLock guard(race->lock_);
        race->armLocked(race, fromStart);
    }

    // May be called again after a success: it stays true, because a timer task that finds an owner
    // does nothing.
    bool claim() override {
        HandshakeTimer::Id id;
        {
            MutexLock guard(lock_);
            if (owner_ == Owner::timeout) return false;
            owner_ = Owner::operation;
            id = timerId_;
        }
        timer_->cancel(id);
        return true;
    }

    bool timedOut() override {
        MutexLock guard(lock_);
        return owner_ == Owner::timeout;
    }

    void extend(std::chrono::nanoseconds fromStart) override {
        HandshakeTimer::Id old;
        {
            MutexLock guard(lock_);
            std::shared_ptr<Race> self = self_.lock();
            if (owner_ != Owner::none || !self) return;
            // Saved before armLocked overwrites it. If the old task is already running, cancelling
            // comes too late, but its generation is stale: task 1 finds generation_ at 2 and
            // returns.
            old = timerId_;
            armLocked(self, fromStart);
        }
        timer_->cancel(old);
    }

    // After the operation ended: true when the time-out had claimed the outcome, once it has closed the stream.
    bool finish() {
        MutexLock guard(lock_);
        if (owner_ == Owner::none) owner_ = Owner::operation;
        if (owner_ == Owner::operation) {
            HandshakeTimer::Id id = timerId_;
            guard.unlock();
            timer_->cancel(id);
            return false;
        }
        // The time-out claims before it closes the stream, so wait here; otherwise withTimeout
        // could return while the timer's thread is still closing it.
        closed_.wait(guard, [&]() KESTRUNE_REQUIRES(lock_) { return streamClosed_; });
        return true;
    }

private:
    void armLocked(const std::shared_ptr<Race>& self, std::chrono::nanoseconds fromStart) KESTRUNE_REQUIRES(lock_) {
        self_ = self;
        const uint64_t generation = ++generation_;
        // Delays count from the start of the race, not from this call: extending to 60 s after 10
        // s schedules 50 s, and a moment already past schedules 0. The cap keeps a huge unsigned
        // difference from turning negative in the cast.
        const int64_t elapsed = static_cast<int64_t>(std::min<uint64_t>(timer_->now() - start_, INT64_MAX));
        const auto delay =
            fromStart.count() > elapsed ? fromStart - std::chrono::nanoseconds(elapsed) : std::chrono::nanoseconds(0);
        // A weak reference, so a task still pending in the timer does not keep the race and its
        // stream alive.
        std::weak_ptr<Race> weak = self;
        timerId_ = timer_->schedule(delay, [weak, generation] {
            if (auto race = weak.lock()) race->fire(generation);
        });
    }

    // Claims, closes, then announces, in that order. The stream is closed without the lock, since
    // the operation it wakes may call claim() or timedOut() at once.
    void fire(uint64_t generation) {
        {
            MutexLock guard(lock_);
            if (owner_ != Owner::none || generation != generation_) return;
            owner_ = Owner::timeout; // claimed before anything is signalled: the operation's claim() now fails
        }
        try {
            stream_->close(); // ends the operation's next read or send
        } catch (...) {
            // Runs on the timer's thread, where an escaping error would end the process; closing is best effort.
        }
        {
            MutexLock guard(lock_);
            // Set even when close() threw, or finish() would wait forever.
            streamClosed_ = true;
        }
        closed_.notify_all();
    }

    const std::shared_ptr<HandshakeTimer> timer_;
    const std::shared_ptr<TransportStream> stream_;
    const uint64_t start_;
    Mutex lock_;
    ConditionVariable closed_;
    std::weak_ptr<Race> self_ KESTRUNE_GUARDED_BY(lock_);
    Owner owner_ KESTRUNE_GUARDED_BY(lock_) = Owner::none;
    bool streamClosed_ KESTRUNE_GUARDED_BY(lock_) = false;
    uint64_t generation_ KESTRUNE_GUARDED_BY(lock_) = 0;
    HandshakeTimer::Id timerId_ KESTRUNE_GUARDED_BY(lock_) = 0;
};

} // namespace

const std::set<RejectionReason>& SecureSession::refusableReasons() {
    static const std::set<RejectionReason> reasons = {RejectionReason::pairingClosed, RejectionReason::rateLimited};
    return reasons;
}

int64_t SecureSession::minimumResponseLength() {
    // The responder's first message: XX sends e, ee, s, es (at least 80 by this count), IK sends e, ee, se:
    // 32 bytes per key plus one 16-byte tag, 48. Every refusal is shorter than either.
    return 48;
}

Bytes SecureSession::frame(ByteView content) {
    assert(content.size() <= 65535);
    Bytes out;
    out.reserve(content.size() + 2);
    appendUInt16BE(out, static_cast<uint16_t>(content.size()));
    appendBytes(out, content);
    return out;
}

// Accepting with the text "ok" gives 01 00 02 6F 6B.
Bytes SecureSession::pairingResult(bool accepted, const std::string& text) {
    assert(text.size() <= 65535);
    Bytes out;
    out.reserve(text.size() + 3);
    appendUInt8(out, accepted ? 1 : 0);
    appendUInt16BE(out, static_cast<uint16_t>(text.size()));
    appendBytes(out, bytesOf(text));
    return out;
}

std::pair<bool, std::string> SecureSession::parsePairingResult(ByteView body) {
    if (body.size() < 3) throw SecureSessionError::malformedPairingResult();
    size_t length = loadUInt16BE(body.data() + 1);
    if (body.size() < 3 + length) throw SecureSessionError::malformedPairingResult();
    return {body[0] == 1, utf8Lossy(body.subspan(3, length))};
}

Bytes SecureSession::refusal(RejectionReason reason) {
    return frame(pairingResult(false, rawValue(reason)));
}

// Length decides first: 48 bytes or more is left to the handshake, 33 to 47 is malformed, and up
// to 32 must parse as a negative result with a refusable reason.
std::optional<RejectionReason> SecureSession::parseRefusal(ByteView content) {
    if (static_cast<int64_t>(content.size()) >= minimumResponseLength()) return std::nullopt;
    if (content.size() > 32) throw SecureSessionError::malformedRefusal();
    std::pair<bool, std::string> result;
    try {
        result = parsePairingResult(content);
    } catch (const SecureSessionError&) {
        throw SecureSessionError::malformedRefusal();
    }
    if (result.first) throw SecureSessionError::malformedRefusal();
    auto reason = rejectionReasonFromRawValue(result.second);
    if (!reason || !refusableReasons().count(*reason)) throw SecureSessionError::malformedRefusal();
    return reason;
}

SecureSession SecureSession::withTimeout(std::chrono::nanoseconds duration,
                                         const std::shared_ptr<TransportStream>& stream, const Operation& operation,
                                         std::shared_ptr<HandshakeTimer> timer) {
    if (!timer) timer = HandshakeTimer::shared();
    auto race = std::make_shared<Race>(std::move(timer), stream);
    Race::arm(race, duration);
    std::optional<SecureSession> session;
    std::exception_ptr error;
    try {
        session.emplace(operation(*race));
    } catch (...) {
        // Held back rather than passed on, because finish() must run first: a read that failed
        // because the time-out closed the stream has to surface as handshakeTimedOut, not as a
        // stream error.
        error = std::current_exception();
    }
    // Comes before both other outcomes, so a session completed after the time-out had claimed is
    // dropped too.
    if (race->finish()) throw SecureSessionError::handshakeTimedOut();
    if (error) std::rethrow_exception(error);
    return std::move(*session);
}

} // namespace kestrune
