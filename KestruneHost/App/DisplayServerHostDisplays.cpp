#include "KestruneHost/App/DisplayServerHostDisplays.hpp"

#include "KestruneHost/Session/DisplayInventory.hpp"

namespace kestrune {

std::vector<HostDisplays::OnlineDisplay> DisplayServerHostDisplays::onlineDisplays() {
    std::vector<OnlineDisplay> displays;
    // The host's own virtual displays come and go with its sessions; they are not the desktop's displays.
    for (const auto& display : DisplayInventory::online(*server_))
        if (!display.isOwnVirtual) displays.push_back({display.id, display.name});
    return displays;
}

HostDisplays::Token DisplayServerHostDisplays::observeReconfiguration(std::function<void()> changed) {
    auto id = server_->addReconfigurationObserver([changed](DisplayServer::DisplayID, uint32_t flags) {
        if (!(flags & DisplayServer::beginFlag)) changed();
    });
    // Dropping the token removes the observer (waiting for a call that is running).
    std::weak_ptr<DisplayServer> weak = server_;
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto server = weak.lock()) server->removeReconfigurationObserver(id);
    });
}

} // namespace kestrune
