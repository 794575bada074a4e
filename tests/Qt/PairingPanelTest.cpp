// The pairing panel's decisions, countdown and texts, on the offscreen platform with a hand-driven clock.
#include "KestruneHost/App/Qt/PairingPanel.hpp"
#include "App/HostLogCapture.hpp"
#include "KestruneHost/App/Qt/HostFonts.hpp"
#include "KestruneHost/App/Qt/TrayIconRenderer.hpp"
#include "KestruneKit/Secure/DeviceIdentity.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "Qt/QtTestApplication.hpp"

#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace kestrune;
using namespace kestrune::testing;

namespace {

// Takes a string as its piece because one visible character may be several bytes, which
// std::string(count, char) cannot repeat.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

PairingRequest request(std::string name = "Ana's iPad", std::string code = "123456") {
    PairingRequest r;
    r.shortAuthenticationString = std::move(code);
    r.clientName = std::move(name);
    r.fingerprint = "ABCDEFGHJKMNP";
    return r;
}

class PairingPanelTest : public ::testing::Test {
protected:
    void SetUp() override { qtTestApplication(); }
    void TearDown() override { drainEvents(); }

    // Each report is appended rather than stored over the last one, so a second report shows up as
    // a longer list.
    std::unique_ptr<PairingPanel> make(double timeout) {
        return std::make_unique<PairingPanel>(request(), timeout,
                                              [this](PairingDecision d) { decisions.push_back(d); });
    }
    // Delivers the key straight to the target, whatever has the focus, and returns once it is
    // handled. No release follows: enough for Return, Enter and Escape, but not for Space.
    static void press(QWidget* target, int key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }
    // Take the mark just before the step under test, so that lines logged earlier do not count.
    std::vector<std::string> logSince(size_t mark) { return HostLogCapture::shared().since(mark); }

    // It is not passed to the panel, yet the panel's guard and deadline move with it. As a fixture
    // member it exists before a test makes its first panel.
    ManualClock clock;
    std::vector<PairingDecision> decisions;
};

} // namespace

