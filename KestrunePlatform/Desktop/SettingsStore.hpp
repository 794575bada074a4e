#pragma once

#include "KestruneKit/Support/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kestrune {

// The per-user key-value store of the host's settings. Main thread only.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    // The stored value, absent when the key is not stored.
    virtual std::optional<Json> object(const std::string& key) const = 0;
    // Writes through at once; throws the store's error when the change could not be kept on disk, and then still
    // holds the value for this run.
    virtual void set(const std::string& key, Json value) = 0;

    // Integer reading: an absent or non-numeric value reads as 0; Booleans as 0 or 1; fractions truncate and
    // numbers beyond 64 bits saturate; a text reads its leading decimal integer.
    int64_t integer(const std::string& key) const;
    // Absent unless a text is stored.
    std::optional<std::string> string(const std::string& key) const;
    void setBool(const std::string& key, bool value) { set(key, Json(value)); }
    void setInteger(const std::string& key, int64_t value) { set(key, Json(value)); }
};

} // namespace kestrune
