#pragma once

#include "KestruneHost/App/HostModel.hpp"
#include "KestruneHost/App/UpdateChecker.hpp"

#include <QObject>
#include <QRect>

#include <functional>
#include <memory>

class QScreen;
class QSocketNotifier;
class QSystemTrayIcon;

namespace kestrune {

class HostMenu;
class TrayIconRenderer;
class QtMainQueue;

// The tray host: builds the host model, its menu, the tray icon and the update checker when launched, and owns
// them for the life of the process. Its one quit path serves the menu's Quit and SIGINT/SIGTERM. Main thread.
class HostApplication : public QObject {
public:
    // What a session needs from the application, known once it launches.
    struct SessionContext {
        std::shared_ptr<MainQueue> mainQueue;
        std::function<void()> presentScreenRecordingExplainer;
    };

    // What the program wires in; main.cpp fills it.
    struct Wiring {
        std::function<HostSessionFactory(const SessionContext&)> makeSessionFactory;
        std::shared_ptr<HostDisplays> displays;
        // Puts the displays back as they were before the host changed them; empty when nothing to do.
        std::function<void()> restoreDisplays;
        std::string updateFeedURL;
        // Last changes to the model's dependencies before the standard ones fill the rest (tests).
        std::function<void(HostModel::Dependencies&)> adjust;
    };

    // The project's test switch: with this variable in the environment (any value) the host builds nothing.
    static constexpr const char* testSwitchVariable = "KESTRUNE_HOST_UNDER_TEST";
    // How long quitting waits for the session to say goodbye and take its display down.
    static constexpr int quitGraceMilliseconds = 3000;

    explicit HostApplication(Wiring wiring);
    ~HostApplication() override;

    static bool underTestSwitch();

    // The name the session gives the tablet's virtual display, which the desktop shows as a screen of its own.
    static constexpr const char* tabletScreenName = "Kestrune iPad";
    // The screen the host's own windows open on: the one showing the tray icon at `tray` (or the primary, or
    // the first), never a tablet's screen while another remains; `leaving` (a screen going away) never.
    static QScreen* homeScreen(const QRect& tray, const QScreen* leaving = nullptr);

    // Did-finish-launching: returns false (building nothing) under the test switch.
    bool launch();
    // The menu's Quit and the signals: ends the session, releases injected input, restores the displays and
    // leaves the event loop. A second call while quitting leaves at once.
    void quit();
    // SIGINT and SIGTERM reach quit() through a self-pipe read on the event loop.
    void handleTerminationSignals();

    const std::shared_ptr<HostModel>& model() const { return model_; }
    HostMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* tray() const { return tray_; }
    TrayIconRenderer* icon() const { return icon_; }
    const std::shared_ptr<Updater>& updater() const { return updater_; }
    const std::shared_ptr<QtMainQueue>& mainQueue() const { return mainQueue_; }

private:
    void finishQuitting();
    void collectDiagnostics();

    Wiring wiring_;
    std::shared_ptr<QtMainQueue> mainQueue_;
    std::shared_ptr<HostSettings> settings_;
    std::shared_ptr<HostModel> model_;
    std::unique_ptr<HostMenu> menu_;
    QSystemTrayIcon* tray_ = nullptr;
    TrayIconRenderer* icon_ = nullptr;
    std::shared_ptr<Updater> updater_;
    QSocketNotifier* signalNotifier_ = nullptr;
    bool quitting_ = false;
    bool finished_ = false;
};

} // namespace kestrune
