#pragma once

#include "KestruneHost/App/HandshakeRunner.hpp"
#include "KestruneHost/App/HostSeams.hpp"
#include "KestruneHost/App/HostSettings.hpp"
#include "KestruneHost/App/HostState.hpp"
#include "KestruneHost/App/ListenerSupervisor.hpp"
#include "KestruneHost/App/PairingWindow.hpp"
#include "KestruneHost/App/PermissionMonitor.hpp"
#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneHost/Session/HostSessionControl.hpp"
#include "KestruneKit/Secure/DeviceIdentity.hpp"
#include "KestruneKit/Secure/DeviceIdentityStore.hpp"
#include "KestruneKit/Secure/PairingGate.hpp"
#include "KestruneKit/Secure/PairingRecord.hpp"
#include "KestruneKit/Secure/PairingStore.hpp"
#include "KestruneKit/Secure/SecureSession.hpp"
#include "KestruneKit/Support/MainQueue.hpp"
#include "KestrunePlatform/Desktop/SystemMonitors.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kestrune {

// The host's central controller: identity, pairings, the one current session and the permission monitor, and
// the texts and flags the menu and the icon show; the listener's supervision, the pairing window and the
// handshakes are its parts, wired here. Every change is reported through onChange. Main thread only; the kit's
// calls are moved onto the main queue. Create it with create().
class HostModel : public std::enable_shared_from_this<HostModel> {
public:
    using ListenerFactory = ListenerSupervisor::ListenerFactory;
    // Runs blocking work (keychain, files, listener start, handshakes) off the main thread.
    using Runner = ListenerSupervisor::Runner;

    struct Dependencies {
        std::shared_ptr<MainQueue> mainQueue;
        std::shared_ptr<HostSettings> settings;
        std::string computerName; // empty: "this computer"
        std::shared_ptr<PermissionProbe> permissionProbe;
        std::shared_ptr<ScreenRecordingExplainer> explainer;
        std::shared_ptr<PairingPanelPresenter> pairingPanel;
        std::shared_ptr<HostDisplays> displays;
        std::shared_ptr<WakeMonitor> wakeMonitor;
        std::shared_ptr<NetworkPathMonitor> pathMonitor;
        std::function<std::shared_ptr<DeviceIdentityStore>()> identityStore;
        // Throws when the store cannot be located or opened.
        std::function<std::shared_ptr<PairingStore>()> openPairingStore;
        ListenerFactory makeListener;
        HostSessionFactory makeSession;
        Runner runDetached;
    };

    // The identity's Secret Service item.
    static constexpr const char* keychainService = "org.kestrune.KestruneHost.identity";
    static constexpr const char* keychainAccount = "device";
    // The handshake runner's bounds.
    static constexpr int64_t maxConcurrentHandshakes = HandshakeRunner::maxConcurrentHandshakes;
    static constexpr int64_t maxQueuedRefusals = HandshakeRunner::maxQueuedRefusals;
    static constexpr std::chrono::milliseconds refusalGrace = HandshakeRunner::refusalGrace;

    // The real platform for every dependency left empty: the pretty host name, keychain, pairings file, LAN
    // listener over Avahi, logind, rtnetlink, the X permission probe, detached threads. The session factory, panel,
    // explainer and displays have no default and must be given.
    static Dependencies standardDependencies(Dependencies given);
    // $XDG_DATA_HOME/Kestrune/pairings.json (~/.local/share when unset or not absolute), the folder created
    // 0700; throws std::filesystem::filesystem_error when the folder cannot be made.
    static std::filesystem::path pairingsPath();

    // Builds the model; never fails (a refusal to start is recorded).
    static std::shared_ptr<HostModel> create(Dependencies dependencies);
    ~HostModel();
    HostModel(const HostModel&) = delete;
    HostModel& operator=(const HostModel&) = delete;

    std::function<void()> onChange;

    void start();
    HostState state() const;

    // The menu's and the settings window's operations.
    void openPairingWindow();
    void closePairingWindow();
    void unpair(const PairingRecord& record);
    // "Disconnect" and quit: stops the current session with userQuit; nothing without one.
    void disconnect();
    void setShowTestPattern(bool show);

    // What the platform reports, also callable directly (tests, the app shell).
    void checkListener(const std::string& reason);
    void pathUpdated(bool satisfied);
    void screenParametersChanged();
    // Online display ids with their names ("display <id>" when the name is unknown).
    std::map<uint32_t, std::string> displayNames() const;

