#pragma once

#include <functional>
#include <string>

namespace kestrune {

// What the host needs of a software-update mechanism: start at launch, a can-check flag with change
// notification, a check the user starts, and its own answer to the user.
class UpdateBackend {
public:
    // The answer of one user-started check.
    struct Outcome {
        enum class Case { upToDate, available, failed };
        Case kind = Case::failed;
        std::string version; // available: the newer version
        std::string pageURL; // available: its release page (https), may be empty
        std::string error;   // failed: what happened and what to do, for the user
        std::string detail;  // failed: the underlying library's own words and code, for the log

        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    virtual ~UpdateBackend() = default;
    virtual void start() = 0;
    // True when a check may start now.
    virtual bool canCheck() const = 0;
    // Called, from any thread, after canCheck() may have changed.
    virtual void setOnCanCheckChanged(std::function<void()> changed) = 0;
    // Starts a check; its answer goes to the backend's presenter. Does nothing while a check runs.
    virtual void checkForUpdates() = 0;
};

} // namespace kestrune
