/*
 * Turns a client's geometry into a software display on the display server. create() checks the
 * limits, registers a descriptor and applies the settings with a single mode; a failure at any
 * step gives null. The server's handle belongs to the object, so the display goes when the object
 * does.
 */
#include "KestruneHost/Session/VirtualDisplay.hpp"

#include <cmath>

namespace kestrune {

// Also guards the casts to uint32_t below, where a negative size would wrap to a huge one.
bool VirtualDisplay::withinLimits(const DisplayGeometry& g) {
    return g.pixelWidth >= 1 && g.pixelWidth <= maxPixels && g.pixelHeight >= 1 && g.pixelHeight <= maxPixels &&
           g.scale >= 1 && g.scale <= maxScale && std::isfinite(g.refreshRate) && g.refreshRate > 0 &&
           g.refreshRate <= maxRefreshRate;
}

DisplayServer::VirtualDescriptor VirtualDisplay::descriptor(const DisplayGeometry& g, const std::string& name) {
    DisplayServer::VirtualDescriptor d;
    d.name = name;
    d.maxPixelsWide = uint32_t(g.pixelWidth);
    d.maxPixelsHigh = uint32_t(g.pixelHeight);
    // The physical size follows from the pixel count: 2,640 pixels come out as 254 mm.
    d.widthMillimeters = double(g.pixelWidth) * millimetresPerPixel;
    d.heightMillimeters = double(g.pixelHeight) * millimetresPerPixel;
    d.vendorID = vendorID;
    return d;
}

DisplayServer::VirtualSettings VirtualDisplay::settings(const DisplayGeometry& g) {
    DisplayServer::VirtualSettings s;
    s.hiDPI = g.scale > 1;
    // The mode is given in points, while the descriptor's maximum is in pixels; hiDPI marks the
    // difference for scales above 1.
    s.modes.push_back(DisplayServer::VirtualMode{uint32_t(g.pointWidth()), uint32_t(g.pointHeight()), g.refreshRate});
    return s;
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::create(const std::shared_ptr<DisplayServer>& server,
                                                       const DisplayGeometry& geometry, const std::string& name) {
    if (!withinLimits(geometry)) return nullptr;
    auto display = server->createVirtual(descriptor(geometry, name));
    if (!display) return nullptr;
    if (!display->applySettings(settings(geometry))) return nullptr; // dropping the handle removes the display
    return std::unique_ptr<VirtualDisplay>(new VirtualDisplay(geometry, std::move(display)));
}

} // namespace kestrune
