/*
 * Shows one pairing request as a window with the name, code, fingerprint and countdown, and turns
 * the answer into a PairingDecision. Buttons, keys, the close box and the timer all go to
 * question_, which decides whether an answer counts and calls back into resolve; that stops the
 * timer, hides the window and passes the decision on. The client's name is foreign text, so
 * safeName cleans it before titleText fits it to two lines or displayName shortens it. present
 * comes after construction and may already report a decision before the window is shown.
 */
#include "KestruneHost/App/Qt/PairingPanel.hpp"

#include "KestruneHost/App/Qt/HostFonts.hpp"
#include "KestruneHost/App/Qt/TrayIconRenderer.hpp"
#include "KestruneKit/Secure/DeviceIdentity.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace kestrune {

namespace {

// The six digits with the gap after the third, drawn as the code text says.
class CodeLabel : public QWidget {
public:
    CodeLabel(PairingPanel::CodeText code, QWidget* parent) : QWidget(parent), code_(std::move(code)) {
        QFontMetricsF metrics(code_.font);
        // The two extra pixels leave one on each side, as paintEvent starts at x = 1. The kern is
        // part of the width, or the last digit would be clipped.
        setFixedSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(code_.text) + code_.kern)) + 2,
                     static_cast<int>(std::ceil(metrics.height())));
        // The digits are painted, not held by a QLabel, so a screen reader learns them only from
        // this name.
        setAccessibleName(code_.text);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(code_.font);
        painter.setPen(palette().color(QPalette::WindowText));
        QFontMetricsF metrics(code_.font);
        double x = 1;
        // Drawn one character at a time so that the gap can be added to x after the one at
        // kernIndex. With the default index of -1 no character matches and the text runs on
        // evenly.
        for (int i = 0; i < code_.text.size(); ++i) {
            painter.drawText(QPointF(x, metrics.ascent()), code_.text.mid(i, 1));
            x += metrics.horizontalAdvance(code_.text.mid(i, 1));
            if (i == code_.kernIndex) x += code_.kern;
        }
    }

private:
    PairingPanel::CodeText code_;
};

// The direction marks, embeddings, overrides and isolates. Left in a name, they could reorder the
// words and quotes the panel puts around it.
bool isBidiFormatting(char32_t c) {
    return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Tab to carriage return and U+0085 are control characters by category, not separators, so they
// are listed by hand. Otherwise safeName would drop them and "a", tab, "b" would become "ab"
// instead of "a b".
bool isWhitespaceOrNewline(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    auto category = QChar::category(c);
    return category == QChar::Separator_Space || category == QChar::Separator_Line ||
           category == QChar::Separator_Paragraph;
}

// Where each user-perceived character of `text` ends.
std::vector<qsizetype> graphemeEnds(const QString& text) {
    // Offsets count UTF-16 units, so cutting at one never splits a surrogate pair or a letter from
    // its combining mark. "ab" gives 1 and 2; the last entry is the text's length, and an empty
    // text gives no entries.
    std::vector<qsizetype> ends;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary())
        if (at > 0) ends.push_back(at);
    return ends;
}

// Breaks `text` into lines no wider than `width` (between words where it can, else anywhere); false when it
// takes more than two.
bool wrapInto(const QString& text, const QFont& font, int width, QStringList& lines) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    // titleText passes the same list for each size it tries, so the lines of the failed larger
    // size must go first.
    lines.clear();
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width has to be set before textLength is read, as it decides where the line ends.
        line.setLineWidth(width);
        lines.push_back(text.mid(line.textStart(), line.textLength()));
        // A third line already proves that the text does not fit, so a very long name is not laid
        // out to its end. The caller then finds three lines in the list.
        if (lines.size() > 2) break;
    }
    layout.endLayout();
    for (QString& line : lines) // a break between words keeps the blank at the end of the first line
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
    return lines.size() <= 2;
}

} // namespace

// Gives the name on one line: blanks of any kind become single spaces, control and format
// characters vanish, and the ends are trimmed. A name with nothing left becomes "iPad", so callers
// never get an empty string.
QString PairingPanel::safeName(const QString& name) {
    QString mapped;
    // Read as whole code points, since the category of half a surrogate pair says nothing about
    // the character.
    for (char32_t c : name.toUcs4()) {
        if (isWhitespaceOrNewline(c)) {
            mapped += QLatin1Char(' ');
            continue;
        }
        auto category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Format || isBidiFormatting(c)) continue;
        mapped += QString::fromUcs4(&c, 1);
    }
    QString joined = mapped.split(QLatin1Char(' '), Qt::SkipEmptyParts).join(QLatin1Char(' ')).trimmed();
    if (joined.isEmpty()) return QStringLiteral("iPad");
    return joined;
}

