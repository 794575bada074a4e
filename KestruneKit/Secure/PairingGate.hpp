#pragma once

#include "KestruneKit/Secure/NoiseHandshakeState.hpp"
#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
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

    // One handshake in progress from one source, holding one place from its start until it ends (this object's
    // end) or gives way. Counts against the source's failure limit meanwhile, so simultaneous attempts cannot
    // outrun the limit, and so no source holds more than maxFailuresPerSource places.
    class Attempt {
    public:
        Attempt(Attempt&& other) noexcept
            : gate_(std::exchange(other.gate_, nullptr)), id_(other.id_), source_(std::move(other.source_)) {}
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;
        Attempt& operator=(Attempt&&) = delete;
        ~Attempt();

        const std::string& source() const { return source_; }
        // The peer's first handshake message has arrived whole: from now on the attempt never gives way.
        void firstMessageRead();
        // Whether a newer connection took this attempt's place.
        bool gaveWay() const;
        // recordFailure for this attempt's source, unless it gave way; from then on the attempt counts as that
        // failure only.
        void recordFailure(uint64_t at);

    private:
        friend class PairingGate;
        Attempt(PairingGate* gate, uint64_t id, std::string source)
            : gate_(gate), id_(id), source_(std::move(source)) {}
        PairingGate* gate_;
        uint64_t id_;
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
    // Takes a place for a new connection before anything of it is read. Throws Rejection::rateLimited, and holds
    // no place, when the source's recent failures and attempts in progress reach maxFailuresPerSource. When all
    // maxPendingHandshakes places are held, the newest attempt that can give way (it has a `giveWay` and its
    // peer has not yet sent a whole first message) does: its `giveWay` runs, outside the lock, and its place is
    // this one's; with none that can, this attempt is refused. The gate must outlive the attempt.
    Attempt beginAttempt(const std::string& source, uint64_t at, std::function<void()> giveWay = {});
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
    struct Pending {
        std::string source;
        std::function<void()> giveWay;
        bool firstMessageRead = false;
        bool inPendingCount = true; // until it records its failure
    };

    struct State {
        std::optional<uint64_t> windowOpenedAt;
        int64_t pairingsThisWindow = 0;
        std::map<std::string, std::vector<uint64_t>> failures;
        size_t sourcesAfterLastSweep = 0;
        std::map<uint64_t, Pending> attempts;   // in progress, oldest first
        std::map<std::string, int64_t> pending; // attempts in progress per source
        uint64_t nextAttempt = 0;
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
    // Frees an attempt's place; false when it was no longer held.
    bool release(State& state, uint64_t id) const;
    // Takes an attempt out of its source's count of attempts in progress (once).
    void uncount(State& state, Pending& attempt) const;
    void endAttempt(uint64_t id) KESTRUNE_EXCLUDES(lock_);

    const Configuration configuration_;
    const uint64_t failureWindowNanoseconds_;
    Mutex lock_;
    State state_ KESTRUNE_GUARDED_BY(lock_);
};

} // namespace kestrune
