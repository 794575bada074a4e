#pragma once

#include "KestruneKit/Wire/InputMessage.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune {

// A message with the client time it stands for.
struct InputMessagePending {
    uint64_t time = 0;
    InputMessage message;
    friend bool operator==(const InputMessagePending&, const InputMessagePending&) = default;
};

// Client side, before encoding: lets at most one pointer move, one scroll and one magnify through per frame
// interval, merging what arrives in between; discrete input goes out at once after everything pending, so the
// order of input is kept. Times are the caller's, in nanoseconds of the client's clock.
struct InputCoalescer {
    using Pending = InputMessagePending;

    struct PendingMove {
        float x, y;
        uint64_t time;
    };
    struct PendingScroll {
        float x, y, dx, dy;
        ScrollPhase phase;
        uint64_t time;
    };
    struct PendingMagnify {
        float x, y, scale;
        uint64_t time;
    };

    uint64_t frameInterval = 0;
    std::optional<PendingMove> pendingMove;
    uint64_t lastMoveSent = 0;
    std::optional<PendingScroll> pendingScroll;
    uint64_t lastScrollSent = 0;
    std::optional<PendingMagnify> pendingMagnify;
    uint64_t lastMagnifySent = 0;

    // 1 s / rate, rounded; a rate of 1 Hz or less (or not a number) gives one second.
    explicit InputCoalescer(double refreshRate);

    bool hasPending() const { return pendingMove || pendingScroll || pendingMagnify; }

    std::vector<Pending> move(float x, float y, uint64_t at);
    std::vector<Pending> scroll(float x, float y, float dx, float dy, ScrollPhase phase, uint64_t at);
    std::vector<Pending> magnify(float x, float y, float scaleDelta, ScrollPhase phase, uint64_t at);
    std::vector<Pending> discrete(const InputMessage& message, uint64_t at);
    // Emits what is due; called on the caller's frame timer.
    std::vector<Pending> flush(uint64_t at);
    // Drops the pending items; the last-sent times stay.
    void reset();

private:
    // A "now" before the last sent time wraps around and counts as elapsed.
    bool elapsed(uint64_t lastSent, uint64_t now) const { return now - lastSent >= frameInterval; }
    void emitMove(std::vector<Pending>& out);
    void emitScroll(std::vector<Pending>& out);
    void emitMagnify(std::vector<Pending>& out);
};

} // namespace kestrune
