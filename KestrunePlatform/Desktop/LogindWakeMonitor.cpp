/*
 * Turns logind's sleep signal into a callback on a background thread that waits in poll between
 * bus messages. start() launches run(), which opens its own bus connection, subscribes, and then
 * alternates between draining queued messages and waiting for the bus socket or stopFd_. The
 * destructor writes to that eventfd, which ends the loop, and then joins the thread. A failure to
 * connect, subscribe or process messages is logged and ends the thread without a retry.
 */
#include "KestrunePlatform/Desktop/LogindWakeMonitor.hpp"

#include <cerrno>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <system_error>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace kestrune {

namespace {

// The signal carries true before sleep and false after resume, so only false runs the callback.
// sd-bus stores a "b" as an int; reading it into a bool would write past the variable.
int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
    if (!sleeping) (*static_cast<std::function<void()>*>(userdata))();
    return 0;
}

} // namespace

LogindWakeMonitor::LogindWakeMonitor(MonitorLog log)
    : log_(std::move(log)), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LogindWakeMonitor::~LogindWakeMonitor() {
    if (stopFd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
    }
    // The thread polls stopFd_ until it ends, so the descriptor may be closed only after the join.
    if (thread_.joinable()) thread_.join();
    if (stopFd_ >= 0) ::close(stopFd_);
}

void LogindWakeMonitor::start(std::function<void()> onWake) {
    // The thread stays joinable after run() has returned, so a later call does not restart a watch
    // that failed.
    if (thread_.joinable() || stopFd_ < 0) return;
    thread_ = std::thread([this, onWake = std::move(onWake)]() mutable { run(std::move(onWake)); });
}

void LogindWakeMonitor::run(std::function<void()> onWake) {
    // sd-bus objects are not thread-safe: this thread alone opens, uses and closes the connection.
    sd_bus* raw = nullptr;
    int r = sd_bus_open_system(&raw);
    if (r < 0 || !raw) {
        log_(std::string("host: no system bus (") + std::generic_category().message(-r) +
             "); wake from sleep is not watched");
        return;
    }
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, sd_bus_flush_close_unref);
    sd_bus_slot* slot = nullptr;
    r = sd_bus_match_signal(bus.get(), &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep", onPrepareForSleep, &onWake);
    if (r < 0) {
        log_(std::string("host: cannot watch logind (") + std::generic_category().message(-r) +
             "); wake from sleep is not watched");
        return;
    }
    std::unique_ptr<sd_bus_slot, decltype(&sd_bus_slot_unref)> match(slot, sd_bus_slot_unref);
    for (;;) {
        // Each call handles at most one step and returns above 0 while there may be more. Messages
        // sd-bus has already buffered no longer make the socket readable, so polling before the
        // queue is empty could leave them waiting.
        while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
        }
        if (r < 0) {
            log_(std::string("host: system bus lost (") + std::generic_category().message(-r) +
                 "); wake from sleep is not watched");
            return;
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus.get()), static_cast<short>(sd_bus_get_events(bus.get())), 0},
                         {stopFd_, POLLIN, 0}};
        uint64_t timeout = UINT64_MAX;
        // sd-bus asks to be woken for its own timeouts; a second is close enough for a signal watcher.
        int wait = sd_bus_get_timeout(bus.get(), &timeout) >= 0 && timeout != UINT64_MAX ? 1000 : -1;
        if (::poll(fds, 2, wait) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) return;
    }
}

} // namespace kestrune
