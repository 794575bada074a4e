#include "KestruneHost/App/Qt/PairingPanel.hpp"

#include "KestruneHost/App/Qt/HostFonts.hpp"
#include "KestruneHost/App/Qt/MenuBarIconRenderer.hpp"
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
        setFixedSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(code_.text) + code_.kern)) + 2,
                     static_cast<int>(std::ceil(metrics.height())));
        setAccessibleName(code_.text);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(code_.font);
        painter.setPen(palette().color(QPalette::WindowText));
        QFontMetricsF metrics(code_.font);
        double x = 1;
        for (int i = 0; i < code_.text.size(); ++i) {
            painter.drawText(QPointF(x, metrics.ascent()), code_.text.mid(i, 1));
            x += metrics.horizontalAdvance(code_.text.mid(i, 1));
            if (i == code_.kernIndex) x += code_.kern;
        }
    }

private:
    PairingPanel::CodeText code_;
};

bool isBidiFormatting(char32_t c) {
    return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isWhitespaceOrNewline(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    auto category = QChar::category(c);
    return category == QChar::Separator_Space || category == QChar::Separator_Line ||
           category == QChar::Separator_Paragraph;
}

} // namespace

QString PairingPanel::displayName(const QString& name) {
    QString mapped;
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

    // User-perceived characters.
    std::vector<int> boundaries;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, joined);
    for (int at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary())
        boundaries.push_back(at);
    const int characters = static_cast<int>(boundaries.size());
    if (characters < 29) return joined;
    int headEnd = boundaries[13];
    int tailStart = boundaries[characters - 14];
    return joined.left(headEnd) + QStringLiteral("…") + joined.mid(tailStart);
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
    auto s = static_cast<int64_t>(std::ceil(std::min(secondsLeft, 1e9)));
    return QString::asprintf("Pairing closes in %lld:%02lld", static_cast<long long>(s / 60),
                             static_cast<long long>(s % 60));
}

bool PairingPanel::isOpen() {
    return PairingQuestion::isOpen();
}

PairingPanel::PairingPanel(const PairingRequest& request, double timeoutSeconds,
                           std::function<void(PairingDecision)> finish)
    : QWidget(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      question_(timeoutSeconds, [this, finish = std::move(finish)](PairingDecision d) { resolve(d, finish); }) {
    setWindowTitle(QStringLiteral("Pair an iPad"));
    // 360 x 320 as laid out for a narrow system font; a wider one may need more height, never more width.
    setFixedWidth(360);
    setMinimumHeight(320);
    setAttribute(Qt::WA_QuitOnClose, false);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 20);
    stack->setSpacing(0);

    auto* icon = new QLabel(this);
    icon->setFixedSize(48, 48);
    icon->setPixmap(QPixmap::fromImage(
        MenuBarIconRenderer::icon(HostState::idle, toQColor(HostPalette::pairing), 48 * devicePixelRatio())));
    icon->setScaledContents(true);
    stack->addWidget(icon, 0, Qt::AlignHCenter);
    stack->addSpacing(20);

    const QString titleText =
        QStringLiteral("Pair “") + displayName(QString::fromStdString(request.clientName)) + QStringLiteral("”?");
    title_ = new QLabel(this);
    title_->setFont(systemFont(22, QFont::DemiBold));
    const int titleWidth = 360 - 2 * 24 - 2 * 24;
    title_->setText(QFontMetrics(title_->font()).elidedText(titleText, Qt::ElideMiddle, titleWidth));
    title_->setAccessibleName(titleText);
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
    // Not a default button: Return must pass the panel's 0.4 s guard, never click the button itself.
    pairButton_->setAutoDefault(false);
    dontPairButton_->setAutoDefault(false);
    buttons->addWidget(dontPairButton_, 1);
    buttons->addWidget(pairButton_, 1);
    stack->addLayout(buttons);
    stack->addStretch(1);
    adjustSize();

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
    if (resolved()) return;
    timer_ = new QTimer(this);
    timer_->setInterval(500);
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    timer_->start();
    show();
    raise();
    activateWindow();
}

void PairingPanel::tick() {
    const auto secondsLeft = question_.tick();
    if (!secondsLeft) return;
    const double left = *secondsLeft;
    countdown_->setText(countdownText(left));
    const bool late = std::ceil(left) <= 29;
    countdown_->setStyleSheet(colorStyle(late ? toQColor(HostPalette::degraded) : secondaryLabelColor(palette())));
}

void PairingPanel::pair(bool fromKey) {
    question_.pair(fromKey);
}

void PairingPanel::dontPair() {
    question_.dontPair();
}

void PairingPanel::keyPressEvent(QKeyEvent* event) {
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

void PairingPanel::closeEvent(QCloseEvent* event) {
    // The close box declines; resolving has already hidden the panel.
    event->ignore();
    dontPair();
}

void PairingPanel::resolve(PairingDecision decision, const std::function<void(PairingDecision)>& finish) {
    if (timer_) {
        timer_->stop();
        timer_->deleteLater();
        timer_ = nullptr;
    }
    hide();
    finish(decision);
}

void QtPairingPanelPresenter::show(const PairingRequest& request, double timeoutSeconds,
                                   std::function<void(PairingDecision)> finish) {
    // The panel is dropped once it has reported; nothing else holds it.
    auto self = std::make_shared<PairingPanel*>(nullptr);
    auto* panel = new PairingPanel(request, timeoutSeconds, [self, finish = std::move(finish)](PairingDecision d) {
        if (*self) (*self)->deleteLater();
        finish(d);
    });
    *self = panel;
    panel->present();
}

} // namespace kestrune
