#pragma once

#include "KestruneKit/Support/MainQueue.hpp"
#include "KestrunePlatform/Desktop/UpdateBackend.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace kestrune {

// The host's side of the update mechanism: starts it at launch, mirrors its can-check flag on the main thread
// (the menu's "Check for Updates…" follows it) and passes the user's request on. Main thread only; create with
// std::make_shared.
class Updater : public std::enable_shared_from_this<Updater> {
public:
    Updater(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<UpdateBackend> backend);

    // Starts the backend; its first can-check report arrives as a main-thread task.
    void start();
    bool canCheck() const { return canCheck_; }
    // Called on the main thread after canCheck changed.
    std::function<void()> onChange;
    void checkForUpdates();

    // Installed in a system location (/usr/ or /opt/): the settings window's launch-at-login note uses it.
    static bool isInApplicationsFolder();
    static bool isInApplicationsFolder(const std::filesystem::path& executable);

private:
    const std::shared_ptr<MainQueue> mainQueue_;
    const std::shared_ptr<UpdateBackend> backend_;
    bool canCheck_ = false;
};

} // namespace kestrune