QString PairingPanel::displayName(const QString& name) {
    QString safe = safeName(name);
    const std::vector<qsizetype> boundaries = graphemeEnds(safe);
    const int characters = static_cast<int>(boundaries.size());
    if (characters < 29) return safe;
    // Keeps the first 14 and last 13 characters around the ellipsis, 28 in all, the longest length
    // that is returned uncut. With 29 characters the tail starts at boundaries[15], the end of the
    // 16th, which leaves 13.
    return safe.left(boundaries[13]) + QStringLiteral("…") + safe.mid(boundaries[characters - 14]);
}

// Prefers a smaller font to a shortened name: each size from titleSize down is tried with the
// whole name, and the name is cut only if the smallest still needs a third line. The cut search
// reuses that last font, which text.font still holds.
PairingPanel::TitleText PairingPanel::titleText(const QString& clientName, int width) {
    const QString name = safeName(clientName);
    auto title = [](const QString& shown) { return QStringLiteral("Pair “") + shown + QStringLiteral("”?"); };
    TitleText text;
    for (int size = titleSize; size >= smallestTitleSize; --size) {
        text.font = systemFont(size, QFont::DemiBold);
        if (wrapInto(title(name), text.font, width, text.lines)) return text;
    }
    // The most of the name's head and tail that two lines of the smallest type hold.
    const std::vector<qsizetype> ends = graphemeEnds(name);
    auto cut = [&](int kept) {
        // An odd count gives the extra character to the head: 5 kept means 3 in front and 2
        // behind. With 0 kept only the ellipsis remains.
        const int head = kept - kept / 2, tail = kept / 2;
        return name.left(head > 0 ? ends[head - 1] : 0) + QStringLiteral("…") +
               name.mid(tail > 0 ? ends[ends.size() - 1 - tail] : name.size());
    };
    // The upper bound is one less than the whole name, which the loop above has already found too
    // long; a cut has to drop at least one character.
    int low = 0, high = static_cast<int>(ends.size()) - 1; // `low` characters always fit
    while (low < high) {
        // Rounded up so that the search ends. With low 3 and high 4 it tries 4, and either outcome
        // closes the range; rounded down it would try 3 again and again.
        const int middle = (low + high + 1) / 2;
        QStringList lines;
        if (wrapInto(title(cut(middle)), text.font, width, lines))
            low = middle;
        else
            high = middle - 1;
    }
    // The search wrapped into its own list, and text.lines still holds the failed attempt with the
    // whole name, so the winning cut is wrapped once more.
    wrapInto(title(cut(low)), text.font, width, text.lines);
    return text;
}

std::string PairingPanel::displayName(const std::string& name) {
    return displayName(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))).toStdString();
}

PairingPanel::CodeText PairingPanel::codeText(const QString& code) {
    CodeText text;
    text.text = code;
    text.font = monospacedFont(44, QFont::Medium);
    if (code.size() == 6) {
        text.kernIndex = 2;
        text.kern = 22;
    }
    return text;
}

QString PairingPanel::countdownText(double secondsLeft) {
    // Capped before the cast, as a double beyond the range of int64_t has no defined conversion.
    // 89.2 seconds become 90 and show as 1:30.
    auto s = static_cast<int64_t>(std::ceil(std::min(secondsLeft, 1e9)));
    return QString::asprintf("Pairing closes in %lld:%02lld", static_cast<long long>(s / 60),
                             static_cast<long long>(s % 60));
}

bool PairingPanel::isOpen() {
    return PairingQuestion::isOpen();
}

