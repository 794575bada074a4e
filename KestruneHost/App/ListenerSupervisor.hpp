#pragma once

#include "KestruneHost/App/HostSeams.hpp"
#include "KestruneHost/App/HostSettings.hpp"
#include "KestruneKit/Support/MainQueue.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrune {

// Keeps the host's one LAN listener running: starts it off the main thread, restarts it after it dies (backing
// off while it keeps flapping), checks it after a wake or when the network comes back, and owns the listener line
// the menu shows. Main thread only; the listener's own reports are moved onto the main queue.
class ListenerSupervisor : public std::enable_shared_from_this<ListenerSupervisor> {
public:
    using ListenerFactory = std::function<std::shared_ptr<HostListener>(uint16_t port, LANListener::Advertisement)>;
    // Runs blocking work off the main thread.
    using Runner = std::function<void(std::function<void()> work)>;
    using ConnectionHandler = std::function<void(const std::shared_ptr<TransportStream>&)>;

    ListenerSupervisor(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<HostSettings> settings,
                       ListenerFactory makeListener, Runner runDetached);
    ~ListenerSupervisor();
    ListenerSupervisor(const ListenerSupervisor&) = delete;
    ListenerSupervisor& operator=(const ListenerSupervisor&) = delete;

    // Any change of the status, the failed flag or the listener.
    std::function<void()> onChange;
    // Each accepted connection, on the main thread; closed at once when the handler is empty.
    ConnectionHandler onConnection;

    // Starts listening, advertised under this name and fingerprint; nothing is started before.
    void start(std::string hostName, std::string fingerprint);
    // The listener can never run (no identity, an unsafe environment): `status` says why.
    void refuse(std::string status);
    void checkListener(const std::string& reason);
    void pathUpdated(bool satisfied);
    // Advertised now, and by every listener started later.
    void setPairingOpen(bool open);

    const std::string& status() const { return status_; }
    bool failed() const { return failed_; }
    int64_t flaps() const { return flaps_; }
    const std::shared_ptr<HostListener>& listener() const { return listener_; }

private:
    void startListener();
    void listenerStarted(const std::shared_ptr<HostListener>& listener, uint16_t configuredPort,
                         const std::exception_ptr& error);
    void listenerDied(const std::shared_ptr<HostListener>& listener, const std::exception_ptr& error);
    void scheduleRestart();
    void cancelRestart();
    void changed();

    const std::shared_ptr<MainQueue> mainQueue_;
    const std::shared_ptr<HostSettings> settings_;
    const ListenerFactory makeListener_;
    const Runner runDetached_;

    std::optional<LANListener::Advertisement> advertisement_; // set by start()
    bool pairingOpen_ = false;
    std::string status_ = "Starting…";
    bool failed_ = false;
    std::shared_ptr<HostListener> listener_;
    bool pathIsSatisfied_ = true;
    std::optional<uint64_t> readySince_; // MonotonicClock nanoseconds
    int64_t flaps_ = 0;
    std::optional<MainQueue::TimerId> restart_;
};

} // namespace kestrune
