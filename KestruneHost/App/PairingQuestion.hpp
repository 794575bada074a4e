#pragma once

#include "KestruneKit/Secure/HandshakeMessages.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace kestrune {

// The decision behind every way the host asks whether a new tablet may pair (the panel, the terminal): a
// deadline, the 0.4 s guard on a key answer, and exactly one report of accepted, declined or timedOut. Deadlines
// are on the monotonic clock. One process-wide flag says whether a question is open. Main thread only.
class PairingQuestion {
public:
    static constexpr double returnGuardSeconds = 0.4;

    PairingQuestion(double timeoutSeconds, std::function<void(PairingDecision)> finish);
    // An open question destroyed unresolved must not leave the host thinking one is open.
    ~PairingQuestion();
    PairingQuestion(const PairingQuestion&) = delete;
    PairingQuestion& operator=(const PairingQuestion&) = delete;

    // The question is being asked: isOpen() holds until it resolves.
    void open();
    // The seconds left; at or after the deadline it logs the expiry, reports timedOut and returns nothing, as it
    // does once resolved.
    std::optional<double> tick();
    // Pair: a key answer (fromKey) before the guard has passed is logged and ignored.
    void pair(bool fromKey);
    void dontPair();
    bool resolved() const { return !finish_; }

    static bool isOpen();

private:
    void resolve(PairingDecision decision);

    uint64_t deadline_;          // MonotonicClock nanoseconds
    uint64_t acceptsReturnFrom_; // MonotonicClock nanoseconds
    std::function<void(PairingDecision)> finish_;
    bool opened_ = false;
};

} // namespace kestrune
