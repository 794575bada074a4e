#pragma once

#include "KestruneKit/Input/SystemEvent.hpp"

namespace kestrune {

// Turns built events into real desktop input (XTest into the X display in the platform layer). Posting
// reports nothing: an event the desktop refuses is lost, as it would be on any input path.
class EventPoster {
public:
    virtual ~EventPoster() = default;
    virtual void post(const SystemEvent& event) = 0;
    // The session that fed this poster has ended: what it changed on the desktop for typing (a lock state,
    // characters lent to keys) may be given back, after the events already posted.
    virtual void endOfInput() {}
};

} // namespace kestrune
