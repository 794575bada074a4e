#pragma once

#include "KestruneKit/Support/Json.hpp"
#include "KestrunePlatform/Display/DisplayServer.hpp"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct xcb_connection_t;

namespace kestrune {

class DesktopRecord;

// The display server over X11 RandR 1.5 (xcb) on $DISPLAY. A display is a RandR monitor of the screen and its
// identifier is the monitor's name atom (an output's automatic monitor is named after the output), the same
// identifier the kit's RandR display directory and the capture layer use. Vendor and name come from the EDID of
// the monitor's first output, built-in means an eDP, LVDS or DSI connector, main means the primary monitor.
// Mirroring points the physical CRTCs at the master's area inside one server grab (a mode of the master's size
// where the output has one, else its own mode scaled by a CRTC transform); a configuration belongs to the thread
// that began it, which must not use another X connection until it completes (the server is grabbed). Virtual
// displays are monitors without outputs placed right of the others. Monitor changes by other clients send no
// RandR event, so the event thread also reads the monitor list every half second. Everything this process changes is
// undone by restorePermanentConfiguration(), by the destructor, and at exit (restoreAllForExit()).
class X11DisplayServer final : public DisplayServer, public std::enable_shared_from_this<X11DisplayServer> {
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
    static std::shared_ptr<X11DisplayServer> open(const std::string& displayName = {});
    ~X11DisplayServer() override;
    X11DisplayServer(const X11DisplayServer&) = delete;
    X11DisplayServer& operator=(const X11DisplayServer&) = delete;

    // Undoes what every open server of this process changed: mirrored CRTCs, moved monitors, the primary output,
    // the screen size, and its virtual displays. Runs at normal exit by itself; the host's SIGINT/SIGTERM path
    // calls it from the thread its handler wakes (it sends X requests, so never from inside a signal handler).
    static void restoreAllForExit();

    // Keeps what this server changes (the layout to restore, the virtual displays it made) as one part of
    // `record`, written before each change, so that a host started after this process was killed can undo it.
    // Call it before the first change.
    void recordChangesIn(std::shared_ptr<DesktopRecord> record);
    // Undoes on `display` what a layout part of a dead process's record says it changed; one line per repair.
    // Throws what the part's reading throws for a malformed part.
    static std::vector<std::string> repairFromRecord(const Json& part, const std::string& display);

    // Called once, on whichever thread notices, when the connection to the X server is lost; every later call
    // answers as if no display were online and configurations fail with connectionLost.
    void setConnectionLostHandler(std::function<void()> handler);
    bool isConnectionLost() const;

    // Output names (RandR's connector names) of a display: eDP-1, HDMI-1, screen; empty for a monitor without
    // outputs.
    std::vector<std::string> outputNames(DisplayID display) const;
    // The screen's current pixel size.
    std::pair<uint32_t, uint32_t> screenSize() const;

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

    // Parses an EDID block: the manufacturer id (0 when the block is not an EDID) and the monitor name
    // descriptor ("" when there is none).
    static uint32_t edidVendor(const std::vector<uint8_t>& edid);
    static std::string edidName(const std::vector<uint8_t>& edid);
    static bool isBuiltinConnector(const std::string& outputName);

    struct Connection; // the request connection and what this process changed on it
    struct Watcher;    // the notify-event thread and the observers
private:
    class X11Configuration;
    class X11Virtual;

    X11DisplayServer(std::shared_ptr<Connection> connection, std::shared_ptr<Watcher> watcher);
    void reportLostIfNeeded() const;

    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Watcher> watcher_;
    std::thread thread_;
};

} // namespace kestrune
