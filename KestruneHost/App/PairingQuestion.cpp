/*
 * Holds one pairing question from open() until an answer or the deadline resolves it. Its owner
 * calls tick() repeatedly, since no timer runs here, and every outcome passes through resolve(),
 * where an empty finish_ marks the question as settled.
 */
#include "KestruneHost/App/PairingQuestion.hpp"

#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"

namespace kestrune {

namespace {

bool questionOpen = false;

} // namespace

PairingQuestion::PairingQuestion(double timeoutSeconds, std::function<void(PairingDecision)> finish)
    : finish_(std::move(finish)) {
    const uint64_t now = MonotonicClock::now();
    deadline_ = timeoutSeconds > 0 ? now + MonotonicClock::nanoseconds(timeoutSeconds) : now;
    acceptsReturnFrom_ = now + MonotonicClock::nanoseconds(returnGuardSeconds);
}

PairingQuestion::~PairingQuestion() {
    // Once resolved, the flag was already cleared and may now belong to a later question, so it is
    // left alone.
    if (opened_ && finish_) questionOpen = false;
}

void PairingQuestion::open() {
    opened_ = true;
    questionOpen = true;
}

std::optional<double> PairingQuestion::tick() {
    if (resolved()) return std::nullopt;
    const uint64_t now = MonotonicClock::now();
    if (now >= deadline_) {
        hostLog("host: pairing window expired with the panel open — refusing");
        resolve(PairingDecision::timedOut);
        return std::nullopt;
    }
    return static_cast<double>(deadline_ - now) / 1e9;
}

void PairingQuestion::pair(bool fromKey) {
    if (resolved()) return;
    if (fromKey && MonotonicClock::now() < acceptsReturnFrom_) {
        hostLog("host: ignoring Return within 0.4 s of the panel appearing");
        return;
    }
    resolve(PairingDecision::accepted);
}

void PairingQuestion::dontPair() {
    resolve(PairingDecision::declined);
}

bool PairingQuestion::isOpen() {
    return questionOpen;
}

void PairingQuestion::resolve(PairingDecision decision) {
    if (!finish_) return;
    // The handler is moved out and the state settled before the call, so a reentrant answer is
    // ignored and the handler may destroy this object or open another question.
    auto finish = std::move(finish_);
    finish_ = nullptr;
    questionOpen = false;
    finish(decision);
}

} // namespace kestrune
