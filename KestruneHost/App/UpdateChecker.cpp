/*
 * Passes update requests to the backend and keeps a main-thread copy of its can-check flag, which
 * changes only in the task that start() has each report post.
 */
#include "KestruneHost/App/UpdateChecker.hpp"

#include "KestruneKit/Support/QueueAssert.hpp"
#include "KestrunePlatform/Desktop/AppInfo.hpp"

namespace kestrune {

Updater::Updater(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<UpdateBackend> backend)
    : mainQueue_(std::move(mainQueue)), backend_(std::move(backend)) {}

void Updater::start() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    // The backend keeps this callback and the updater owns the backend, so a strong pointer would
    // be a cycle.
    std::weak_ptr<Updater> weak = weak_from_this();
    auto queue = mainQueue_;
    // The flag is read again on the main thread, not taken from the report.
    backend_->setOnCanCheckChanged([weak, queue] {
        queue->post([weak] {
            auto self = weak.lock();
            if (!self) return;
            KESTRUNE_ASSERT_ON(*self->mainQueue_);
            bool now = self->backend_->canCheck();
            // Repeated reports of the same value do not call onChange.
            if (now == self->canCheck_) return;
            // Stored first, so a handler reading canCheck() sees the new value.
            self->canCheck_ = now;
            if (self->onChange) self->onChange();
        });
    });
    backend_->start();
}

void Updater::checkForUpdates() {
    KESTRUNE_ASSERT_ON(*mainQueue_);
    backend_->checkForUpdates();
}

bool Updater::isInApplicationsFolder() {
    return isInApplicationsFolder(AppInfo::executablePath());
}

bool Updater::isInApplicationsFolder(const std::filesystem::path& executable) {
    return AppInfo::isInSystemLocation(executable);
}

} // namespace kestrune
