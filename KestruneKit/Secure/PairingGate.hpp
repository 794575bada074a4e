#pragma once

#include "KestruneKit/Secure/NoiseHandshakeState.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {

// Decides, before a handshake goes on, whether a source may pair (window, pairings per window) or connect at
// all (recent failures). Every time is nanoseconds of MonotonicClock; durations are seconds. Shared between
// the host model and concurrent handshakes; every public operation takes the gate's lock.
class PairingGate {
public:
    struct Configuration {
        double windowDuration = 0;
        int64_t maxPairingsPerWindow = 0;
        int64_t maxFailuresPerSource = 0;
        double failureWindow = 0;
        // Handshakes begun and not yet ended, over all sources: silent connections cannot pile up.
        int64_t maxPendingHandshakes = 64;
        // Sources whose failures are kept; beyond it the source that failed least recently is forgotten.
        int64_t maxTrackedSources = 4096;

        friend bool operator==(const Configuration&, const Configuration&) = default;
    };

    struct Rejection : std::exception {
        enum class Case { pairingClosed, rateLimited };
        static constexpr std::array<Case, 2> allCases = {Case::pairingClosed, Case::rateLimited};
        Case kind = Case::pairingClosed;

        Rejection() = default;
        explicit Rejection(Case kind) : kind(kind) {}
        const char* what() const noexcept override;
        friend bool operator==(const Rejection& a, const Rejection& b) { return a.kind == b.kind; }
    };

    // One handshake in progress from one source, counted from its start until it ends (this object's end).
    // Counts against the source's failure limit meanwhile, so simultaneous attempts cannot outrun the limit.
    class Attempt {
    public:
        Attempt(Attempt&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), source_(other.source_) {}
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;
        Attempt& operator=(Attempt&&) = delete;
        ~Attempt();

        const std::string& source() const { return source_; }

    private:
        friend class PairingGate;
        Attempt(PairingGate* gate, std::string source) : gate_(gate), source_(std::move(source)) {}
        PairingGate* gate_;
        std::string source_;
    };

    explicit PairingGate(Configuration configuration);
    PairingGate(const PairingGate&) = delete;
    PairingGate& operator=(const PairingGate&) = delete;

    const Configuration& configuration() const { return configuration_; }

    // Opening resets the pairing count and forgets every failure; closing keeps both.
    void openWindow(uint64_t at);
    void closeWindow();
    bool isWindowOpen(uint64_t at);
    double windowRemaining(uint64_t at);

    // Throws Rejection; records nothing. Attempts in progress of the source count as failures.
    void admit(NoisePattern pattern, const std::string& source, uint64_t at);
    // Starts an attempt before anything of it is read: throws Rejection::rateLimited when the source already has
    // maxFailuresPerSource attempts in progress, or maxPendingHandshakes are in progress in all. The gate must
    // outlive the attempt.
    Attempt beginAttempt(const std::string& source);
    // admit() for a begun attempt, which does not count against itself.
    void admit(NoisePattern pattern, const Attempt& attempt, uint64_t at);
    void recordPairing();
    void recordFailure(const std::string& source, uint64_t at);
    bool allows(const std::string& source, uint64_t at);

    // Number of sources with stored failures; for tests of the map's bound.
    size_t trackedSourceCount();
    // Attempts begun and not yet ended.
    int64_t pendingAttemptCount();

private:
    struct State {
        std::optional<uint64_t> windowOpenedAt;
        int64_t pairingsThisWindow = 0;
        std::map<std::string, std::vector<uint64_t>> failures;
        size_t sourcesAfterLastSweep = 0;
        std::map<std::string, int64_t> pending; // attempts in progress per source
        int64_t pendingTotal = 0;
    };

    // Steps for callers that already hold the lock.
    std::optional<double> openElapsed(const State& state, uint64_t now) const; // absent when closed
    std::vector<uint64_t> recentFailures(const State& state, const std::string& source, uint64_t now) const;
    size_t recentFailureCount(State& state, const std::string& source, uint64_t now) const;
    // Whether a stored failure time may still count at `now` or later.
    bool isKept(uint64_t failure, uint64_t now) const;
    void appendFailure(State& state, const std::string& source, uint64_t now) const;
    void forgetExpired(State& state, uint64_t now) const;
    // The source's recent failures and attempts in progress (less `ownAttempts` of them) reach its limit.
    bool isLimited(State& state, const std::string& source, uint64_t now, int64_t ownAttempts) const;
    void checkPattern(const State& state, NoisePattern pattern, uint64_t now) const;
    void endAttempt(const std::string& source);

    const Configuration configuration_;
    const uint64_t failureWindowNanoseconds_;
    std::mutex lock_;
    State state_;
};

} // namespace kestrune