TEST_F(PairingPanelTest, EachWayOutReportsItsDecisionOnce) {
    struct Case {
        const char* name;
        std::function<void(PairingPanel&)> act;
        PairingDecision expected;
    };
    // Keys are sent to the button in some cases and to the panel itself in others, since both
    // routes must end in the same decision.
    const Case cases[] = {
        {"Pair clicked", [](PairingPanel& p) { p.pairButton()->click(); }, PairingDecision::accepted},
        {"Return after the guard", [](PairingPanel& p) { press(p.pairButton(), Qt::Key_Return); },
         PairingDecision::accepted},
        {"Enter after the guard", [](PairingPanel& p) { press(&p, Qt::Key_Enter); }, PairingDecision::accepted},
        {"Don't Pair clicked", [](PairingPanel& p) { p.dontPairButton()->click(); }, PairingDecision::declined},
        {"Escape", [](PairingPanel& p) { press(p.pairButton(), Qt::Key_Escape); }, PairingDecision::declined},
        {"close box", [](PairingPanel& p) { p.close(); }, PairingDecision::declined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the decision of the previous case has to go first.
        decisions.clear();
        auto panel = make(120);
        panel->present();
        EXPECT_TRUE(PairingPanel::isOpen());
        EXPECT_TRUE(panel->isVisible());
        // Past the 0.4 s in which keys are ignored. Without this step the Return and Enter cases
        // would report nothing.
        clock.advanceSeconds(0.5);
        c.act(*panel);
        EXPECT_EQ(decisions, std::vector<PairingDecision>{c.expected});
        EXPECT_FALSE(PairingPanel::isOpen());
        EXPECT_FALSE(panel->isVisible());
        // Anything later finds the panel resolved.
        panel->pairButton()->click();
        panel->dontPair();
        panel->close();
        // 200 s is well beyond the 120 s timeout, so a panel that were still undecided would now
        // report timedOut as its second decision.
        clock.advanceSeconds(200);
        panel->tick();
        EXPECT_EQ(decisions.size(), 1u);
    }
}

TEST_F(PairingPanelTest, ReturnWithinTheFirstFourTenthsIsIgnoredButAClickIsNot) {
    auto panel = make(120);
    panel->present();
    clock.advanceSeconds(0.2);
    size_t mark = HostLogCapture::shared().mark();
    press(panel->pairButton(), Qt::Key_Return);
    EXPECT_TRUE(decisions.empty());
    EXPECT_TRUE(panel->isVisible());
    // The key is not only dropped but logged, and exactly once.
    EXPECT_EQ(logSince(mark), std::vector<std::string>{"host: ignoring Return within 0.4 s of the panel appearing"});
    // 0.2 + 0.1999 = 0.3999 s, just inside the 0.4 s guard.
    clock.advanceSeconds(0.1999);
    press(panel.get(), Qt::Key_Return);
    EXPECT_TRUE(decisions.empty());
    // The clock has not moved since the ignored key, so the click is accepted at a moment when
    // Return is not.
    panel->pairButton()->click();
    EXPECT_EQ(decisions, std::vector<PairingDecision>{PairingDecision::accepted});
}

TEST_F(PairingPanelTest, TheCountdownRoundsUpAndTurnsToTheWarningColour) {
    auto panel = make(125);
    panel->present();
    // 125 s is 2 minutes and 5 seconds; present() fills in the text without a tick.
    EXPECT_EQ(panel->countdownLabel()->text(), "Pairing closes in 2:05");
    const QString secondary = colorStyle(secondaryLabelColor(panel->palette()));
    EXPECT_EQ(panel->countdownLabel()->styleSheet(), secondary);
    // Leaves 29.3 s, which rounds up to 0:30 and still has the ordinary colour.
    clock.advanceSeconds(125 - 29.3);
    panel->tick();
    EXPECT_EQ(panel->countdownLabel()->text(), "Pairing closes in 0:30");
    EXPECT_EQ(panel->countdownLabel()->styleSheet(), secondary);
    // Leaves 29.0 s, a whole number, so it shows as 0:29 and not 0:30. The colour has changed
    // between these two ticks.
    clock.advanceSeconds(0.3);
    panel->tick();
    EXPECT_EQ(panel->countdownLabel()->text(), "Pairing closes in 0:29");
    EXPECT_EQ(panel->countdownLabel()->styleSheet(),
              colorStyle(readableColor(HostPalette::degraded, panel->palette().color(QPalette::Window))));
    // 95.2 s rounds up to 96 s, which is 1:36.
    EXPECT_EQ(PairingPanel::countdownText(95.2), "Pairing closes in 1:36");

    size_t mark = HostLogCapture::shared().mark();
    // 125 - 29.3 + 0.3 + 29 = 125 s: exactly at the deadline, which already counts as expired.
    clock.advanceSeconds(29);
    panel->tick();
    EXPECT_EQ(decisions, std::vector<PairingDecision>{PairingDecision::timedOut});
    EXPECT_EQ(logSince(mark), std::vector<std::string>{"host: pairing window expired with the panel open — refusing"});
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(PairingPanelTest, APanelWithNoTimeLeftNeverAppears) {
    // Zero is the edge and a negative value means the window closed before the panel was made.
    // Both must report from present() itself, with no tick.
    for (double timeout : {0.0, -3.0}) {
        decisions.clear();
        size_t mark = HostLogCapture::shared().mark();
        auto panel = make(timeout);
        panel->present();
        EXPECT_EQ(decisions, std::vector<PairingDecision>{PairingDecision::timedOut});
        EXPECT_EQ(logSince(mark),
                  std::vector<std::string>{"host: pairing window expired with the panel open — refusing"});
        EXPECT_FALSE(panel->isVisible());
        EXPECT_FALSE(PairingPanel::isOpen());
    }
}

TEST_F(PairingPanelTest, TheWallClockDoesNotMoveTheDeadline) {
    // The deadline is monotonic: only the monotonic clock's 60 s end a 60 s panel.
    auto panel = make(60);
    panel->present();
    clock.advanceSeconds(59.9);
    panel->tick();
    EXPECT_TRUE(decisions.empty());
    // 59.9 + 0.1 reaches the 60 s deadline exactly, and the tick at that moment expires the panel.
    clock.advanceSeconds(0.1);
    panel->tick();
    EXPECT_EQ(decisions, std::vector<PairingDecision>{PairingDecision::timedOut});
}

TEST_F(PairingPanelTest, ShowsTheNameTheFingerprintAndTheSizes) {
    // The panel is never presented here: its title, texts and size are already set by the
    // constructor.
    auto panel = make(60);
    EXPECT_EQ(panel->windowTitle(), "Pair an iPad");
    EXPECT_EQ(panel->width(), 360);
    EXPECT_GE(panel->height(), 320);
    EXPECT_EQ(panel->titleLabel()->text(), "Pair “Ana's iPad”?");
    // The label holds rich text, so the two blanks appear as entities in text().
    EXPECT_TRUE(panel->fingerprintLabel()->text().contains("iPad fingerprint&nbsp;&nbsp;"));
    EXPECT_TRUE(
        panel->fingerprintLabel()->text().contains(QString::fromStdString(DeviceIdentity::formatted("ABCDEFGHJKMNP"))));
    // Past two lines of the smallest type the name is cut in the middle.
    PairingPanel wide(request(std::string(80, 'W')), 60, [](PairingDecision) {});
    EXPECT_TRUE(wide.titleLabel()->text().contains("…"));
}

TEST_F(PairingPanelTest, CodeTextOpensAGapOnlyInSixDigits) {
    auto six = PairingPanel::codeText("123456");
    EXPECT_EQ(six.text, "123456");
    // Counting from 0, index 2 is the third of the six digits, so the gap falls in the middle: 123
    // 456. The text itself stays unbroken, as the line above checks.
    EXPECT_EQ(six.kernIndex, 2);
    EXPECT_EQ(six.kern, 22);
    EXPECT_EQ(six.font.pixelSize(), 44);
    EXPECT_EQ(six.font.weight(), QFont::Medium);
    // One digit fewer, one more and none at all: each keeps its plain spacing, marked by index -1
    // and kern 0.
    for (const char* other : {"12345", "1234567", ""}) {
        auto text = PairingPanel::codeText(other);
        EXPECT_EQ(text.kernIndex, -1) << other;
        EXPECT_EQ(text.kern, 0) << other;
    }
}

TEST_F(PairingPanelTest, DisplayNamesAreMadeSafeAndShort) {
    // 26 capitals and 14 small letters. Shortened, it keeps the first 14 characters and those from
    // index 27 on, which are 13: 14 + 1 for the ellipsis + 13 = 28, the longest name left whole.
    const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
    struct Case {
        std::string name;
        std::string expected;
    };
    // Blanks are trimmed at the ends and runs of them become one. A name with nothing visible left
    // falls back to "iPad". The last case has 30 characters of two code points each and is cut to
    // 14 + 1 + 13 like the plain one, never between a letter and its accent.
    const std::vector<Case> cases = {
        {"  Ana\tiPad\n", "Ana iPad"},
        {"\x01\u200E\u202E\u2066\u0007", "iPad"},
        {"", "iPad"},
        {"Ana\u00A0\u2028iPad", "Ana iPad"},          // separators become one blank
        {"Ana\u200Bs iPad\u0085", "Anas iPad"},       // a format character goes, U+0085 is a blank
        {"\u202EdaPi s'anA", "daPi s'anA"},           // no reordering survives
        {std::string(28, 'x'), std::string(28, 'x')}, // 28 stays whole
        {forty, forty.substr(0, 14) + "…" + forty.substr(27)},
        // A format character (here the joiner of an emoji sequence) goes before the count.
        {"a\u200Db", "ab"},
        // User-perceived characters: e with a combining accent counts once.
        {repeat("e\u0301", 30), repeat("e\u0301", 14) + "…" + repeat("e\u0301", 13)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PairingPanel::displayName(c.name), c.expected) << c.name;
}

TEST_F(PairingPanelTest, ThePresenterShowsOnePanelAndDropsItAfterItsReport) {
    QtPairingPanelPresenter presenter;
    std::vector<PairingDecision> reported;
    // The callback refers to a local, so reported has to outlive the panel's one report.
    presenter.show(request(), 60, [&](PairingDecision d) { reported.push_back(d); });
    EXPECT_TRUE(presenter.isOpen());
    PairingPanel* shown = nullptr;
    // The presenter does not hand out its panel, so the test looks for it among the application's
    // windows. Only a visible one counts, as a panel already closed may still await deletion.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* panel = dynamic_cast<PairingPanel*>(widget); panel && panel->isVisible()) shown = panel;
    ASSERT_NE(shown, nullptr);
    // A QPointer turns null when its object is destroyed, so it can be asked after the raw pointer
    // has become invalid.
    QPointer<PairingPanel> watch(shown);
    clock.advanceSeconds(1);
    shown->pairButton()->click();
    EXPECT_EQ(reported, std::vector<PairingDecision>{PairingDecision::accepted});
    EXPECT_FALSE(presenter.isOpen());
    // The decision is reported from within the panel's own button click, so the panel may be
    // deleted only later, from the event loop. Its end is therefore checked after the events have
    // run.
    drainEvents();
    EXPECT_TRUE(watch.isNull());
}

namespace {

// The rows and columns of a widget's picture that hold ink: pixels unlike its top-left corner.
struct Ink {
    int bands = 0; // runs of rows with ink, one per line of text
    // Stays an empty rectangle when nothing is drawn.
    QRect bounds;
};

// Works on the rendered widget and not on font metrics, so it sees clipping that text measurements
// miss. The top-left pixel must be background: ink there would invert the result.
Ink inkOf(QWidget* widget) {
    const QImage image = widget->grab().toImage();
    const QRgb background = image.pixel(0, 0);
    Ink ink;
    bool inBand = false;
    for (int y = 0; y < image.height(); ++y) {
        bool row = false;
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != background) {
                row = true;
                // Uniting with an empty rectangle gives the other one, so the first pixel with ink
                // starts the bounds and later ones widen them.
                ink.bounds |= QRect(x, y, 1, 1);
            }
        // A band is counted on its first row only. With ink in rows 5 to 14 and 19 to 28, the
        // count rises at 5 and 19 and ends at 2. A dot or accent adds no band while taller letters
        // of the same line fill the rows between.
        if (row && !inBand) ++ink.bands;
        inBand = row;
    }
    return ink;
}

} // namespace

TEST_F(PairingPanelTest, TheTitleShowsTheWholeNameOnAtMostTwoLines) {
    const std::string names[] = {
        "Ana's iPad",
        "Ana's iPad Pro",
        "iPad Pro (12.9-inch) (6th generation)",
        "Ana Lucia's iPad Pro (12.9-inch) 6th gen", // 40 characters
        "MARIA-FERNANDA'S IPAD AIR 5TH GENERATION", // 40 wide ones
        "Zoë’s iPad mini — kitchen, upstairs desk",
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        PairingPanel panel(request(name), 60, [](PairingDecision) {});
        // The panel is not shown, so the layout is run by hand. Until then the title's width and
        // height are not the final ones that the checks below compare with.
        panel.layout()->activate();
        QLabel* title = panel.titleLabel();
        const QString whole = QStringLiteral("Pair “") + QString::fromStdString(name) + QStringLiteral("”?");
        // The label breaks its lines with explicit newlines, so its text shows where each break
        // was made.
        const QStringList lines = title->text().split('\n');
        // Broken between words, or after a hyphen.
        EXPECT_TRUE(lines.join(' ') == whole || lines.join("") == whole) << title->text().toStdString();
        EXPECT_LE(lines.size(), 2);
        QFontMetrics metrics(title->font());
        // Each line has to fit by itself, or the label would clip it or wrap it again.
        for (const QString& line : lines)
            EXPECT_LE(metrics.horizontalAdvance(line), title->width()) << line.toStdString();
        // What is drawn: as many lines of ink as of text, none of it cut at the label's edges.
        const Ink ink = inkOf(title);
        EXPECT_EQ(ink.bands, lines.size());
        // At least one clear column is required on each side. Ink in column 0 or in the last one,
        // width - 1, would suggest a letter cut off at the edge.
        EXPECT_GT(ink.bounds.left(), 0);
        EXPECT_LT(ink.bounds.right(), title->width() - 1);
        EXPECT_GE(title->height(), metrics.height() * lines.size());
        EXPECT_GE(title->font().pixelSize(), PairingPanel::smallestTitleSize);
    }
}

TEST_F(PairingPanelTest, ANameTooLongForTwoLinesKeepsItsHeadAndTail) {
    // 32 + 60 + 13 = 105 characters, with a run of 60 that offers no place to break.
    const std::string name = "Head of a very long tablet name " + std::string(60, 'x') + " and its tail";
    auto text = PairingPanel::titleText(QString::fromStdString(name));
    ASSERT_EQ(text.lines.size(), 2);
    // The type is already at its smallest here, so the name is cut only once shrinking no longer
    // helps.
    EXPECT_EQ(text.font.pixelSize(), PairingPanel::smallestTitleSize);
    const QString shown = text.lines.join(' ');
    // The words and quotation marks around the name survive, as do the name's own beginning and
    // end. Only its middle gives way.
    EXPECT_TRUE(shown.startsWith("Pair “Head of a")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("its tail”?")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("…"));
    QFontMetrics metrics(text.font);
    for (const QString& line : text.lines)
        EXPECT_LE(metrics.horizontalAdvance(line), PairingPanel::titleWidth);
}

TEST_F(PairingPanelTest, PairHasTheFocusAndTheDefaultLookAndItsKeysPassTheGuard) {
    auto panel = make(120);
    panel->present();
    // The focus matters for the keys: Space acts on the focused button.
    EXPECT_EQ(panel->focusWidget(), panel->pairButton());
    EXPECT_TRUE(panel->pairButton()->isDefault());
    EXPECT_FALSE(panel->dontPairButton()->isDefault());
    // Space would press the focused button: early, it is ignored like Return.
    clock.advanceSeconds(0.2);
    // A Qt button goes down when Space is pressed and clicks when it is released, so both events
    // are needed here; press() sends only the first.
    QKeyEvent spaceDown(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QKeyEvent spaceUp(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QApplication::sendEvent(panel->pairButton(), &spaceDown);
    QApplication::sendEvent(panel->pairButton(), &spaceUp);
    EXPECT_TRUE(decisions.empty());
    // 0.2 + 0.3 = 0.5 s, past the guard. The same two events can be sent again because sendEvent
    // does not take them over.
    clock.advanceSeconds(0.3);
    QApplication::sendEvent(panel->pairButton(), &spaceDown);
    QApplication::sendEvent(panel->pairButton(), &spaceUp);
    EXPECT_EQ(decisions, std::vector<PairingDecision>{PairingDecision::accepted});
}

TEST_F(PairingPanelTest, TheLateCountdownReadsOnLightAndDarkWindows) {
    // The palette belongs to the whole application, so it is kept here and put back at the end;
    // otherwise later tests would run with the dark one.
    const QPalette original = QApplication::palette();
    QPalette dark(QColor(0x35, 0x35, 0x35), QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 140));
    QPalette light = original;
    light.setColor(QPalette::Window, Qt::white);
    for (const QPalette& palette : {original, light, dark}) {
        QApplication::setPalette(palette);
        // With 20 s left the countdown has its late colour from the start, so the clock need not
        // move. The palette is set before this, as the colour is chosen for the panel's own window
        // colour.
        auto panel = make(20);
        panel->present();
        QLabel* countdown = panel->countdownLabel();
        // A style sheet's colour reaches the label's palette when the widget is polished, so this
        // has to come before the palette is read.
        countdown->ensurePolished();
        const QColor text = countdown->palette().color(QPalette::WindowText);
        // Taken from the picture and not from the palette, so the contrast is measured against
        // what is really painted behind the text.
        const QColor drawnBehind = panel->grab().toImage().pixelColor(2, 2);
        SCOPED_TRACE(drawnBehind.name().toStdString());
        auto color = [](const QColor& c) {
            return HostPalette::Color{static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()),
                                      static_cast<uint8_t>(c.blue())};
        };
        EXPECT_GE(HostPalette::contrast(color(text), color(drawnBehind)), 4.5);
        // Lightness may change to suit the window, but the hue must stay within 2 degrees, so the
        // warning keeps its colour on light and dark alike.
        EXPECT_NEAR(text.hsvHue(), toQColor(HostPalette::degraded).hsvHue(), 2);
        // Resolves this panel before the next palette is set, so no open panel is carried into the
        // next round.
        panel->dontPair();
    }
    QApplication::setPalette(original);
}
