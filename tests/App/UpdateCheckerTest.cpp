// The updater mirrors the backend's can-check flag on the main queue and passes checks on.
#include "KestruneHost/App/UpdateChecker.hpp"
#include "Fakes/Kit/ManualQueue.hpp"

#include <gtest/gtest.h>

using namespace kestrune;

namespace {

class ScriptedBackend final : public UpdateBackend {
public:
    void start() override {
        started = true;
        if (changed) changed();
    }
    bool canCheck() const override { return flag; }
    void setOnCanCheckChanged(std::function<void()> c) override { changed = std::move(c); }
    void checkForUpdates() override { ++checks; }

    bool started = false;
    bool flag = true;
    int checks = 0;
    std::function<void()> changed;
};

} // namespace

TEST(UpdateCheckerTest, CanCheckFollowsTheBackendOnTheMainQueue) {
    auto queue = std::make_shared<ManualQueue>();
    auto backend = std::make_shared<ScriptedBackend>();
    auto updater = std::make_shared<Updater>(queue, backend);
    int notified = 0;
    updater->onChange = [&] { ++notified; };
    updater->start();
    EXPECT_TRUE(backend->started);
    EXPECT_FALSE(updater->canCheck()); // not before the report has been applied
    queue->runUntilIdle();
    EXPECT_TRUE(updater->canCheck());
    EXPECT_EQ(notified, 1);
    // The value is read when the task runs, not when the report was made.
    backend->changed();
    backend->flag = false;
    queue->runUntilIdle();
    EXPECT_FALSE(updater->canCheck());
    EXPECT_EQ(notified, 2);
    backend->changed();
    queue->runUntilIdle();
    EXPECT_EQ(notified, 2); // no change, no notification
    updater->checkForUpdates();
    EXPECT_EQ(backend->checks, 1);
}

TEST(UpdateCheckerTest, InstalledMeansUnderUsrOrOpt) {
    EXPECT_TRUE(Updater::isInApplicationsFolder("/usr/bin/kestrune-host"));
    EXPECT_TRUE(Updater::isInApplicationsFolder("/opt/Kestrune/kestrune-host"));
    EXPECT_FALSE(Updater::isInApplicationsFolder("/home/ana/Downloads/kestrune-host"));
    EXPECT_FALSE(Updater::isInApplicationsFolder("/home/ana/usr/kestrune-host"));
}
