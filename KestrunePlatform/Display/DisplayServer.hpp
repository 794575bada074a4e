#pragma once

#include "KestruneKit/Input/DisplayDirectory.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// The desktop's display configuration: the online displays, their modes, configuration transactions
// (mirroring, origin), reconfiguration observers and virtual displays. On X11 the displays are the RandR 1.5
// monitors of the screen; a display identifier is the monitor's name atom, as the kit's RandR display directory
// and the capture layer use it. Global points are root-window pixels there.
class DisplayServer : public DisplayDirectory {
public:
    using DisplayID = uint32_t;

    // Error codes of the configuration calls: 0 is success, a positive code is the X error code of the request
    // that failed, a negative code a failure that has no X error.
    static constexpr int32_t success = 0;
    static constexpr int32_t connectionLost = -1;       // the connection to the server is gone
    static constexpr int32_t configurationRefused = -2; // the server answered a CRTC change with a failed status
    static constexpr int32_t doesNotFit = -3;           // the layout needs a larger screen than the server allows
    static constexpr int32_t noSuchDisplay = -4;        // the display is not online
    static constexpr int32_t cannotScanOut = -5;        // the display has no CRTC (a monitor without an output)

    // Reconfiguration flags; a callback whose flags hold addFlag without beginFlag reports a display
    // that has just come online.
    enum Flag : uint32_t {
        beginFlag = 1,
        movedFlag = 2,
        addFlag = 16,
        removeFlag = 32,
    };
    using ReconfigurationCallback = std::function<void(DisplayID display, uint32_t flags)>;
    using ObserverID = uint64_t;

    struct Mode {
        int64_t width = 0; // points
        int64_t height = 0;
        int64_t pixelWidth = 0;
        int64_t pixelHeight = 0;
        double refreshRate = 0; // Hz, 0 when unknown
        friend bool operator==(const Mode&, const Mode&) = default;
    };

    // One transaction: nothing is visible to other clients before complete(); dropping an open one cancels it.
    class Configuration {
    public:
        virtual ~Configuration() = default;
        // Moves the display so that its top-left corner is at (x, y); the display at the origin becomes main.
        virtual int32_t configureOrigin(DisplayID display, int32_t x, int32_t y) = 0;
        // The display shows the master's area; a master of 0 ends the display's mirroring.
        virtual int32_t configureMirror(DisplayID display, DisplayID master) = 0;
        // Applies the changes for this process only: restorePermanentConfiguration() (and the end of the
        // process) undoes them.
        virtual int32_t complete() = 0;
        virtual void cancel() = 0;
    };

    struct VirtualDescriptor {
        std::string name;
        uint32_t maxPixelsWide = 0;
        uint32_t maxPixelsHigh = 0;
        double widthMillimeters = 0;
        double heightMillimeters = 0;
        uint32_t vendorID = 0;
    };
    struct VirtualMode {
        uint32_t width = 0; // points
        uint32_t height = 0;
        double refreshRate = 0;
    };
    struct VirtualSettings {
        bool hiDPI = false;
        std::vector<VirtualMode> modes;
    };
    // A display that exists only in software, for as long as this object lives.
    class VirtualHandle {
    public:
        virtual ~VirtualHandle() = default;
        virtual DisplayID displayID() const = 0;
        // False when the server refuses the settings.
        virtual bool applySettings(const VirtualSettings& settings) = 0;
    };

    // The online displays, the main display (isMain) first.
    virtual std::vector<DisplayID> onlineDisplays() const = 0;
    // The EDID manufacturer id; 0 for a display without one.
    virtual uint32_t vendorNumber(DisplayID display) const = 0;
    virtual bool isBuiltin(DisplayID display) const = 0;
    virtual bool isMain(DisplayID display) const = 0;
    // "" for a display that is not online.
    virtual std::string screenName(DisplayID display) const = 0;
    virtual std::optional<Mode> displayMode(DisplayID display) const = 0;

    // A transaction, or, when none can be started, no transaction and the code of why.
    struct BegunConfiguration {
        std::unique_ptr<Configuration> configuration;
        int32_t error = success;
    };
    virtual BegunConfiguration beginConfiguration() = 0;
    // The display whose area this one shows; 0 for none.
    virtual DisplayID mirrorsDisplay(DisplayID display) const = 0;
    // Undoes every completed configuration of this process.
    virtual void restorePermanentConfiguration() = 0;

    // The callback runs on a thread of the server. Removing an observer waits for a call that is running
    // (unless it is removed from inside its own call).
    virtual ObserverID addReconfigurationObserver(ReconfigurationCallback callback) = 0;
    virtual void removeReconfigurationObserver(ObserverID id) = 0;

    // Null when the server refuses the descriptor.
    virtual std::unique_ptr<VirtualHandle> createVirtual(const VirtualDescriptor& descriptor) = 0;
    // Whether the display is a virtual display this server object made and still holds.
    virtual bool isOwnVirtual(DisplayID display) const = 0;

    // The kit's view of a display: points are pixels on X.
    std::optional<DisplayMode> currentMode(uint32_t displayID) const override {
        auto mode = displayMode(displayID);
        if (!mode) return std::nullopt;
        return DisplayMode{mode->pixelWidth, mode->width};
    }
};

} // namespace kestrune
