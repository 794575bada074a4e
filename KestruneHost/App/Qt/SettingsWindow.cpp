#include "KestruneHost/App/Qt/SettingsWindow.hpp"

#include "KestruneHost/App/Qt/HostFonts.hpp"
#include "KestruneHost/App/Qt/MenuBarIconRenderer.hpp"
#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneKit/Support/CompilerWarnings.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSlider>

#include <charconv>

namespace kestrune {

namespace {

SettingsWindow* sharedWindow = nullptr;

QLabel* note(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(systemFont(11));
    label->setStyleSheet(colorStyle(secondaryLabelColor(parent->palette())));
    return label;
}

// A field and its note side by side, 8 points apart, centred vertically.
QWidget* row(QWidget* field, QWidget* trailing, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(field, 0, Qt::AlignVCenter);
    layout->addWidget(trailing, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return box;
}

QLineEdit* integerField(int from, int to, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setFixedWidth(80);
    field->setAlignment(Qt::AlignRight);
    field->setValidator(new QIntValidator(from, to, field));
    return field;
}

} // namespace

SettingsWindow* SettingsWindow::shared() {
    return sharedWindow;
}

std::optional<int64_t> SettingsWindow::parseInteger(const QString& text) {
    std::string bytes = text.toStdString();
    std::string_view digits = bytes;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Parsed with its sign so the most negative value fits.
    KESTRUNE_BEGIN_GCC_RESTRICT_FALSE_POSITIVE
    std::string signedText = (negative ? "-" : "") + std::string(digits);
    KESTRUNE_END_GCC_RESTRICT_FALSE_POSITIVE
    int64_t value = 0;
    auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

void SettingsWindow::show(const Services& services) {
    if (sharedWindow) {
        sharedWindow->reload();
        sharedWindow->raise();
        sharedWindow->activateWindow();
        return;
    }
    sharedWindow = new SettingsWindow(services);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect visible = screen->availableGeometry();
        sharedWindow->move(visible.center().x() - 210, visible.center().y() - 170);
    }
    sharedWindow->QWidget::show();
    sharedWindow->raise();
    sharedWindow->activateWindow();
}

SettingsWindow::SettingsWindow(Services services)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), services_(std::move(services)) {
    setWindowTitle(QStringLiteral("Kestrune Host Settings"));
    setFixedSize(420, 340);
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_DeleteOnClose, true);

    launchAtLogin_ = new QCheckBox(QStringLiteral("Launch at login"), this);
    testPattern_ = new QCheckBox(QStringLiteral("Show a test pattern while streaming"), this);
    port_ = integerField(1024, 65535, this);
    port_->setPlaceholderText(QStringLiteral("52735"));
    pairingWindow_ = integerField(30, 600, this);
    bitrate_ = new QSlider(Qt::Horizontal, this);
    bitrate_->setRange(4, 120);
    bitrate_->setTickPosition(QSlider::NoTicks);
    bitrate_->setFixedWidth(180);
    bitrateLabel_ = new QLabel(this);
    bitrateLabel_->setFont(monospacedFont(12));
    bitrateLabel_->setStyleSheet(colorStyle(secondaryLabelColor(palette())));
    launchNote_ = new QLabel(this);
    launchNote_->setFont(systemFont(11));
    launchNote_->setStyleSheet(colorStyle(toQColor(HostPalette::degraded)));
    launchNote_->setWordWrap(true);
    launchNote_->setFixedWidth(260);
    launchNote_->setHidden(true);
    auto* diagnostics = new QPushButton(QStringLiteral("Collect Diagnostics…"), this);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(14);
    auto left = [this](const char* text) {
        auto* label = new QLabel(QString::fromUtf8(text), this);
        label->setFont(systemFont(13));
        return label;
    };
    const Qt::Alignment leading = Qt::AlignLeft | Qt::AlignVCenter, trailing = Qt::AlignRight | Qt::AlignVCenter;
    grid->addWidget(left(""), 0, 0, trailing);
    grid->addWidget(launchAtLogin_, 0, 1, leading);
    grid->addWidget(left(""), 1, 0, trailing);
    grid->addWidget(launchNote_, 1, 1, leading);
    grid->addWidget(left("Port"), 2, 0, trailing);
    grid->addWidget(row(port_, note(QStringLiteral("restart to apply"), this), this), 2, 1, leading);
    grid->addWidget(left("Pairing window"), 3, 0, trailing);
    grid->addWidget(row(pairingWindow_, note(QStringLiteral("seconds"), this), this), 3, 1, leading);
    grid->addWidget(left("Quality ceiling"), 4, 0, trailing);
    grid->addWidget(row(bitrate_, bitrateLabel_, this), 4, 1, leading);
    grid->addWidget(left(""), 5, 0, trailing);
    grid->addWidget(testPattern_, 5, 1, leading);
    grid->addWidget(left(""), 6, 0, trailing);
    grid->addWidget(diagnostics, 6, 1, leading);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 0);
    outer->addLayout(grid);
    outer->addStretch(1);

    connect(launchAtLogin_, &QCheckBox::clicked, this, [this] { toggleLaunchAtLogin(); });
    connect(testPattern_, &QCheckBox::clicked, this, [this] { toggleTestPattern(); });
    connect(port_, &QLineEdit::editingFinished, this, [this] { commitPort(); });
    connect(pairingWindow_, &QLineEdit::editingFinished, this, [this] { commitPairingWindow(); });
    connect(bitrate_, &QSlider::valueChanged, this, [this] { commitBitrate(); });
    connect(diagnostics, &QPushButton::clicked, this, [this] {
        if (services_.collectDiagnostics) services_.collectDiagnostics();
    });
    reload();
}

