#pragma once

#include "KestrunePlatform/Display/DisplayServer.hpp"
#include "KestrunePlatform/Display/ReconfigurationObservers.hpp"

#include <map>
#include <mutex>
#include <set>

namespace kestrune {

// An in-memory display configuration for tests: displays can be plugged in from any thread, every step of a
// configuration can be made to fail, and the requests that reach it are recorded in order.
class FakeDisplayServer final : public DisplayServer, public std::enable_shared_from_this<FakeDisplayServer> {
public:
    struct Display {
        DisplayID id = 0;
        uint32_t vendor = 0;
        bool isBuiltin = false;
        bool isMain = false;
        std::string name;
        Rect bounds;
        std::optional<Mode> mode;
        DisplayID mirrors = 0;
    };

    // Where a configuration fails, with the code it reports.
    struct Failures {
        bool begin = false;
        int32_t origin = 0;
        std::map<DisplayID, int32_t> mirror; // configureMirror of that display
        int32_t complete = 0;
        std::set<DisplayID> refuseMirror; // completes, but the display does not take the mirror
        bool createVirtual = false;
        bool applySettings = false;
    };

    static std::shared_ptr<FakeDisplayServer> make() { return std::make_shared<FakeDisplayServer>(); }

    // Calls the observers on the calling thread with beginFlag|addFlag, then addFlag.
    void plug(const Display& display);
    void unplug(DisplayID id);
    void setFailures(Failures failures);
    // "begin", "origin <id> <x> <y>", "mirror <id> of <master>", "complete", "cancel", "restore",
    // "create <name> <w>x<h>", "settings <id> <w>x<h>@<Hz> hiDPI <0|1>", "remove <id>", in the order made.
    std::vector<std::string> requests() const;
    void clearRequests();
    std::optional<Display> display(DisplayID id) const;
    size_t observerCount() const;

    std::vector<DisplayID> onlineDisplays() const override;
    uint32_t vendorNumber(DisplayID display) const override;
    bool isBuiltin(DisplayID display) const override;
    bool isMain(DisplayID display) const override;
    std::string screenName(DisplayID display) const override;
    std::optional<Mode> displayMode(DisplayID display) const override;
    Rect bounds(uint32_t displayID) const override;
    BegunConfiguration beginConfiguration() override;
    DisplayID mirrorsDisplay(DisplayID display) const override;
    void restorePermanentConfiguration() override;
    ObserverID addReconfigurationObserver(ReconfigurationCallback callback) override;
    void removeReconfigurationObserver(ObserverID id) override;
    std::unique_ptr<VirtualHandle> createVirtual(const VirtualDescriptor& descriptor) override;
    bool isOwnVirtual(DisplayID display) const override;

private:
    class SimulatedConfiguration;
    class SimulatedVirtual;
    void record(std::string request);
    const Display* find(DisplayID id) const; // under lock_

    mutable std::mutex lock_;
    ReconfigurationObservers observers_;
    std::vector<Display> displays_;
    std::optional<std::vector<Display>> permanent_; // before the first completed configuration
    Failures failures_;
    std::vector<std::string> requests_;
    DisplayID nextVirtual_ = 0x1000;
    std::set<DisplayID> virtuals_; // made by createVirtual and not yet removed
};

} // namespace kestrune
