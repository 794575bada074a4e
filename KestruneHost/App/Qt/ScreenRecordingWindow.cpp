/*
 * Explains why screen capture needs permission, asks for it, and turns into a help page if it is
 * still refused. At most one window is open, held in sharedExplainer from present until
 * closeEvent. The button and Return both lead to primary, which in the first stage requests access
 * and has recheck look again after a second. recheck then either closes the window or moves state_
 * on to settings, where showStage words the advice after the current obstacle. Closing calls
 * onResolved and lets Qt delete the window.
 */
#include "KestruneHost/App/Qt/ScreenRecordingWindow.hpp"

#include "KestruneHost/App/HostPermission.hpp"
#include "KestruneHost/App/Qt/HostFonts.hpp"
#include "KestruneHost/App/Qt/TrayIconRenderer.hpp"
#include "KestruneHost/Session/HostLog.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace kestrune {

namespace {

// Does not own the window, which deletes itself on closing; closeEvent must clear this pointer or
// present would raise a deleted window.
ScreenRecordingWindow* sharedExplainer = nullptr;

const char* explainBody =
    "Your iPad shows what is on this computer, so the desktop needs your permission for Kestrune to capture the "
    "screen. Nothing is recorded and nothing leaves this computer except to the iPads you have paired.";
// "MIT-SHM", "MIT-SHM and DAMAGE", "MIT-SHM, DAMAGE and XFIXES".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

} // namespace

// Gives the second stage's body and note. Each obstacle has its own remedy, and the note says
// whether the host must be started again or notices the change by itself.
ScreenRecordingWindow::Texts ScreenRecordingWindow::settingsTexts(const CaptureObstacle& obstacle) {
    switch (obstacle.kind) {
    case CaptureObstacle::Case::waylandSession:
        return {"This desktop session runs on Wayland, where Kestrune Host cannot capture the screen: it needs an X11 "
                "session. Log out, choose an X11 session on the login screen (often named “Xorg” or “on Xorg”), and "
                "start Kestrune Host again.",
                "Logging out ends Kestrune Host; start it again once you are logged in to the X11 session."};
    case CaptureObstacle::Case::missingExtensions: {
        const std::string names = listed(obstacle.extensions);
        // Chooses singular or plural for both phrases: two names give "MIT-SHM and DAMAGE
        // extensions" and "Enable them".
        const bool one = obstacle.extensions.size() == 1;
        return {"The X server of this desktop does not offer the " + names + (one ? " extension" : " extensions") +
                    ", which Kestrune Host needs to capture the screen. Enable " + (one ? "it" : "them") +
                    " in the X server's configuration or on its command line, then restart the X server.",
                "Restarting the X server ends Kestrune Host; start it again afterwards."};
    }
    case CaptureObstacle::Case::noDisplay:
        return {"Kestrune Host could not open the X display “" + obstacle.display +
                    "”, so it cannot capture the screen. Start it inside an X11 session, where DISPLAY names that "
                    "session's display.",
                "Kestrune Host checks again every second and notices the display once it opens."};
    case CaptureObstacle::Case::none:
        // Leaves the switch for the general text below, which also covers a refusal with no known
        // obstacle.
        break;
    }
    return {"Kestrune Host still cannot capture this computer's screen. The help page explains what it needs and how "
            "to provide it.",
            "Kestrune Host checks again every second and notices the change by itself."};
}

ScreenRecordingWindow* ScreenRecordingWindow::shared() {
    return sharedExplainer;
}

// Does nothing when capture is already granted, and onResolved is not called then. While a window
// is open it is only brought forward; it keeps its first services and callback, and the new ones
// are not used.
void ScreenRecordingWindow::present(const Services& services, std::function<void()> onResolved) {
    if (services.captureGranted && services.captureGranted()) return;
    if (sharedExplainer) {
        sharedExplainer->raise();
        sharedExplainer->activateWindow();
        return;
    }
    sharedExplainer = new ScreenRecordingWindow(services, std::move(onResolved));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect visible = screen->availableGeometry();
        // Half of the fixed size of 420 x 380 set in the constructor.
        sharedExplainer->move(visible.center().x() - 210, visible.center().y() - 190);
    }
    sharedExplainer->show();
    sharedExplainer->raise();
    sharedExplainer->activateWindow();
}

