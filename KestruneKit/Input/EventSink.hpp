#pragma once

#include "KestruneKit/Input/InjectedEvent.hpp"

namespace kestrune {

// Where the injector's events go. Posting reports nothing.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void post(const InjectedEvent& event) = 0;
};

} // namespace kestrune
