#pragma once

#include "KestruneKit/Input/EventPoster.hpp"

#include <vector>

namespace kestrune {

// Keeps every posted event, in order, instead of touching the desktop.
class FakeEventPoster final : public EventPoster {
public:
    void post(const SystemEvent& event) override { events_.push_back(event); }
    void endOfInput() override { ++endsOfInput_; }
    int endsOfInput() const { return endsOfInput_; }
    const std::vector<SystemEvent>& events() const { return events_; }
    void clear() { events_.clear(); }

private:
    std::vector<SystemEvent> events_;
    int endsOfInput_ = 0;
};

} // namespace kestrune
