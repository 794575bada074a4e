/*
 * Keeps values in a map owned by the object: set replaces what the key held, and object returns
 * nullopt for a key that was never set.
 */
#pragma once

#include "KestrunePlatform/Desktop/SettingsStore.hpp"

#include <map>

namespace kestrune {

// Forgets everything with the process; never throws.
class FakeSettingsStore final : public SettingsStore {
public:
    std::optional<Json> object(const std::string& key) const override {
        auto found = values_.find(key);
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }
    void set(const std::string& key, Json value) override { values_[key] = std::move(value); }

private:
    std::map<std::string, Json> values_;
};

} // namespace kestrune