    // Fields the menu, the icon and the delegate read.
    const std::string& listenerStatus() const { return supervisor_->status(); }
    const std::string& sessionStatus() const { return sessionStatus_; }
    const std::optional<LatencyReport>& lastReport() const { return lastReport_; }
    bool listenerFailed() const { return supervisor_->failed(); }
    bool isStreaming() const { return isStreaming_; }
    bool pairingOpen() const { return pairingWindow_->isOpen(); }
    double pairingRemaining() const { return pairingWindow_->remaining(); }
    const std::optional<std::string>& coexistenceNotice() const { return coexistenceNotice_; }
    bool degraded() const { return degraded_; }
    bool showTestPattern() const { return showTestPattern_; }
    const std::string& hostName() const { return hostName_; }
    const std::string& hostFingerprint() const { return hostFingerprint_; }
    const std::shared_ptr<PermissionMonitor>& permissions() const { return permissions_; }
    const std::shared_ptr<PairingGate>& gate() const { return pairingWindow_->gate(); }
    const std::optional<DeviceIdentity>& identity() const { return identity_; }
    const std::shared_ptr<PairingStore>& pairings() const { return pairings_; }
    const std::shared_ptr<HostListener>& listener() const { return supervisor_->listener(); }
    const std::shared_ptr<HostSessionControl>& session() const { return session_; }
    bool refusedToStart() const { return refusedToStart_; }
    // The time limit of each handshake: the pairing window plus 20 s.
    std::chrono::nanoseconds handshakeTimeout() const;
    int64_t listenerFlaps() const { return supervisor_->flaps(); }
    int64_t handshakesRunning() const { return handshakes_->handshakesRunning(); }

    // "Too many failed attempts ...", "Pairing declined", ... for a failed handshake; a pairings file that could not
    // be written is named by `pairingsFile` (the standard place when empty).
    static std::string failureText(std::exception_ptr error, const std::filesystem::path& pairingsFile = {}) {
        return HandshakeRunner::failureText(std::move(error), pairingsFile);
    }
    // The listener status when the device identity could not be loaded: what the keyring did and what to do.
    static std::string identityFailureText(const std::exception_ptr& error);

private:
    explicit HostModel(Dependencies dependencies);

    struct LoadResult {
        std::optional<DeviceIdentity> identity;
        std::shared_ptr<PairingStore> pairings;
        std::exception_ptr error;
    };

    // Gives the parts their callbacks into the model, which they hold weakly.
    void wire();
    void notify();
    void observeSystem();
    static LoadResult
    loadIdentityAndPairings(const std::function<std::shared_ptr<DeviceIdentityStore>()>& identityStore,
                            const std::function<std::shared_ptr<PairingStore>()>& openPairingStore);
    void identityLoaded(LoadResult result);
    void startSession(const std::shared_ptr<TransportStream>& stream, const SecureSession& secure);
    void stopCurrentSession(GoodbyeReason reason);
    // Runs `apply` on the main thread when `session` is still the current one.
    template <typename Apply> auto whileCurrent(const std::shared_ptr<HostSessionControl>& session, Apply apply);
    void sessionEnded();

    const Dependencies dependencies_;
    const std::shared_ptr<MainQueue> mainQueue_;

    std::string sessionStatus_ = "No iPad connected";
    std::optional<LatencyReport> lastReport_;
    bool isStreaming_ = false;
    std::optional<std::string> coexistenceNotice_;
    bool degraded_ = false;
    bool showTestPattern_ = true;
    std::string hostName_;
    std::string hostFingerprint_;
    std::shared_ptr<PermissionMonitor> permissions_;
    std::optional<DeviceIdentity> identity_;
    std::shared_ptr<PairingStore> pairings_;
    std::shared_ptr<HostSessionControl> session_;
    bool sessionStopRequested_ = false;
    std::map<uint32_t, std::string> displaysBeforeSession_;
    HostDisplays::Token screenObserver_;
    bool refusedToStart_ = false;
    bool started_ = false;
    // The parts; they end with the model, the listener first, and their callbacks into it hold it weakly.
    std::shared_ptr<PairingWindow> pairingWindow_;
    std::shared_ptr<HandshakeRunner> handshakes_;
    std::shared_ptr<ListenerSupervisor> supervisor_;
};

} // namespace kestrune
