#pragma once

#include "KestrunePlatform/Capture/CaptureSystem.hpp"

#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <string>

struct xcb_connection_t;

namespace kestrune {

// Capture of RandR monitors on an X server: MIT-SHM reads of the monitor's area at most at the requested rate,
// the XFixes cursor composited over it, XDamage to tell a changed area from an idle one, and conversion to NV12
// BT.709 video range: an own converter on persistent worker threads when the picture keeps its size, libswscale
// on its slice threads when it is scaled (aspect kept, black bars).
// Every stream has its own connection, so a stream's failure touches nothing else; X errors come back per
// request (xcb), and no process-wide error handler is installed.
class X11CaptureSystem : public CaptureSystem {
public:
    // An empty name opens $DISPLAY. Throws CaptureSystemError when the display cannot be opened or lacks
    // RandR 1.5, MIT-SHM, XDamage or XFixes.
    static std::shared_ptr<X11CaptureSystem> open(const std::string& displayName = {});
    ~X11CaptureSystem() override;
    X11CaptureSystem(const X11CaptureSystem&) = delete;
    X11CaptureSystem& operator=(const X11CaptureSystem&) = delete;

    std::vector<CaptureDisplay> shareableDisplays() override;
    std::unique_ptr<CaptureStream> startStream(const CaptureDisplay& display, const Configuration& configuration,
                                               std::shared_ptr<SerialQueue> queue, Output output) override;

    // Streams started later read only the rows that XDamage reports as changed (the default) or, off, the whole
    // area at every frame; for measuring one against the other.
    void setReadsChangedRowsOnly(bool on) { readsChangedRowsOnly_ = on; }

    // The threads of each stream's converter (own workers or libswscale's slice threads).
    static int converterThreads();

private:
    X11CaptureSystem(xcb_connection_t* connection, int screenNumber, std::string displayName)
        : connection_(connection), screenNumber_(screenNumber), displayName_(std::move(displayName)) {}

    Mutex lock_; // one request stream on the connection
    xcb_connection_t* const connection_ KESTRUNE_GUARDED_BY(lock_);
    int screenNumber_;
    std::string displayName_;
    bool readsChangedRowsOnly_ = true;
};

} // namespace kestrune
