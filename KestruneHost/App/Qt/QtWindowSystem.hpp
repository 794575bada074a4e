#pragma once

#include "KestruneHost/Session/WindowSystem.hpp"

namespace kestrune {

// The session's windows as Qt windows. Main (GUI) thread only.
class QtWindowSystem : public WindowSystem {
public:
    std::unique_ptr<SessionWindow> openTestPattern(uint32_t displayID) override;
};

} // namespace kestrune
