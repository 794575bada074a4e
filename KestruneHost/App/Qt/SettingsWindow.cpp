/*
 * Shows the stored host settings as controls in one window and writes changes back while it is
 * open. show() builds the window or fronts the open one; the constructor wires the controls to the
 * toggle and commit methods, and reload() fills them from the settings. Those methods write
 * through store(), except launch at login, which has its own setter that can throw. A failed write
 * is reported in a note inside the window. Closing commits the two number fields once more, and a
 * refused or unsaved value holds the window open.
 */
#include "KestruneHost/App/Qt/SettingsWindow.hpp"

#include "KestruneHost/App/Qt/HostFonts.hpp"
#include "KestruneHost/App/Qt/TrayIconRenderer.hpp"
#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneKit/Support/CompilerWarnings.hpp"
#include "KestrunePlatform/Desktop/DescribedError.hpp"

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
#include <QShortcut>
#include <QSlider>

#include <charconv>

namespace kestrune {

namespace {

// Not an owner: the window deletes itself on closing, and closeEvent clears this pointer before
// that happens. Null means that no window is open.
SettingsWindow* sharedWindow = nullptr;

QLabel* note(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(systemFont(11));
    label->setStyleSheet(colorStyle(secondaryLabelColor(parent->palette())));
    return label;
}

// A field and its note side by side, 8 points apart, centred vertically.
QWidget* row(QWidget* field, QWidget* trailing, QWidget* parent) {
    // Adding the two widgets to the layout makes this box their parent, so the one they were
    // created with holds only until here. The stretch after them takes the spare width and keeps
    // both at the left.
    auto* box = new QWidget(parent);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(field, 0, Qt::AlignVCenter);
    layout->addWidget(trailing, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return box;
}

// A note in the warning colour, wrapped, hidden until there is something to say.
QLabel* warningNote(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFont(systemFont(11));
    label->setStyleSheet(colorStyle(readableColor(HostPalette::degraded, parent->palette().color(QPalette::Window))));
    label->setWordWrap(true);
    label->setHidden(true);
    return label;
}

// Raises an ASCII letter and nothing else: "no space left" becomes "No space left", while an empty
// text or one that starts with a digit or a UTF-8 sequence passes unchanged.
QString capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return QString::fromStdString(text);
}

// The validator treats a number below `from` as unfinished. With 30 to 600, a 5 can stand in the
// field, but editingFinished is not emitted for it; closeEvent reads such text when the window
// closes.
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

// Splits off the sign, checks that the rest is digits, then converts. "+443" gives 443, while "
// 443", "4,430" and "1e3" give nothing.
std::optional<int64_t> SettingsWindow::parseInteger(const QString& text) {
    std::string bytes = text.toStdString();
    std::string_view digits = bytes;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // Refuses an empty text and a sign on its own.
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Parsed with its sign so the most negative value fits.
    KESTRUNE_BEGIN_GCC_RESTRICT_FALSE_POSITIVE
    std::string signedText = (negative ? "-" : "") + std::string(digits);
    KESTRUNE_END_GCC_RESTRICT_FALSE_POSITIVE
    int64_t value = 0;
    // from_chars takes a minus but no plus, which is why a plus was dropped above. Overflow comes
    // back as an error: 9223372036854775808 is one too large and gives nothing, while the same
    // digits with a minus fit.
    auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

// With a window already open, `services` is ignored: that window keeps those it was built with,
// and reload() replaces half-typed text with the stored values.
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
        // Half of the fixed 420 by 340 size is taken off the centre. On an available area of 1920
        // by 1040 at the origin, the centre is (959, 519) and the window goes to (749, 349).
        sharedWindow->move(visible.center().x() - 210, visible.center().y() - 170);
    }
    // Named in full because this class's static show(services) hides QWidget's own.
    sharedWindow->QWidget::show();
    sharedWindow->raise();
    sharedWindow->activateWindow();
}

SettingsWindow::SettingsWindow(Services services)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), services_(std::move(services)) {
    setWindowTitle(QStringLiteral("Kestrune Host Settings"));
    setFixedSize(420, 340);
    // Without this, closing the settings as the last visible window could let Qt end the whole
    // application.
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_DeleteOnClose, true);

    // Made in the order they stand on the screen, which is also the order Tab walks.
    launchAtLogin_ = new QCheckBox(QStringLiteral("Launch at login"), this);
    launchNote_ = warningNote(this);
    launchNote_->setFixedWidth(260);
    // Wider than the 1024 to 65535 that commitPort takes, so that a typed 80 reaches commitPort
    // and is refused with a note instead of being held back by the validator without a word.
    port_ = integerField(0, 65535, this);
    port_->setPlaceholderText(QStringLiteral("52735"));
    portNote_ = note(QString(), this);
    showPortRange(false);
    pairingWindow_ = integerField(30, 600, this);
    bitrate_ = new QSlider(Qt::Horizontal, this);
    bitrate_->setRange(4, 120);
    bitrate_->setTickPosition(QSlider::NoTicks);
    bitrate_->setFixedWidth(180);
    bitrateLabel_ = new QLabel(this);
    bitrateLabel_->setFont(monospacedFont(12));
    bitrateLabel_->setStyleSheet(colorStyle(secondaryLabelColor(palette())));
    testPattern_ = new QCheckBox(QStringLiteral("Show a test pattern while streaming"), this);
    auto* diagnostics = new QPushButton(QStringLiteral("Collect Diagnostics…"), this);
    saveNote_ = warningNote(this);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(14);
    // The labels keep their width and the controls take the rest, so a note appearing moves nothing sideways.
    grid->setColumnStretch(1, 1);
    auto left = [this](const char* text) {
        auto* label = new QLabel(QString::fromUtf8(text), this);
        label->setFont(systemFont(13));
        return label;
    };
    // Rows without a text on the left leave that cell empty: a hidden note's row then takes no room at all.
    const Qt::Alignment leading = Qt::AlignLeft | Qt::AlignVCenter, trailing = Qt::AlignRight | Qt::AlignVCenter;
    grid->addWidget(launchAtLogin_, 0, 1, leading);
    grid->addWidget(launchNote_, 1, 1, leading);
    grid->addWidget(left("Port"), 2, 0, trailing);
    grid->addWidget(row(port_, portNote_, this), 2, 1, leading);
    grid->addWidget(left("Pairing window"), 3, 0, trailing);
    grid->addWidget(row(pairingWindow_, note(QStringLiteral("seconds"), this), this), 3, 1, leading);
    grid->addWidget(left("Quality ceiling"), 4, 0, trailing);
    grid->addWidget(row(bitrate_, bitrateLabel_, this), 4, 1, leading);
    grid->addWidget(testPattern_, 5, 1, leading);
    grid->addWidget(diagnostics, 6, 1, leading);
    grid->addWidget(saveNote_, 7, 0, 1, 2, leading);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 0);
    outer->addLayout(grid);
    outer->addStretch(1);

    // Escape and Ctrl+W close it, as they close a desktop's dialogs (and where no window manager draws a close
    // box, they are the only way).
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, [this] { close(); });

    // setChecked does not emit clicked, so neither reload() nor the roll-back in
    // toggleLaunchAtLogin stores anything.
    connect(launchAtLogin_, &QCheckBox::clicked, this, [this] { toggleLaunchAtLogin(); });
    connect(testPattern_, &QCheckBox::clicked, this, [this] { toggleTestPattern(); });
    connect(port_, &QLineEdit::editingFinished, this, [this] { commitPort(); });
    // setText does not emit textEdited. The refusal note therefore stays up when commitPort puts
    // the old port back, and goes at the user's next edit.
    connect(port_, &QLineEdit::textEdited, this, [this] { showPortRange(false); });
    connect(pairingWindow_, &QLineEdit::editingFinished, this, [this] { commitPairingWindow(); });
    // Unlike clicked, valueChanged also follows a setValue from code, so reload() has to block it.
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
        // Capped while still 64 bits wide, so the cast to int cannot cut off a huge value. If the
        // settings report 200, the slider stands at 120 and the label still says 200 Mbps; with
        // signals on, merely opening the window would store 120 over it.
        bitrate_->setValue(static_cast<int>(std::min<int64_t>(settings.bitrateMbps(), 120)));
    }
    refreshBitrateLabel();
}

