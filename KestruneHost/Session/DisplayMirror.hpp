#pragma once

#include "KestruneHost/Session/DisplayInventory.hpp"
#include "KestruneKit/Input/Geometry.hpp"
#include "KestruneKit/Support/MainQueue.hpp"
#include "KestrunePlatform/Display/DisplayServer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// Mirrors the physical displays onto the session's virtual display in one configuration transaction that lasts
// only while the host runs, follows displays connected later, and restores the configuration at the end.
// Main thread only (the reconfiguration callback only posts to the main queue).
class DisplayMirror : public std::enable_shared_from_this<DisplayMirror> {
public:
    struct Outcome {
        enum class Case { mirrored, failed, nothingToMirror };
        Case kind = Case::nothingToMirror;
        std::shared_ptr<DisplayMirror> mirror; // mirrored
        std::string reason;                    // failed

        static Outcome mirroredBy(std::shared_ptr<DisplayMirror> mirror) {
            return {Case::mirrored, std::move(mirror), {}};
        }
        static Outcome failed(std::string reason) { return {Case::failed, nullptr, std::move(reason)}; }
        static Outcome nothingToMirror() { return {}; }
    };

    // Mirrors the physical displays among `displays` (other than the master) onto `master`.
    static Outcome start(const std::shared_ptr<DisplayServer>& server, const std::shared_ptr<MainQueue>& mainQueue,
                         uint32_t master, const std::vector<DisplayInventory::Display>& displays);
    // "<w>x<h> pt (<pw>x<ph> px, <Hz> Hz)" of the current mode, the refresh rate's fraction dropped; "no mode".
    static std::string modeText(const DisplayServer& server, uint32_t id);
    // The rectangle of aspect w : h centred on `in` that covers it; `in` itself for degenerate sizes.
    static Rect coverRect(int64_t pixelWidth, int64_t pixelHeight, Rect in);
    // "(x, y, width, height)", every number with at least one fractional digit.
    static std::string rectText(Rect rect);

    DisplayMirror(std::shared_ptr<DisplayServer> server, std::shared_ptr<MainQueue> mainQueue, uint32_t master);
    ~DisplayMirror();
    DisplayMirror(const DisplayMirror&) = delete;
    DisplayMirror& operator=(const DisplayMirror&) = delete;

    // Ends the mirroring and restores the configuration; runs once.
    void restore();

    uint32_t master() const { return master_; }
    const std::vector<uint32_t>& mirrored() const { return mirrored_; }
    bool restored() const { return restored_; }

private:
    std::vector<DisplayInventory::Display> candidates(const std::vector<DisplayInventory::Display>& displays) const;
    std::optional<std::string> configure(const std::vector<DisplayInventory::Display>& displays);
    void scheduleFollow();
    void followNewDisplays();
    void stopObserving();

    std::shared_ptr<DisplayServer> server_;
    std::shared_ptr<MainQueue> mainQueue_;
    uint32_t master_;
    std::vector<uint32_t> mirrored_;
    bool restored_ = false;
    bool followPending_ = false;
    std::optional<DisplayServer::ObserverID> observer_;
};

} // namespace kestrune