ScreenRecordingWindow::ScreenRecordingWindow(Services services, std::function<void()> onResolved)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), services_(std::move(services)),
      onResolved_(std::move(onResolved)) {
    setWindowTitle(QStringLiteral("Kestrune Host"));
    setFixedSize(420, 380);
    // The host lives in the tray, so closing this window must not end the application.
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_DeleteOnClose, true);
    const QColor secondary = secondaryLabelColor(palette());

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(28, 32, 28, 24);
    stack->setSpacing(0);

    auto* icon = new QLabel(this);
    icon->setFixedSize(56, 56);
    icon->setScaledContents(true);
    // Twice the label's 56 points, so that the icon stays sharp on a dense screen.
    icon->setPixmap(QPixmap::fromImage(TrayIconRenderer::icon(HostState::idle, toQColor(HostPalette::pairing), 112)));
    stack->addWidget(icon, 0, Qt::AlignHCenter);
    stack->addSpacing(24);

    auto* headline = new QLabel(QStringLiteral("Kestrune needs to see your screen"), this);
    headline->setFont(systemFont(20, QFont::DemiBold));
    headline->setAlignment(Qt::AlignHCenter);
    headline->setWordWrap(true);
    stack->addWidget(headline);
    stack->addSpacing(12);

    body_ = new QLabel(this);
    body_->setFont(systemFont(13));
    body_->setStyleSheet(colorStyle(secondary));
    body_->setAlignment(Qt::AlignHCenter);
    body_->setWordWrap(true);
    stack->addWidget(body_);
    stack->addSpacing(28);

    action_ = new QPushButton(this);
    action_->setDefault(true);
    stack->addWidget(action_, 0, Qt::AlignHCenter);
    stack->addSpacing(16);

    note_ = new QLabel(this);
    note_->setFont(systemFont(12));
    note_->setStyleSheet(colorStyle(secondary));
    note_->setAlignment(Qt::AlignHCenter);
    note_->setWordWrap(true);
    stack->addWidget(note_);
    stack->addStretch(1);

    connect(action_, &QPushButton::clicked, this, [this] { primary(); });
    // Last, because it fills the body, button and note created above.
    showStage();
}

void ScreenRecordingWindow::showStage() {
    if (state_ == State::explain) {
        body_->setText(QString::fromUtf8(explainBody));
        action_->setText(QStringLiteral("Continue"));
        note_->clear();
    } else {
        // Said from what stands in the way now; this desktop has no switch to point at.
        Texts texts = settingsTexts(services_.captureObstacle ? services_.captureObstacle() : CaptureObstacle{});
        body_->setText(QString::fromStdString(texts.body));
        action_->setText(QStringLiteral("Open Help"));
        note_->setText(QString::fromStdString(texts.note));
    }
}

// In the settings stage this only opens the help page and can be repeated. In the first stage it
// requests capture, and the answer is read later by recheck rather than taken from the request.
void ScreenRecordingWindow::primary() {
    if (state_ == State::settings) {
        if (services_.openURL)
            services_.openURL(
                QString::fromUtf8(settingsURL(HostPermission::screenRecording).data(),
                                  static_cast<qsizetype>(settingsURL(HostPermission::screenRecording).size())));
        return;
    }
    // A second press within the second neither asks again nor queues another check.
    if (recheckPending_) return;
    hostLog("host: asking for Screen Recording from the explainer");
    if (services_.requestCapture) services_.requestCapture();
    recheckPending_ = true;
    // The window can be closed and deleted before the second is over, so the task holds a weak
    // reference and touches the window only while alive_ exists.
    std::weak_ptr<bool> alive = alive_;
    // Unlike the other services, mainQueue is used without a test, so it has to be set.
    services_.mainQueue->postAfter(std::chrono::seconds(1), [this, alive] {
        if (alive.lock()) recheck();
    });
}

void ScreenRecordingWindow::recheck() {
    // Cleared before either outcome, so that no stale flag is left behind.
    recheckPending_ = false;
    if (services_.captureGranted && services_.captureGranted()) {
        hostLog("host: Screen Recording granted");
        // Runs closeEvent at once, and with it onResolved.
        close();
        return;
    }
    hostLog("host: Screen Recording still denied after the prompt — offering Settings");
    // Nothing here sets the state back, so from now on the button opens help until the window is
    // closed.
    state_ = State::settings;
    showStage();
}

void ScreenRecordingWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        primary();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ScreenRecordingWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    // Cleared before the callback runs, so a callback that calls present gets a new window instead
    // of raising this one.
    if (sharedExplainer == this) sharedExplainer = nullptr;
    alive_.reset(); // a pending re-check finds the window gone
    // Called on every close, whether capture was granted or the user gave up, so the callback must
    // check for itself. It is moved out and emptied first, so a second close event cannot call it
    // again.
    auto resolved = std::move(onResolved_);
    onResolved_ = nullptr;
    if (resolved) resolved();
}

} // namespace kestrune
