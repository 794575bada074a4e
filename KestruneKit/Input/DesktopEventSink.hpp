#pragma once

#include "KestruneKit/Input/EventPoster.hpp"
#include "KestruneKit/Input/EventSink.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace kestrune {

// Turns each injected event into a desktop event and hands it to the poster (XTest in the platform layer).
class DesktopEventSink final : public EventSink {
public:
    // "KSTR", stamped into every event so this system's own events can be told apart.
    static constexpr int64_t userDataTag = 0x4B535452;

    // Without a poster nothing is posted.
    explicit DesktopEventSink(std::shared_ptr<EventPoster> poster) : poster_(std::move(poster)) {}

    void post(const InjectedEvent& event) override;

    // The desktop event for an injected one; absent where none is built (an empty text).
    static std::optional<SystemEvent> build(const InjectedEvent& event);

private:
    std::shared_ptr<EventPoster> poster_;
};

} // namespace kestrune
