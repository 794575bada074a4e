#pragma once

#include "KestruneKit/Input/DisplayDirectory.hpp"
#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace kestrune {

class X11Connection;

// The X display's RandR monitors as displays. A display identifier is the monitor's name atom, which names
// physical outputs and monitors without outputs alike. Global points are root-window pixels on X, so a mode's
// width in points is its monitor's width, and its width in pixels is the share of the output's mode that the
// monitor covers. X errors of its connection (an output that vanished mid-query) stay with it; once the connection
// is lost every display is gone.
class RandRDisplayDirectory : public DisplayDirectory {
public:
    struct Error : std::exception {
        enum class Case { cannotOpenDisplay, noRandR };
        Case kind = Case::cannotOpenDisplay;
        Error() = default;
        explicit Error(Case kind) : kind(kind) {}
        const char* what() const noexcept override;
        friend bool operator==(const Error& a, const Error& b) { return a.kind == b.kind; }
    };

    // An empty name opens $DISPLAY. Throws Error.
    static std::shared_ptr<RandRDisplayDirectory> open(const std::string& displayName = {});
    ~RandRDisplayDirectory() override;
    RandRDisplayDirectory(const RandRDisplayDirectory&) = delete;
    RandRDisplayDirectory& operator=(const RandRDisplayDirectory&) = delete;

    Rect bounds(uint32_t displayID) const override;
    std::optional<DisplayMode> currentMode(uint32_t displayID) const override;

    // The active monitors, the primary one first.
    std::vector<uint32_t> displayIDs() const;

    bool connectionLost() const;

    // The pixels across a monitor showing a mode under a RandR rotation: a quarter turn swaps width and height.
    static int64_t modePixelWidth(uint32_t modeWidth, uint32_t modeHeight, uint16_t rotation);

protected:
    explicit RandRDisplayDirectory(std::unique_ptr<X11Connection> connection);

    mutable Mutex lock_; // one request stream per connection
    const std::unique_ptr<X11Connection> connection_ KESTRUNE_GUARDED_BY(lock_);
};

} // namespace kestrune
