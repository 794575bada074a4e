#pragma once

#include <string>
#include <sys/types.h>

namespace kestrune {

// A private Xvfb for a host started where no display is set: a large framebuffer (it cannot grow later) and
// -noreset, so the server outlives its first client. Stopped, by its process id, when this object goes.
class HeadlessDisplay {
public:
    static constexpr const char* framebuffer = "6000x2400x24";

    // True when neither $DISPLAY nor $WAYLAND_DISPLAY names a display.
    static bool needed();
    // Starts Xvfb on a free display number and sets $DISPLAY to it; empty `name()` when it could not start.
    HeadlessDisplay();
    ~HeadlessDisplay();
    HeadlessDisplay(const HeadlessDisplay&) = delete;
    HeadlessDisplay& operator=(const HeadlessDisplay&) = delete;

    // ":93", or empty.
    const std::string& name() const { return name_; }
    // Why it could not start; empty when it runs.
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }

private:
    std::string name_;
    std::string error_;
    pid_t pid_ = -1;
};

}  // namespace kestrune
