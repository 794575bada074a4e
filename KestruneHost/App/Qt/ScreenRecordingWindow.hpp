#pragma once

#include "KestruneHost/App/HostSeams.hpp"
#include "KestruneKit/Support/MainQueue.hpp"
#include "KestrunePlatform/Desktop/PermissionProbe.hpp"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QLabel;
class QPushButton;

namespace kestrune {

// The one explainer that asks for screen capture in two stages: why it is needed, then (still denied a second
// later) where to turn it on. Main thread only.
class ScreenRecordingWindow : public QWidget {
public:
    enum class State { explain = 0, settings = 1 };

    struct Services {
        std::shared_ptr<MainQueue> mainQueue;             // the 1 s re-check
        std::function<bool()> captureGranted;             // no prompt
        std::function<void()> requestCapture;             // the desktop's own prompt, where it has one
        std::function<void(const QString&)> openURL;      // the settings help page
        std::function<CaptureObstacle()> captureObstacle; // what the second stage explains
    };

    // The second stage's body and note for what stands in the way of capture.
    struct Texts {
        std::string body;
        std::string note;
    };
    static Texts settingsTexts(const CaptureObstacle& obstacle);

    // Nothing when capture is granted (the callback is never called); fronts the open explainer (dropping this
    // callback); otherwise creates, centres and shows it. `onResolved` runs once, when that window closes.
    static void present(const Services& services, std::function<void()> onResolved);
    static ScreenRecordingWindow* shared();

    State state() const { return state_; }
    QLabel* bodyLabel() const { return body_; }
    QLabel* noteLabel() const { return note_; }
    QPushButton* actionButton() const { return action_; }

    // The button (also Return).
    void primary();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ScreenRecordingWindow(Services services, std::function<void()> onResolved);
    void recheck();
    void showStage();

    Services services_;
    QLabel* body_;
    QPushButton* action_;
    QLabel* note_;
    State state_ = State::explain;
    std::function<void()> onResolved_;
    bool recheckPending_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The host model's explainer seam.
class QtScreenRecordingExplainer final : public ScreenRecordingExplainer {
public:
    explicit QtScreenRecordingExplainer(ScreenRecordingWindow::Services services) : services_(std::move(services)) {}
    void present(std::function<void()> onResolved) override {
        ScreenRecordingWindow::present(services_, std::move(onResolved));
    }

private:
    ScreenRecordingWindow::Services services_;
};

} // namespace kestrune
