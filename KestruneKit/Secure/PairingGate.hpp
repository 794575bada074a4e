#pragma once

#include "KestruneKit/Secure/NoiseHandshakeState.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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

    explicit PairingGate(Configuration configuration);
    PairingGate(const PairingGate&) = delete;
    PairingGate& operator=(const PairingGate&) = delete;

    const Configuration& configuration() const { return configuration_; }

    // Opening resets the pairing count and forgets every failure; closing keeps both.
    void openWindow(uint64_t at);
    void closeWindow();
    bool isWindowOpen(uint64_t at);
    double windowRemaining(uint64_t at);

    // Throws Rejection; records nothing.
    void admit(NoisePattern pattern, const std::string& source, uint64_t at);
    void recordPairing();
    void recordFailure(const std::string& source, uint64_t at);
    bool allows(const std::string& source, uint64_t at);

    // Number of sources with stored failures; for tests of the map's bound.
    size_t trackedSourceCount();

private:
    struct State {
        std::optional<uint64_t> windowOpenedAt;
        int64_t pairingsThisWindow = 0;
        std::map<std::string, std::vector<uint64_t>> failures;
        size_t sourcesAfterLastSweep = 0;
    };

    // Steps for callers that already hold the lock.
    std::optional<double> openElapsed(const State& state, uint64_t now) const; // absent when closed
    std::vector<uint64_t> recentFailures(const State& state, const std::string& source, uint64_t now) const;
    size_t recentFailureCount(State& state, const std::string& source, uint64_t now) const;
    // Whether a stored failure time may still count at `now` or later.
    bool isKept(uint64_t failure, uint64_t now) const;
    void appendFailure(State& state, const std::string& source, uint64_t now) const;

    const Configuration configuration_;
    const uint64_t failureWindowNanoseconds_;
    std::mutex lock_;
    State state_;
};

} // namespace kestrune