void SettingsWindow::refreshBitrateLabel() {
    bitrateLabel_->setText(QString::number(services_.settings->bitrateMbps()) + QStringLiteral(" Mbps"));
}

void SettingsWindow::toggleLaunchAtLogin() {
    // The click has already flipped the box, so its state is the wish; on failure the opposite is
    // what it showed before.
    const bool wanted = launchAtLogin_->isChecked();
    try {
        services_.settings->setLaunchAtLogin(wanted);
        launchNote_->setHidden(true);
    } catch (const std::exception& error) {
        launchAtLogin_->setChecked(!wanted);
        // What failed, in words, rather than a guess at the cause.
        launchNote_->setText(capitalised(userDescription(error)) + QStringLiteral("."));
        launchNote_->setHidden(false);
        hostLog(std::string("host: launch at login failed (") + error.what() + ")");
    }
}

// With `onlyIfChanged`, a value the store already holds counts as saved and the note is left as it
// is. This also covers a value that an earlier failed save left in memory, so the second attempt
// to close is not refused for the same failure.
bool SettingsWindow::store(const char* key, const Json& value, bool onlyIfChanged) {
    const auto& defaults = services_.settings->store();
    if (onlyIfChanged && defaults->object(key) == value) return true;
    try {
        defaults->set(key, value);
    } catch (const std::exception& error) {
        const std::string reason = userDescription(error);
        saveNote_->setText(QStringLiteral("This change could not be saved: ") + QString::fromStdString(reason) +
                           QStringLiteral(". Kestrune Host uses the new value until it quits. Free some disk space or "
                                          "fix the folder; the next change you make saves this one too."));
        saveNote_->setHidden(false);
        hostLog(std::string("host: could not save the setting ") + key + " — " + reason + " (" + error.what() + ")");
        return false;
    }
    // One successful save clears the note for earlier failures too, in line with the promise in
    // its text.
    saveNote_->setHidden(true);
    return true;
}

