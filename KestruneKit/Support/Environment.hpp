#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kestrune {

// The one seam through which the kit reads the process environment, so tests can answer without setenv.
struct Environment {
    using Reader = std::function<std::optional<std::string>(const std::string& name)>;

    static std::optional<std::string> get(const std::string& name);

    // Tests only: every read goes through `reader` until reset.
    static void overrideForTesting(Reader reader);
    static void resetForTesting();
};

// Installs an override for its lifetime.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(Environment::Reader reader) { Environment::overrideForTesting(std::move(reader)); }
    ~ScopedEnvironment() { Environment::resetForTesting(); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
};

} // namespace kestrune
