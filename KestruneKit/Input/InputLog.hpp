#pragma once

#include "KestruneKit/Wire/InputMessage.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace kestrune {

// A text form of input events: one JSON object per line, "#" comment lines and blank lines, with the sequence
// number counting on and the time carried over where a line leaves them out.
struct InputLog {
    struct Error : std::exception {
        enum class Case { badLine };
        Case kind = Case::badLine;
        int64_t line = 0; // 1-based
        std::string detail;

        static Error badLine(int64_t line, std::string detail);
        // "line 3: missing "kind""
        const char* what() const noexcept override { return message_.c_str(); }
        friend bool operator==(const Error& a, const Error& b) {
            return a.kind == b.kind && a.line == b.line && a.detail == b.detail;
        }

    private:
        std::string message_;
    };

    // Throws Error for the first bad line.
    static std::vector<InputEvent> parse(const std::string& text);
    // Throws JsonError (a float that is not finite).
    static std::string write(const std::vector<InputEvent>& events);
};

} // namespace kestrune