// The decision is not returned by pair, dontPair or tick; it arrives through the callback given to
// question_, which leads each outcome to resolve.
PairingPanel::PairingPanel(const PairingRequest& request, double timeoutSeconds,
                           std::function<void(PairingDecision)> finish)
    : QWidget(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      question_(timeoutSeconds, [this, finish = std::move(finish)](PairingDecision d) { resolve(d, finish); }) {
    setWindowTitle(QStringLiteral("Pair an iPad"));
    // 360 x 320 as laid out for a narrow system font; a wider one may need more height, never more width.
    setFixedWidth(360);
    setMinimumHeight(320);
    // Closing or hiding the panel must not count as closing the application's last window, which
    // would end the host.
    setAttribute(Qt::WA_QuitOnClose, false);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 20);
    stack->setSpacing(0);

    auto* icon = new QLabel(this);
    icon->setFixedSize(48, 48);
    // Rendered in device pixels and scaled into the 48-point label, so the icon stays sharp on a
    // dense screen: at a ratio of 2 the image is 96 pixels wide.
    icon->setPixmap(QPixmap::fromImage(TrayIconRenderer::icon(HostState::idle, toQColor(HostPalette::pairing),
                                                              static_cast<int>(48 * devicePixelRatio()))));
    icon->setScaledContents(true);
    stack->addWidget(icon, 0, Qt::AlignHCenter);
    stack->addSpacing(20);

    // The whole name on the one screen that confirms which tablet asks: wrapped, and cut only past two lines.
    const TitleText title = titleText(QString::fromStdString(request.clientName));
    title_ = new QLabel(this);
    // The name comes from the other device; with automatic detection a name containing tags could
    // be shown as formatted text.
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(title.font);
    title_->setText(title.lines.join(QLatin1Char('\n')));
    // A screen reader gets the whole cleaned name without line breaks, even where the visible
    // title is cut.
    title_->setAccessibleName(QStringLiteral("Pair “") + safeName(QString::fromStdString(request.clientName)) +
                              QStringLiteral("”?"));
    title_->setFixedWidth(titleWidth);
    title_->setAlignment(Qt::AlignHCenter);
    stack->addWidget(title_, 0, Qt::AlignHCenter);
    stack->addSpacing(18);

    stack->addWidget(new CodeLabel(codeText(QString::fromStdString(request.shortAuthenticationString)), this), 0,
                     Qt::AlignHCenter);
    stack->addSpacing(6);

    auto* hint = new QLabel(QStringLiteral("Check that the iPad is showing these digits."), this);
    hint->setFont(systemFont(13));
    hint->setStyleSheet(colorStyle(secondaryLabelColor(palette())));
    hint->setAlignment(Qt::AlignHCenter);
    hint->setWordWrap(true);
    hint->setFixedWidth(360 - 2 * 24 - 2 * 32);
    hint->setMinimumHeight(hint->heightForWidth(hint->width())); // up to two lines, never clipped
    stack->addWidget(hint, 0, Qt::AlignHCenter);
    stack->addSpacing(18);

    fingerprint_ = new QLabel(this);
    fingerprint_->setTextFormat(Qt::RichText);
    // The values go in through a single arg call, which replaces all places in one pass, so a
    // percent sign inside a value is not taken for another place.
    fingerprint_->setText(
        QStringLiteral("<span style=\"font-size:12px; color:%1\">iPad fingerprint&nbsp;&nbsp;</span>"
                       "<span style=\"font-family:'%2'; font-size:12px; color:%3\">%4</span>")
            .arg(cssColor(secondaryLabelColor(palette())), monospacedFont(12).family(), cssColor(labelColor(palette())),
                 QString::fromStdString(DeviceIdentity::formatted(request.fingerprint)).toHtmlEscaped()));
    stack->addWidget(fingerprint_, 0, Qt::AlignHCenter);
    stack->addSpacing(4);

    countdown_ = new QLabel(this);
    countdown_->setFont(systemFont(12));
    countdown_->setStyleSheet(colorStyle(secondaryLabelColor(palette())));
    stack->addWidget(countdown_, 0, Qt::AlignHCenter);
    stack->addSpacing(22);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->setContentsMargins(24, 0, 24, 0);
    dontPairButton_ = new QPushButton(QStringLiteral("Don't Pair"), this);
    pairButton_ = new QPushButton(QStringLiteral("Pair"), this);
    // Pair has the focus and the default look, as Return means Pair; but a key on it must pass the panel's
    // 0.4 s guard (the event filter), never click it directly.
    pairButton_->setAutoDefault(false);
    dontPairButton_->setAutoDefault(false);
    pairButton_->setDefault(true);
    pairButton_->installEventFilter(this);
    buttons->addWidget(dontPairButton_, 1);
    buttons->addWidget(pairButton_, 1);
    stack->addLayout(buttons);
    stack->addStretch(1);
    // present centres by width and height before the window is shown, so the layout's size must be
    // settled here.
    adjustSize();

    // A click passes false and so is not held to the delay that applies to Return.
    connect(pairButton_, &QPushButton::clicked, this, [this] { pair(false); });
    connect(dontPairButton_, &QPushButton::clicked, this, [this] { dontPair(); });
}

