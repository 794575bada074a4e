#pragma once

#include "KestruneKit/Wire/Frame.hpp"
#include "KestruneKit/Wire/InputMessage.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace kestrune {

// Input channel frames: seq u32, clientTime u64, then the message body, big-endian, floats as their IEEE-754
// single-precision bits.
struct InputCodec {
    static constexpr int64_t headerLength = 12;
    static constexpr int64_t maxTextBytes = 65'535;

    struct Error : std::exception {
        enum class Case { wrongChannel, unknownType, trailingBytes, badEnum, textTooLong, truncated, invalidUTF8 };
        Case kind = Case::truncated;
        std::optional<Channel> channel; // wrongChannel
        uint8_t type = 0;               // unknownType
        int64_t count = 0;              // trailingBytes, textTooLong
        std::string field;              // badEnum: "button" or "phase"
        uint8_t value = 0;              // badEnum

        static Error wrongChannel(Channel channel);
        static Error unknownType(uint8_t type);
        static Error trailingBytes(int64_t count);
        static Error badEnum(std::string field, uint8_t value);
        static Error textTooLong(int64_t count);
        static Error truncated();
        static Error invalidUTF8();

        // The case name and its values: truncated, unknownType(7), badEnum(field: "button", value: 4).
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }
        friend bool operator==(const Error& a, const Error& b) {
            return a.kind == b.kind && a.channel == b.channel && a.type == b.type && a.count == b.count &&
                   a.field == b.field && a.value == b.value;
        }

    private:
        static Error make(Case kind, std::string description);
        static Error withCount(Case kind, const char* name, int64_t count);
        std::string description_;
    };

    // Throws textTooLong, or invalidUTF8 for a text that is not strict UTF-8 (it would not decode).
    static Frame encode(const InputEvent& event);
    // Throws Error; never anything else.
    static InputEvent decode(const Frame& frame);
};

} // namespace kestrune