void SettingsWindow::toggleTestPattern() {
    const bool on = testPattern_->isChecked();
    // The model follows the box even when the store cannot keep it.
    if (services_.model) services_.model->setShowTestPattern(on); // the model notifies its onChange itself
    store(HostSettings::showTestPatternKey, Json(on));
}

// Sets text and colour together, since the label serves both as a plain hint and as a warning.
// commitPort turns the warning on; an edit or an accepted port turns it off.
void SettingsWindow::showPortRange(bool refused) {
    portNote_->setText(refused ? QStringLiteral("use 1024 to 65535") : QStringLiteral("restart to apply"));
    portNote_->setStyleSheet(colorStyle(refused
                                            ? readableColor(HostPalette::degraded, palette().color(QPalette::Window))
                                            : secondaryLabelColor(palette())));
}

// A refused value puts the stored port back in the field: typing 80 with 52735 stored shows the
// range note, restores 52735 and returns false. Text that is no number takes the same path.
bool SettingsWindow::commitPort(bool onlyIfChanged) {
    // The field takes the ports a user's program may listen on; the stored reading still accepts 1 to 65535.
    auto value = parseInteger(port_->text());
    if (onlyIfChanged && value == services_.settings->port()) return true; // also a port stored by hand below 1024
    if (value && *value >= 1024 && *value <= 65535) {
        showPortRange(false);
        return store(HostSettings::portKey, Json(*value), onlyIfChanged);
    }
    showPortRange(true);
    port_->setText(QString::number(services_.settings->port()));
    return false;
}

// Text that is no number is not a failure here: nothing is stored, the result stays true and the
// old value returns. The field is refilled after storing as well, so it shows the seconds as the
// settings report them, not as they were typed.
bool SettingsWindow::commitPairingWindow(bool onlyIfChanged) {
    bool saved = true;
    if (auto value = parseInteger(pairingWindow_->text()))
        saved = store(HostSettings::pairingWindowSecondsKey, Json(*value), onlyIfChanged);
    pairingWindow_->setText(QString::number(services_.settings->pairingWindowSeconds()));
    return saved;
}

// Runs for each value the slider takes during a drag. The label is refreshed after the store
// because it reads the settings and not the slider.
void SettingsWindow::commitBitrate() {
    store(HostSettings::bitrateMbpsKey, Json(bitrate_->value()));
    refreshBitrateLabel();
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    // Needed because Escape and Ctrl+W can close the window while a field still has the focus and
    // its text is uncommitted. Both commits run before either result is tested, so a refused port
    // does not keep the pairing window from being stored.
    const bool portKept = commitPort(true);
    const bool pairingKept = commitPairingWindow(true);
    // A refused port or a failed save is shown before the window goes; the value is then back in the field or
    // kept in memory, so closing again goes through.
    if (!portKept || !pairingKept) {
        event->ignore();
        return;
    }
    // Cleared before the window is deleted, so that a show() from here on builds a new one instead
    // of fronting one that is going away.
    if (sharedWindow == this) sharedWindow = nullptr;
    event->accept();
}

} // namespace kestrune
