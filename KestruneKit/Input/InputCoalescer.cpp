/*
 * Thins out pointer input by holding one pending move, scroll and magnify, each with its own
 * last-sent time. An incoming event merges into its slot and leaves at once if a frame interval
 * has passed; otherwise it waits for a later event or flush(). Starts, ends and discrete messages
 * go out immediately, behind what they must not overtake.
 */
#include "KestruneKit/Input/InputCoalescer.hpp"

#include <cmath>

namespace kestrune {

InputCoalescer::InputCoalescer(double refreshRate) {
    // NaN fails the comparison and also falls back to 1 Hz. A rate of 60 gives 16,666,667 ns.
    double rate = refreshRate > 1 ? refreshRate : 1.0;
    frameInterval = uint64_t(std::round(1e9 / rate)); // within [0, 1e9]
}

void InputCoalescer::emitMove(std::vector<Pending>& out) {
    if (!pendingMove) return;
    lastMoveSent = pendingMove->time;
    out.push_back({pendingMove->time, InputMessage::PointerMove{pendingMove->x, pendingMove->y}});
    pendingMove.reset();
}

void InputCoalescer::emitScroll(std::vector<Pending>& out) {
    if (!pendingScroll) return;
    const auto& s = *pendingScroll;
    // s refers into pendingScroll, so everything is read from it before the reset.
    lastScrollSent = s.time;
    out.push_back({s.time, InputMessage::Scroll{s.x, s.y, s.dx, s.dy, s.phase}});
    pendingScroll.reset();
}

void InputCoalescer::emitMagnify(std::vector<Pending>& out) {
    if (!pendingMagnify) return;
    const auto& m = *pendingMagnify;
    lastMagnifySent = m.time;
    out.push_back({m.time, InputMessage::Magnify{m.x, m.y, m.scale, ScrollPhase::changed}});
    pendingMagnify.reset();
}

std::vector<InputCoalescer::Pending> InputCoalescer::move(float x, float y, uint64_t at) {
    // Positions are absolute, so the newest one simply replaces a waiting one.
    pendingMove = PendingMove{x, y, at};
    if (!elapsed(lastMoveSent, at)) return {};
    std::vector<Pending> out;
    emitMove(out);
    return out;
}

std::vector<InputCoalescer::Pending> InputCoalescer::scroll(float x, float y, float dx, float dy, ScrollPhase phase,
                                                            uint64_t at) {
    std::vector<Pending> out;
    // A start or end is not merged or delayed; the waiting deltas go first so that they stay
    // inside their own gesture.
    if (phase == ScrollPhase::began || phase == ScrollPhase::ended) {
        emitMove(out);
        emitScroll(out);
        out.push_back({at, InputMessage::Scroll{x, y, dx, dy, phase}});
        lastScrollSent = at;
        return out;
    }
    std::vector<Pending> scrolls;
    float sumX = dx, sumY = dy;
    // Deltas of different phases are not summed. The waiting scroll is sent and its time becomes
    // the last-sent time, so the new one follows in the same call only if it is a full interval
    // later.
    if (pendingScroll && pendingScroll->phase != phase) {
        emitScroll(scrolls);
    } else if (pendingScroll) {
        sumX = pendingScroll->dx + dx;
        sumY = pendingScroll->dy + dy;
    }
    // Deltas add up while position and time are the newest: dy 3 and then 4 waits as a single 7.
    pendingScroll = PendingScroll{x, y, sumX, sumY, phase, at};
    if (elapsed(lastScrollSent, at)) emitScroll(scrolls);
    if (scrolls.empty()) return {};
    // The pending move leads, so the pointer is in place before the scroll; if no scroll goes out,
    // the move keeps waiting.
    emitMove(out);
    out.insert(out.end(), scrolls.begin(), scrolls.end());
    return out;
}

std::vector<InputCoalescer::Pending> InputCoalescer::magnify(float x, float y, float scaleDelta, ScrollPhase phase,
                                                             uint64_t at) {
    std::vector<Pending> out;
    if (phase != ScrollPhase::changed) {
        emitMove(out);
        emitMagnify(out);
        out.push_back({at, InputMessage::Magnify{x, y, scaleDelta, phase}});
        lastMagnifySent = at;
        return out;
    }
    // Successive relative changes multiply.
    float scale = pendingMagnify ? (scaleDelta + 1.0f) * (pendingMagnify->scale + 1.0f) - 1.0f : scaleDelta;
    // Two changes of 0.1 give 1.1 * 1.1 - 1 = 0.21, not 0.2.
    pendingMagnify = PendingMagnify{x, y, scale, at};
    if (!elapsed(lastMagnifySent, at)) return {};
    emitMove(out);
    emitMagnify(out);
    return out;
}

std::vector<InputCoalescer::Pending> InputCoalescer::discrete(const InputMessage& message, uint64_t at) {
    std::vector<Pending> out;
    emitMove(out);
    emitScroll(out);
    emitMagnify(out);
    out.push_back({at, message});
    return out;
}

std::vector<InputCoalescer::Pending> InputCoalescer::flush(uint64_t at) {
    std::vector<Pending> out;
    // Each slot is checked against its own timer; one not yet due stays pending.
    if (pendingMove && elapsed(lastMoveSent, at)) emitMove(out);
    if (pendingScroll && elapsed(lastScrollSent, at)) emitScroll(out);
    if (pendingMagnify && elapsed(lastMagnifySent, at)) emitMagnify(out);
    return out;
}

void InputCoalescer::reset() {
    pendingMove.reset();
    pendingScroll.reset();
    pendingMagnify.reset();
}

} // namespace kestrune
