#pragma once

#include "KestruneKit/Support/Json.hpp"
#include "KestruneKit/Wire/InputMessage.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace kestrune {

// One line of the input log: a message with its optional sequence number and client time.
struct InputLogEntry {
    // Why a line does not decode; `detail` is the text the log reports for it.
    struct Error : std::exception {
        enum class Case { notJson, missingMember, wrongType, invalidValue };
        Case kind = Case::invalidValue;
        std::string detail;

        Error() = default;
        Error(Case kind, std::string detail) : kind(kind), detail(std::move(detail)) {}
        const char* what() const noexcept override { return detail.c_str(); }
        friend bool operator==(const Error& a, const Error& b) { return a.kind == b.kind && a.detail == b.detail; }
    };

    std::optional<uint32_t> seq;
    std::optional<uint64_t> time; // "t": nanoseconds of the client's clock
    InputMessage message;

    InputLogEntry() = default;
    InputLogEntry(std::optional<uint32_t> seq, std::optional<uint64_t> time, InputMessage message)
        : seq(seq), time(time), message(std::move(message)) {}

    // Absent seq and t are left out. Throws JsonError::notFinite for a float that is not finite, and
    // JsonError::wrongType for a text that is not UTF-8 (JSON cannot carry it).
    Json toJson() const;
    // Compact, sorted keys, "/" not escaped.
    std::string toLine() const;

    // Throws Error.
    static InputLogEntry fromJson(const Json& value);
    static InputLogEntry fromLine(const std::string& line);

    friend bool operator==(const InputLogEntry&, const InputLogEntry&) = default;
};

} // namespace kestrune
