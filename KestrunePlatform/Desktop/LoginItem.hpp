#pragma once

namespace kestrune {

// The host's registration to start when the user logs in. Main thread only.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual bool isEnabled() const = 0;
    // Both throw the mechanism's error when the registration could not be changed.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

} // namespace kestrune
