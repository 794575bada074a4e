#pragma once

#include "KestruneKit/Wire/DisplayGeometry.hpp"
#include "KestrunePlatform/Display/DisplayServer.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace kestrune {

// A display that exists only in software, shaped like the client, for as long as this object lives. Main thread.
class VirtualDisplay {
public:
    static constexpr uint32_t vendorID = 0xEEEE;
    // A 264 pixels-per-inch panel.
    static constexpr double millimetresPerPixel = 25.4 / 264;
    static constexpr int64_t maxPixels = 16'384;
    static constexpr int64_t maxScale = 4;
    static constexpr double maxRefreshRate = 240;

    // Null when the geometry is outside the limits (it then never reaches the server) or the server refuses
    // the descriptor or the settings.
    static std::unique_ptr<VirtualDisplay> create(const std::shared_ptr<DisplayServer>& server,
                                                  const DisplayGeometry& geometry, const std::string& name);
    // Pixel sizes 1 to 16,384, an integer scale 1 to 4, a finite refresh rate above 0 and at most 240 Hz.
    static bool withinLimits(const DisplayGeometry& geometry);
    static DisplayServer::VirtualDescriptor descriptor(const DisplayGeometry& geometry, const std::string& name);
    static DisplayServer::VirtualSettings settings(const DisplayGeometry& geometry);

    const DisplayGeometry& geometry() const { return geometry_; }
    uint32_t displayID() const { return display_->displayID(); }

private:
    VirtualDisplay(DisplayGeometry geometry, std::unique_ptr<DisplayServer::VirtualHandle> display)
        : geometry_(geometry), display_(std::move(display)) {}

    DisplayGeometry geometry_;
    std::unique_ptr<DisplayServer::VirtualHandle> display_;
};

} // namespace kestrune