void SettingsWindow::reload() {
    const auto& settings = *services_.settings;
    launchAtLogin_->setChecked(settings.launchAtLogin());
    testPattern_->setChecked(settings.showTestPattern());
    port_->setText(QString::number(settings.port()));
    pairingWindow_->setText(QString::number(settings.pairingWindowSeconds()));
    {
        QSignalBlocker quiet(bitrate_); // showing the stored value is no change of it
        bitrate_->setValue(static_cast<int>(std::min<int64_t>(settings.bitrateMbps(), 120)));
    }
    refreshBitrateLabel();
}

void SettingsWindow::refreshBitrateLabel() {
    bitrateLabel_->setText(QString::number(services_.settings->bitrateMbps()) + QStringLiteral(" Mbps"));
}

void SettingsWindow::toggleLaunchAtLogin() {
    const bool wanted = launchAtLogin_->isChecked();
    try {
        services_.settings->setLaunchAtLogin(wanted);
        launchNote_->setHidden(true);
    } catch (const std::exception& error) {
        launchAtLogin_->setChecked(!wanted);
        const bool installed = services_.isInApplicationsFolder && services_.isInApplicationsFolder();
        launchNote_->setText(installed ? QStringLiteral("The desktop refused: ") + QString::fromUtf8(error.what())
                                       : QStringLiteral("Install Kestrune Host under /usr or /opt first."));
        launchNote_->setHidden(false);
        hostLog(std::string("host: launch at login failed (") + error.what() + ")");
    }
}

void SettingsWindow::toggleTestPattern() {
    const bool on = testPattern_->isChecked();
    services_.settings->store()->setBool(HostSettings::showTestPatternKey, on);
    // The model notifies its onChange itself.
    if (services_.model) services_.model->setShowTestPattern(on);
}

void SettingsWindow::commitPort() {
    auto value = parseInteger(port_->text());
    if (value && *value >= 1 && *value <= 65535) {
        services_.settings->store()->setInteger(HostSettings::portKey, *value);
        return;
    }
    port_->setText(QString::number(services_.settings->port()));
}

void SettingsWindow::commitPairingWindow() {
    if (auto value = parseInteger(pairingWindow_->text()))
        services_.settings->store()->setInteger(HostSettings::pairingWindowSecondsKey, *value);
    pairingWindow_->setText(QString::number(services_.settings->pairingWindowSeconds()));
}

void SettingsWindow::commitBitrate() {
    services_.settings->store()->setInteger(HostSettings::bitrateMbpsKey, bitrate_->value());
    refreshBitrateLabel();
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    commitPort();
    commitPairingWindow();
    if (sharedWindow == this) sharedWindow = nullptr;
    event->accept();
}

} // namespace kestrune
