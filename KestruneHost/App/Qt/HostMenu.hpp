#pragma once

#include "KestruneHost/App/HostModel.hpp"
#include "KestruneHost/App/HostPermission.hpp"
#include "KestruneHost/App/UpdateChecker.hpp"
#include "KestruneKit/Secure/PairingRecord.hpp"
#include "KestruneKit/Wire/LatencyReport.hpp"

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class QMenu;
class QMessageBox;

namespace kestrune {

// The tray icon's menu, rebuilt from the host model each time it is about to open. Main thread only.
class HostMenu : public QObject {
public:
    // Text styles; the colours come from the palette (label, secondary) and HostPalette.
    enum class Style { plain, caption, status, alertLine, warningLine, countdown, metrics };
    enum class Action {
        none,
        startPairing,
        stopPairing,
        disconnect,
        openLog,
        collectDiagnostics,
        checkForUpdates,
        settings,
        fixScreenRecording,
        quit,
        fixPermission,
        unpair
    };

    struct Item {
        QString title;
        bool enabled = false;
        Style style = Style::plain;
        Action action = Action::none;
        QString shortcut; // "Ctrl+Q", or empty
        bool separator = false;
        std::optional<HostPermission> permission;
        std::optional<PairingRecord> record;
        std::vector<Item> submenu;

        static Item line(QString title, Style style, bool enabled = false, Action action = Action::none);
        static Item command(QString title, Action action, bool enabled = true, QString shortcut = {});
        static Item separatorItem();
    };

    // The model's fields at the moment the menu opens.
    struct Snapshot {
        QString version = QStringLiteral("?");
        QString build = QStringLiteral("?");
        std::string listenerStatus;
        bool listenerFailed = false;
        std::string sessionStatus;
        std::optional<LatencyReport> lastReport;
        bool isStreaming = false;
        std::optional<std::string> coexistenceNotice;
        bool pairingOpen = false;
        double pairingRemaining = 0;
        std::map<HostPermission, bool> permissions;
        std::vector<PairingRecord> pairedIPads; // the store's order
        bool canCheckForUpdates = false;
    };

    // What the actions reach beyond the model.
    struct Services {
        std::shared_ptr<MainQueue> mainQueue;
        std::shared_ptr<Updater> updater;
        std::shared_ptr<ScreenRecordingExplainer> explainer;
        std::function<void()> showSettings;
        std::function<void()> collectDiagnostics;
        std::function<void(const QString& url)> openURL;
        // A local file with the desktop's default application; `unopened` when nothing opened it.
        std::function<void(const std::filesystem::path&, std::function<void()> unopened)> openFile;
        std::function<void()> quit;
        // The unpair alert with its message; true when the user chose Unpair.
        std::function<bool(const PairingRecord&, const QString& message)> confirmUnpair;
    };

    static Snapshot snapshot(const HostModel& model, const Updater* updater);
    static std::vector<Item> items(const Snapshot& snapshot);
    // Fills `menu` with the items; actions run `trigger`.
    static void populate(QMenu* menu, const std::vector<Item>& items, const std::function<void(const Item&)>& trigger);
    // A paired iPad as the menu names it: its display name, with its fingerprint beside it where another of
    // `paired` shows the same name.
    static QString pairedIPadName(const PairingRecord& record, const std::vector<PairingRecord>& paired);
    // The unpair alert's texts and the alert itself (Cancel the default, Unpair drawn as destructive).
    static QString unpairMessage(const PairingRecord& record, const std::vector<PairingRecord>& paired);
    static QString unpairInformativeText();
    static std::unique_ptr<QMessageBox> unpairAlert(const QString& message);

    HostMenu(std::shared_ptr<HostModel> model, Services services);
    ~HostMenu() override;

    QMenu* menu() const { return menu_; }
    void rebuild();
    void perform(const Item& item);

protected:
    // The shortcuts the menu shows act while it is open, in it or in one of its submenus.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void requestPermission(HostPermission permission);

    std::vector<Item> shortcuts_; // the items of the last opening that show a shortcut

    std::shared_ptr<HostModel> model_;
    Services services_;
    QMenu* menu_;
};

} // namespace kestrune
