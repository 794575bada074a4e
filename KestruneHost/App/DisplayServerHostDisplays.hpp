#pragma once

#include "KestruneHost/App/HostSeams.hpp"
#include "KestrunePlatform/Display/DisplayServer.hpp"

#include <memory>

namespace kestrune {

// The host model's view of a display server: the online displays with their names (the host's own virtual
// displays left out), and one report per
// finished reconfiguration (the server's begin notices are not passed on).
class DisplayServerHostDisplays final : public HostDisplays {
public:
    explicit DisplayServerHostDisplays(std::shared_ptr<DisplayServer> server) : server_(std::move(server)) {}

    std::vector<OnlineDisplay> onlineDisplays() override;
    Token observeReconfiguration(std::function<void()> changed) override;

private:
    std::shared_ptr<DisplayServer> server_;
};

} // namespace kestrune
