#include "KestruneHost/App/Qt/ScreenRecordingWindow.hpp"

#include "KestruneHost/App/HostPermission.hpp"
#include "KestruneHost/App/Qt/HostFonts.hpp"
#include "KestruneHost/App/Qt/MenuBarIconRenderer.hpp"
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

ScreenRecordingWindow* sharedExplainer = nullptr;

const char* explainBody =
    "Your iPad shows what is on this computer, so the desktop needs your permission for Kestrune to capture the "
    "screen. Nothing is recorded and nothing leaves this computer except to the iPads you have paired.";
const char* settingsBody =
    "The desktop has Screen Recording switched off for Kestrune Host and will not ask again. Turn it on in the "
    "desktop's settings, next to Kestrune Host in the list.";
const char* settingsNote =
    "The desktop only applies this on the next launch, so quit and reopen Kestrune Host afterwards.";

} // namespace

ScreenRecordingWindow* ScreenRecordingWindow::shared() {
    return sharedExplainer;
}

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
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_DeleteOnClose, true);
    const QColor secondary = secondaryLabelColor(palette());

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(28, 32, 28, 24);
    stack->setSpacing(0);

    auto* icon = new QLabel(this);
    icon->setFixedSize(56, 56);
    icon->setScaledContents(true);
    icon->setPixmap(
        QPixmap::fromImage(MenuBarIconRenderer::icon(HostState::idle, toQColor(HostPalette::pairing), 112)));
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
    showStage();
}

void ScreenRecordingWindow::showStage() {
    if (state_ == State::explain) {
        body_->setText(QString::fromUtf8(explainBody));
        action_->setText(QStringLiteral("Continue"));
        note_->clear();
    } else {
        body_->setText(QString::fromUtf8(settingsBody));
        action_->setText(QStringLiteral("Open Settings"));
        note_->setText(QString::fromUtf8(settingsNote));
    }
}

void ScreenRecordingWindow::primary() {
    if (state_ == State::settings) {
        if (services_.openURL)
            services_.openURL(
                QString::fromUtf8(settingsURL(HostPermission::screenRecording).data(),
                                  static_cast<qsizetype>(settingsURL(HostPermission::screenRecording).size())));
        return;
    }
    if (recheckPending_) return;
    hostLog("host: asking for Screen Recording from the explainer");
    if (services_.requestCapture) services_.requestCapture();
    recheckPending_ = true;
    std::weak_ptr<bool> alive = alive_;
    services_.mainQueue->postAfter(std::chrono::seconds(1), [this, alive] {
        if (alive.lock()) recheck();
    });
}

void ScreenRecordingWindow::recheck() {
    recheckPending_ = false;
    if (services_.captureGranted && services_.captureGranted()) {
        hostLog("host: Screen Recording granted");
        close();
        return;
    }
    hostLog("host: Screen Recording still denied after the prompt — offering Settings");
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
    if (sharedExplainer == this) sharedExplainer = nullptr;
    alive_.reset(); // a pending re-check finds the window gone
    auto resolved = std::move(onResolved_);
    onResolved_ = nullptr;
    if (resolved) resolved();
}

} // namespace kestrune
