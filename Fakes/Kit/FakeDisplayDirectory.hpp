/*
 * Answers bounds and mode lookups from a map that callers fill with set and remove; it takes no
 * lock, so use from several threads needs outside ordering.
 */
#pragma once

#include "KestruneKit/Input/DisplayDirectory.hpp"

#include <map>

namespace kestrune {

// A fixed table of displays, for tests and for callers that know their displays already.
class FakeDisplayDirectory final : public DisplayDirectory {
public:
    struct Entry {
        Rect bounds;
        std::optional<DisplayMode> mode;
    };

    // Setting an ID again replaces both its bounds and its mode.
    void set(uint32_t displayID, Rect bounds, std::optional<DisplayMode> mode) {
        entries_[displayID] = Entry{bounds, mode};
    }
    void remove(uint32_t displayID) { entries_.erase(displayID); }

    Rect bounds(uint32_t displayID) const override {
        auto it = entries_.find(displayID);
        return it == entries_.end() ? Rect{} : it->second.bounds;
    }
    std::optional<DisplayMode> currentMode(uint32_t displayID) const override {
        auto it = entries_.find(displayID);
        // nullopt stands both for an unknown ID and for a display that was set without a mode.
        return it == entries_.end() ? std::nullopt : it->second.mode;
    }

private:
    std::map<uint32_t, Entry> entries_;
};

} // namespace kestrune
