#pragma once

#include "KestruneKit/Input/EventSink.hpp"

#include <vector>

namespace kestrune {

// Keeps the posted events in order instead of touching the desktop.
class FakeEventSink final : public EventSink {
public:
    void post(const InjectedEvent& event) override { events_.push_back(event); }
    const std::vector<InjectedEvent>& events() const { return events_; }
    void clear() { events_.clear(); }

private:
    std::vector<InjectedEvent> events_;
};

} // namespace kestrune
