#pragma once

#include "KestruneHost/App/HostSeams.hpp"
#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneKit/Secure/DeviceIdentity.hpp"
#include "KestruneKit/Secure/PairingGate.hpp"
#include "KestruneKit/Secure/PairingStore.hpp"
#include "KestruneKit/Secure/SecureSession.hpp"
#include "KestruneKit/Support/Completion.hpp"
#include "KestruneKit/Support/MainQueue.hpp"
#include "KestruneKit/Support/SerialQueue.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrune {

// Takes each accepted connection through the gate and the handshake: a place at the gate first, the handshake
// on a thread of its own (within a bound on how many run), refusals written on a queue of their own, the pairing
// panel asked to confirm a new tablet, and the stranger-log summary that keeps a flood of strangers out of the
// log. What the handshake yields goes back to the host through the callbacks. Main thread only; the handshakes
// run on the runner's threads and the refusals on the "refusals" queue, and both report back on the main queue.
class HandshakeRunner : public std::enable_shared_from_this<HandshakeRunner> {
public:
    // Runs blocking work off the main thread.
    using Runner = std::function<void(std::function<void()> work)>;

    // Handshake tasks that may run at once, those cut for a newer connection and not yet ended included; a
    // connection beyond them is closed at once. The gate's places are fewer: it decides who waits.
    static constexpr int64_t maxConcurrentHandshakes = 128;
    // Refusals waiting to be written or for the peer's first bytes; further refused connections are closed without
    // one, so refused peers cannot pile up open connections.
    static constexpr int64_t maxQueuedRefusals = 64;
    // How long a refused connection waits for the peer's first bytes before it is closed.
    static constexpr std::chrono::milliseconds refusalGrace{1000};

    struct Callbacks {
        // A change the menu shows.
        std::function<void()> changed;
        // A session runs and no stop was asked of it: an unpaired tablet's connection is then closed.
        std::function<bool()> sessionRunning;
        // The line for a refused or failed connection; the host shows it unless a session runs.
        std::function<void(std::string text)> failed;
        // A peer that authenticated and may have the session.
        std::function<void(const std::shared_ptr<TransportStream>&, const SecureSession&)> authenticated;
        // A pairing was accepted: the gate may have closed the window.
        std::function<void()> paired;
    };

    HandshakeRunner(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<PairingGate> gate,
                    std::shared_ptr<PairingPanelPresenter> pairingPanel, Runner runDetached, Callbacks callbacks);
    ~HandshakeRunner();
    HandshakeRunner(const HandshakeRunner&) = delete;
    HandshakeRunner& operator=(const HandshakeRunner&) = delete;

    // Connections are refused until the host has its identity and pairings.
    void ready(DeviceIdentity identity, std::string hostName, std::shared_ptr<PairingStore> pairings);
    void accept(const std::shared_ptr<TransportStream>& stream);

    // The time limit of each handshake: the pairing window plus 20 s.
    std::chrono::nanoseconds handshakeTimeout() const;
    int64_t handshakesRunning() const { return handshakesRunning_; }

    // "Too many failed attempts ...", "Pairing declined", ... for a failed handshake; a pairings file that could not
    // be written is named by `pairingsFile` (the standard place when empty).
    static std::string failureText(std::exception_ptr error, const std::filesystem::path& pairingsFile = {});

private:
    void runHandshake(const std::shared_ptr<TransportStream>& stream, PairingGate::Attempt attempt);
    // Lines about connections not (yet) authenticated go through the summary, so a flood cannot fill the log.
    void logAboutStranger(const std::string& source, const std::string& line);
    void scheduleStrangerLogFlush(uint64_t now);
    void refuseAtOnce(const std::shared_ptr<TransportStream>& stream, const std::string& source,
                      const std::exception_ptr& rejection);
    void confirm(const PairingRequest& request, Completion<PairingDecision> decision);
    void pairingDecided(const PairingRequest& request, PairingDecision decision, Completion<PairingDecision> answer);
    void handshakeFailed(const std::shared_ptr<TransportStream>& stream, const std::string& source,
                         const std::exception_ptr& error);

    const std::shared_ptr<MainQueue> mainQueue_;
    const std::shared_ptr<PairingGate> gate_;
    const std::shared_ptr<PairingPanelPresenter> pairingPanel_;
    const Runner runDetached_;
    const Callbacks callbacks_;

    std::optional<DeviceIdentity> identity_;
    std::string hostName_;
    std::shared_ptr<PairingStore> pairings_;
    int64_t handshakesRunning_ = 0; // begun and not yet reported on the main thread
    HostLogSummary strangerLog_;
    std::optional<MainQueue::TimerId> strangerLogFlush_;
    // Handshake tasks whose thread has not yet finished its work.
    std::shared_ptr<std::atomic<int64_t>> handshakeTasks_ = std::make_shared<std::atomic<int64_t>>(0);
    std::shared_ptr<SerialQueue> refusals_;
    std::shared_ptr<std::atomic<int64_t>> refusalsQueued_ = std::make_shared<std::atomic<int64_t>>(0);
};

} // namespace kestrune
