#include "KestruneKit/Secure/PairingGate.hpp"

#include "KestruneKit/Support/MonotonicClock.hpp"

#include <algorithm>
#include <iterator>

namespace kestrune {

const char* PairingGate::Rejection::what() const noexcept {
    return kind == Case::rateLimited ? "PairingGate.Rejection.rateLimited" : "PairingGate.Rejection.pairingClosed";
}

PairingGate::PairingGate(Configuration configuration)
    // nanoseconds() saturates and maps NaN and negatives to 0, so an out-of-range window cannot overflow.
    : configuration_(configuration),
      failureWindowNanoseconds_(MonotonicClock::nanoseconds(configuration.failureWindow)) {}

std::optional<double> PairingGate::openElapsed(const State& state, uint64_t now) const {
    if (!state.windowOpenedAt) return std::nullopt;
    if (state.pairingsThisWindow >= configuration_.maxPairingsPerWindow) return std::nullopt;
    // A time before the opening wraps to an enormous elapsed time: closed.
    double elapsed = static_cast<double>(now - *state.windowOpenedAt) / 1e9;
    if (!(elapsed < configuration_.windowDuration)) return std::nullopt;
    return elapsed;
}

std::vector<uint64_t> PairingGate::recentFailures(const State& state, const std::string& source, uint64_t now) const {
    std::vector<uint64_t> recent;
    auto found = state.failures.find(source);
    if (found == state.failures.end()) return recent;
    for (uint64_t t : found->second)
        if (now - t < failureWindowNanoseconds_) recent.push_back(t);
    return recent;
}

bool PairingGate::isKept(uint64_t failure, uint64_t now) const {
    return failure > now || now - failure < failureWindowNanoseconds_;
}

size_t PairingGate::recentFailureCount(State& state, const std::string& source, uint64_t now) const {
    auto found = state.failures.find(source);
    if (found == state.failures.end()) return 0;
    const auto& stored = found->second;
    if (std::none_of(stored.begin(), stored.end(), [&](uint64_t t) { return isKept(t, now); })) {
        state.failures.erase(found); // nothing of it can count any more
        return 0;
    }
    return recentFailures(state, source, now).size();
}

void PairingGate::appendFailure(State& state, const std::string& source, uint64_t now) const {
    // Concurrent handshakes read the clock before they take the lock, so a failure may arrive with an earlier
    // time than one already stored. Later times are kept (they count once `now` reaches them) rather than
    // pruned, or racing failures of one source would erase each other.
    std::vector<uint64_t> kept;
    if (auto found = state.failures.find(source); found != state.failures.end())
        std::copy_if(found->second.begin(), found->second.end(), std::back_inserter(kept),
                     [&](uint64_t t) { return isKept(t, now); });
    kept.insert(std::upper_bound(kept.begin(), kept.end(), now), now);
    // Only "at least maxFailuresPerSource recent" is ever asked, and the newest entries expire last, so keeping
    // the newest maxFailuresPerSource entries answers every query the same while bounding each list.
    size_t keep = static_cast<size_t>(std::max<int64_t>(configuration_.maxFailuresPerSource, 1));
    if (kept.size() > keep) kept.erase(kept.begin(), kept.end() - static_cast<ptrdiff_t>(keep));
    state.failures[source] = std::move(kept);

    // Drop sources with nothing left whenever the map has doubled since the last sweep: amortised constant
    // work per failure, and the map stays within twice the sources that failed recently.
    if (state.failures.size() >= std::max<size_t>(2 * state.sourcesAfterLastSweep, 16)) forgetExpired(state, now);

    // A hard cap as well: a flood from many sources (one IPv6 prefix holds plenty) must not grow the map while
    // all of them are recent. The source that failed least recently goes first; never the one just recorded.
    const size_t cap = static_cast<size_t>(std::max<int64_t>(configuration_.maxTrackedSources, 1));
    if (state.failures.size() > cap) forgetExpired(state, now);
    while (state.failures.size() > cap) {
        auto oldest = state.failures.end();
        for (auto entry = state.failures.begin(); entry != state.failures.end(); ++entry)
            if (entry->first != source &&
                (oldest == state.failures.end() || entry->second.back() < oldest->second.back()))
                oldest = entry;
        state.failures.erase(oldest);
    }
}

void PairingGate::forgetExpired(State& state, uint64_t now) const {
    std::erase_if(state.failures, [&](const auto& entry) {
        return std::none_of(entry.second.begin(), entry.second.end(), [&](uint64_t t) { return isKept(t, now); });
    });
    state.sourcesAfterLastSweep = state.failures.size();
}

bool PairingGate::isLimited(State& state, const std::string& source, uint64_t now, int64_t ownAttempts) const {
    int64_t attempts = 0;
    if (auto found = state.pending.find(source); found != state.pending.end()) attempts = found->second - ownAttempts;
    int64_t recent = static_cast<int64_t>(recentFailureCount(state, source, now));
    return recent + attempts >= configuration_.maxFailuresPerSource;
}

void PairingGate::checkPattern(const State& state, NoisePattern pattern, uint64_t now) const {
    if (pattern == NoisePattern::ik) return;
    if (!openElapsed(state, now)) throw Rejection(Rejection::Case::pairingClosed);
}

void PairingGate::openWindow(uint64_t at) {
    MutexLock guard(lock_);
    state_.windowOpenedAt = at;
    state_.pairingsThisWindow = 0;
    state_.failures.clear();
    state_.sourcesAfterLastSweep = 0;
}

void PairingGate::closeWindow() {
    MutexLock guard(lock_);
    state_.windowOpenedAt.reset();
}

bool PairingGate::isWindowOpen(uint64_t at) {
    MutexLock guard(lock_);
    return openElapsed(state_, at).has_value();
}

double PairingGate::windowRemaining(uint64_t at) {
    MutexLock guard(lock_);
    auto elapsed = openElapsed(state_, at);
    if (!elapsed) return 0;
    return std::max(0.0, configuration_.windowDuration - *elapsed);
}

void PairingGate::admit(NoisePattern pattern, const std::string& source, uint64_t at) {
    MutexLock guard(lock_);
    if (isLimited(state_, source, at, 0)) throw Rejection(Rejection::Case::rateLimited);
    checkPattern(state_, pattern, at);
}

void PairingGate::admit(NoisePattern pattern, const Attempt& attempt, uint64_t at) {
    MutexLock guard(lock_);
    auto found = state_.attempts.find(attempt.id_);
    int64_t own = found != state_.attempts.end() && found->second.inPendingCount ? 1 : 0;
    if (isLimited(state_, attempt.source(), at, own)) throw Rejection(Rejection::Case::rateLimited);
    checkPattern(state_, pattern, at);
}

PairingGate::Attempt PairingGate::beginAttempt(const std::string& source, uint64_t at, std::function<void()> giveWay) {
    std::function<void()> displaced;
    uint64_t id;
    {
        MutexLock guard(lock_);
        // A refused source is answered at once and holds nothing: waiting for its first bytes would let a
        // rate-limited peer keep a place for the whole message deadline.
        if (isLimited(state_, source, at, 0)) throw Rejection(Rejection::Case::rateLimited);
        if (static_cast<int64_t>(state_.attempts.size()) >= configuration_.maxPendingHandshakes) {
            // The newest silent attempt gives way, as the newest does under a full backlog; attempts whose peer has
            // sent its first message (a paired key is proved by it) are never cut.
            auto victim = std::find_if(state_.attempts.rbegin(), state_.attempts.rend(), [](const auto& entry) {
                return entry.second.giveWay && !entry.second.firstMessageRead;
            });
            if (victim == state_.attempts.rend()) throw Rejection(Rejection::Case::rateLimited);
            displaced = std::move(victim->second.giveWay);
            release(state_, victim->first);
        }
        id = state_.nextAttempt++;
        state_.attempts.emplace(id, Pending{source, std::move(giveWay), false});
        state_.pending[source] += 1;
    }
    if (displaced) displaced();
    return Attempt(this, id, source);
}

bool PairingGate::release(State& state, uint64_t id) const {
    auto found = state.attempts.find(id);
    if (found == state.attempts.end()) return false;
    uncount(state, found->second);
    state.attempts.erase(found);
    return true;
}

void PairingGate::uncount(State& state, Pending& attempt) const {
    if (!attempt.inPendingCount) return;
    attempt.inPendingCount = false;
    auto source = state.pending.find(attempt.source);
    if (source != state.pending.end() && --source->second == 0) state.pending.erase(source);
}

void PairingGate::endAttempt(uint64_t id) {
    std::function<void()> giveWay; // released outside the lock: it may hold the last reference to a stream
    MutexLock guard(lock_);
    if (auto found = state_.attempts.find(id); found != state_.attempts.end())
        giveWay = std::move(found->second.giveWay);
    release(state_, id);
}

PairingGate::Attempt::~Attempt() {
    if (gate_) gate_->endAttempt(id_);
}

void PairingGate::Attempt::firstMessageRead() {
    if (!gate_) return;
    MutexLock guard(gate_->lock_);
    if (auto found = gate_->state_.attempts.find(id_); found != gate_->state_.attempts.end())
        found->second.firstMessageRead = true;
}

void PairingGate::Attempt::recordFailure(uint64_t at) {
    if (!gate_) return;
    MutexLock guard(gate_->lock_);
    auto found = gate_->state_.attempts.find(id_);
    if (found == gate_->state_.attempts.end()) return; // it gave way: cut by the host, not failed by its peer
    // Counted once: as the failure, no longer also as an attempt in progress.
    gate_->uncount(gate_->state_, found->second);
    gate_->appendFailure(gate_->state_, source_, at);
}

bool PairingGate::Attempt::gaveWay() const {
    if (!gate_) return false;
    MutexLock guard(gate_->lock_);
    return gate_->state_.attempts.count(id_) == 0;
}

int64_t PairingGate::pendingAttemptCount() {
    MutexLock guard(lock_);
    return static_cast<int64_t>(state_.attempts.size());
}

void PairingGate::recordPairing() {
    MutexLock guard(lock_);
    if (state_.pairingsThisWindow < INT64_MAX) state_.pairingsThisWindow += 1;
}

void PairingGate::recordFailure(const std::string& source, uint64_t at) {
    MutexLock guard(lock_);
    appendFailure(state_, source, at);
}

bool PairingGate::allows(const std::string& source, uint64_t at) {
    MutexLock guard(lock_);
    return !isLimited(state_, source, at, 0);
}

size_t PairingGate::trackedSourceCount() {
    MutexLock guard(lock_);
    return state_.failures.size();
}

} // namespace kestrune