PairingPanel::~PairingPanel() = default;

void PairingPanel::present() {
    question_.open();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect visible = screen->availableGeometry();
        move(visible.center().x() - width() / 2, visible.center().y() - height() / 2);
    }
    tick();
    // With no time left, tick has already gone through resolve. The presenter only schedules the
    // deletion, so the panel can still be read here, but it must neither start a timer nor appear.
    if (resolved()) return;
    timer_ = new QTimer(this);
    // Twice a second, so the shown number lags the clock by about half a second at most.
    timer_->setInterval(500);
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    timer_->start();
    show();
    raise();
    activateWindow();
    pairButton_->setFocus(Qt::ActiveWindowFocusReason);
}

void PairingPanel::tick() {
    const auto secondsLeft = question_.tick();
    // Without a remaining time there is nothing to show, and the labels stay as they are.
    if (!secondsLeft) return;
    const double left = *secondsLeft;
    countdown_->setText(countdownText(left));
    // Rounded up like countdownText, so the colour changes together with the digits: 29.4 still
    // shows 0:30 in the normal colour, 29.0 shows 0:29 in the warning colour.
    const bool late = std::ceil(left) <= 29;
    countdown_->setStyleSheet(colorStyle(late ? readableColor(HostPalette::degraded, palette().color(QPalette::Window))
                                              : secondaryLabelColor(palette())));
}

void PairingPanel::pair(bool fromKey) {
    question_.pair(fromKey);
}

void PairingPanel::dontPair() {
    question_.dontPair();
}

void PairingPanel::keyPressEvent(QKeyEvent* event) {
    // Keys the focused widget leaves alone arrive here. Return goes in as a key, so it meets the
    // same delay as in eventFilter.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        pair(true);
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        dontPair();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool PairingPanel::eventFilter(QObject* watched, QEvent* event) {
    // The keys that would press the focused Pair button count as the Return key.
    if (watched != pairButton_ || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
        return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    const bool returnKey = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // Other keys go on to the button, and those it ignores, such as Escape, reach keyPressEvent.
    if (!returnKey && key->key() != Qt::Key_Space) return false;
    if (event->type() == QEvent::KeyPress && returnKey) pair(true);
    // Space acts on release, as on an ordinary button. A held key can send repeated releases, and
    // only the real one counts.
    if (event->type() == QEvent::KeyRelease && key->key() == Qt::Key_Space && !key->isAutoRepeat()) pair(true);
    // Both halves of the keystroke are swallowed. If the button saw them it could emit clicked,
    // which calls pair(false) and bypasses the delay.
    return true;
}

void PairingPanel::closeEvent(QCloseEvent* event) {
    // The close box declines; resolving has already hidden the panel.
    event->ignore();
    dontPair();
}

void PairingPanel::resolve(PairingDecision decision, const std::function<void(PairingDecision)>& finish) {
    // There is no timer yet when present finds the time already up.
    if (timer_) {
        timer_->stop();
        // Deleted later because a timeout reaches this point from inside the timer's own signal.
        timer_->deleteLater();
        timer_ = nullptr;
    }
    hide();
    // Last, with the window already hidden, as the callback may arrange the panel's deletion.
    finish(decision);
}

void QtPairingPanelPresenter::show(const PairingRequest& request, double timeoutSeconds,
                                   std::function<void(PairingDecision)> finish) {
    // The panel is dropped once it has reported; nothing else holds it.
    auto self = std::make_shared<PairingPanel*>(nullptr);
    // The callback needs the panel's address before the panel exists, so it reads it from a shared
    // slot that is filled before present, which may report at once. deleteLater is needed because
    // the callback runs inside a method of the panel.
    auto* panel = new PairingPanel(request, timeoutSeconds, [self, finish = std::move(finish)](PairingDecision d) {
        if (*self) (*self)->deleteLater();
        finish(d);
    });
    *self = panel;
    panel->present();
}

} // namespace kestrune
