/*
 * Wraps the channel byte of a frame in a value type that knows its send priority and permitted
 * direction. A raw byte enters through fromRawValue, which turns away values outside the
 * enumeration, and leaves through rawValue; priority and direction are table lookups usable at
 * compile time.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace kestrune {

// The six frame channels. The raw value is the byte on the wire.
class Channel {
public:
    enum Case : uint8_t { control = 1, video = 2, input = 3, micAudio = 4, systemAudio = 5, clipboard = 6 };
    enum class Direction { clientToHost, hostToClient, both };

    // Left implicit, like the conversion back, so an enumerator can be passed where a Channel is
    // expected and a Channel can be switched on.
    constexpr Channel(Case value) : value_(value) {}

    static constexpr std::optional<Channel> fromRawValue(uint8_t raw) {
        // The cast below relies on this range alone, so it must follow the enumerators: 0 and 7
        // give nullopt, 6 gives clipboard.
        if (raw < 1 || raw > 6) return std::nullopt;
        return Channel(static_cast<Case>(raw));
    }
    static constexpr std::array<Channel, 6> allCases() {
        return {control, video, input, micAudio, systemAudio, clipboard};
    }

    constexpr uint8_t rawValue() const { return value_; }
    constexpr operator Case() const { return value_; }

    // NOLINTBEGIN(bugprone-branch-clone): one case per channel, read as a table
    // Send-queue index: 0 is served first, 3 last.
    constexpr int64_t priority() const {
        switch (value_) {
        case control:
            return 0;
        case video:
            return 3;
        case input:
            return 1;
        case micAudio:
            return 2;
        case systemAudio:
            return 2;
        case clipboard:
            return 1;
        }
        // Reached when value_ is none of the enumerators, which a cast can produce; such a value
        // is served last.
        return 3;
    }

    constexpr Direction direction() const {
        switch (value_) {
        case control:
            return Direction::both;
        case video:
            return Direction::hostToClient;
        case input:
            return Direction::clientToHost;
        case micAudio:
            return Direction::clientToHost;
        case systemAudio:
            return Direction::hostToClient;
        case clipboard:
            return Direction::both;
        }
        return Direction::both;
    }
    // NOLINTEND(bugprone-branch-clone)

    const char* name() const;

    friend constexpr bool operator==(Channel a, Channel b) { return a.value_ == b.value_; }
    friend constexpr bool operator==(Channel a, Case b) { return a.value_ == b; }

private:
    Case value_;
};

const char* directionName(Channel::Direction direction);

} // namespace kestrune
