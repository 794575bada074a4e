#include "KestruneKit/Secure/SecureSession.hpp"

#include "KestruneKit/Secure/SecureSessionError.hpp"

#include <algorithm>
#include <cassert>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>
#include <variant>

namespace kestrune {

namespace {

uint64_t bootClockNow() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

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
                                         const Sleep& sleep) {
    using Outcome = std::variant<SecureSession, std::exception_ptr>;
    std::mutex lock;
    std::optional<Outcome> first; // the side that ended first; the other's outcome is dropped
    auto settle = [&](Outcome outcome) {
        std::lock_guard<std::mutex> guard(lock);
        if (first) return false;
        first = std::move(outcome);
        return true;
    };

    std::stop_source timedOut;
    std::jthread sleeper([&](std::stop_token cancel) {
        bool fired = sleep ? sleep(duration, cancel) : sleepContinuously(duration, cancel);
        // A sleep that ends just as the handshake finished has lost: the new session's stream stays open.
        if (!fired || !settle(std::make_exception_ptr(SecureSessionError::handshakeTimedOut()))) return;
        timedOut.request_stop();
        stream->close(); // ends the operation's next read or send
    });

    try {
        settle(operation(timedOut.get_token()));
    } catch (...) {
        settle(std::current_exception());
    }
    sleeper.request_stop();
    sleeper.join();

    if (!first) throw SecureSessionError::streamClosed();
    if (first->index() == 1) std::rethrow_exception(std::get<1>(*first));
    return std::get<0>(std::move(*first));
}

bool SecureSession::sleepContinuously(std::chrono::nanoseconds duration, std::stop_token cancel) {
    uint64_t start = bootClockNow();
    uint64_t length = duration.count() > 0 ? static_cast<uint64_t>(duration.count()) : 0;
    uint64_t deadline = start + std::min(length, UINT64_MAX - start);
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        if (cancel.stop_requested()) return false;
        uint64_t now = bootClockNow();
        if (now >= deadline) return true;
        // The wait itself runs on the monotonic clock, which stops during suspend; re-reading the boot clock
        // at least once a second keeps a suspended machine's time-out at most a second late.
        auto wait = std::chrono::nanoseconds(std::min<uint64_t>(deadline - now, 1'000'000'000));
        wake.wait_for(guard, cancel, wait, [] { return false; });
    }
}

} // namespace kestrune
