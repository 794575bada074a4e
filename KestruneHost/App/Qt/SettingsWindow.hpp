#pragma once

#include "KestruneHost/App/HostModel.hpp"
#include "KestruneHost/App/HostSettings.hpp"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QSlider;

namespace kestrune {

// The one settings window: port, pairing window, quality ceiling, test pattern, launch at login and
// diagnostics. It writes the stored values; the host reads them when it next needs them. Main thread only.
class SettingsWindow : public QWidget {
public:
    struct Services {
        std::shared_ptr<HostModel> model;
        std::shared_ptr<HostSettings> settings;
        std::function<void()> collectDiagnostics;
    };

    // Reloads and fronts the open window, or builds, centres and shows a new one.
    static void show(const Services& services);
    static SettingsWindow* shared();

    // An optional sign, then decimal digits only, fitting 64 bits.
    static std::optional<int64_t> parseInteger(const QString& text);

    void reload();
    void toggleLaunchAtLogin();
    void toggleTestPattern();
    // Both return false when their value was refused or could not be saved. Closing the window commits with
    // `onlyIfChanged`, so that it writes nothing the store already holds.
    bool commitPort(bool onlyIfChanged = false);
    bool commitPairingWindow(bool onlyIfChanged = false);
    void commitBitrate();

    QCheckBox* launchAtLoginBox() const { return launchAtLogin_; }
    QCheckBox* testPatternBox() const { return testPattern_; }
    QLineEdit* portField() const { return port_; }
    QLineEdit* pairingWindowField() const { return pairingWindow_; }
    QSlider* bitrateSlider() const { return bitrate_; }
    QLabel* bitrateLabel() const { return bitrateLabel_; }
    QLabel* launchNote() const { return launchNote_; }
    QLabel* portNote() const { return portNote_; }
    // Says which setting could not be saved and why; hidden while every change is saved.
    QLabel* saveNote() const { return saveNote_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    explicit SettingsWindow(Services services);
    void refreshBitrateLabel();
    // Stores one value; a failure is shown and logged, and the store keeps the value in memory. False on failure.
    bool store(const char* key, const Json& value, bool onlyIfChanged = false);
    void showPortRange(bool refused);

    Services services_;
    QCheckBox* launchAtLogin_;
    QCheckBox* testPattern_;
    QLineEdit* port_;
    QLineEdit* pairingWindow_;
    QSlider* bitrate_;
    QLabel* bitrateLabel_;
    QLabel* launchNote_;
    QLabel* portNote_;
    QLabel* saveNote_;
};

} // namespace kestrune
