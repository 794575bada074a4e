// The pairing panel's decisions, countdown and texts, on the offscreen platform with a hand-driven clock.
#include "KestruneHost/App/Qt/PairingPanel.hpp"
#include "App/HostLogCapture.hpp"
#include "KestruneHost/App/Qt/HostFonts.hpp"
#include "KestruneKit/Secure/DeviceIdentity.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "Qt/QtTestApplication.hpp"

#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace kestrune;
using namespace kestrune::testing;

namespace {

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

    std::unique_ptr<PairingPanel> make(double timeout) {
        return std::make_unique<PairingPanel>(request(), timeout,
                                              [this](PairingDecision d) { decisions.push_back(d); });
    }
    static void press(QWidget* target, int key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }
    std::vector<std::string> logSince(size_t mark) { return HostLogCapture::shared().since(mark); }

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
        decisions.clear();
        auto panel = make(120);
        panel->present();
        EXPECT_TRUE(PairingPanel::isOpen());
        EXPECT_TRUE(panel->isVisible());
        clock.advanceSeconds(0.5);
        c.act(*panel);
        EXPECT_EQ(decisions, std::vector<PairingDecision>{c.expected});
        EXPECT_FALSE(PairingPanel::isOpen());
        EXPECT_FALSE(panel->isVisible());
        // Anything later finds the panel resolved.
        panel->pairButton()->click();
        panel->dontPair();
        panel->close();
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
    EXPECT_EQ(logSince(mark), std::vector<std::string>{"host: ignoring Return within 0.4 s of the panel appearing"});
    clock.advanceSeconds(0.1999);
    press(panel.get(), Qt::Key_Return);
    EXPECT_TRUE(decisions.empty());
    panel->pairButton()->click();
    EXPECT_EQ(decisions, std::vector<PairingDecision>{PairingDecision::accepted});
}

TEST_F(PairingPanelTest, TheCountdownRoundsUpAndTurnsToTheWarningColour) {
    auto panel = make(125);
    panel->present();
    EXPECT_EQ(panel->countdownLabel()->text(), "Pairing closes in 2:05");
    const QString secondary = colorStyle(secondaryLabelColor(panel->palette()));
    EXPECT_EQ(panel->countdownLabel()->styleSheet(), secondary);
    clock.advanceSeconds(125 - 29.3);
    panel->tick();
    EXPECT_EQ(panel->countdownLabel()->text(), "Pairing closes in 0:30");
    EXPECT_EQ(panel->countdownLabel()->styleSheet(), secondary);
    clock.advanceSeconds(0.3);
    panel->tick();
    EXPECT_EQ(panel->countdownLabel()->text(), "Pairing closes in 0:29");
    EXPECT_EQ(panel->countdownLabel()->styleSheet(), "color: rgba(245, 194, 66, 255);");
    EXPECT_EQ(PairingPanel::countdownText(95.2), "Pairing closes in 1:36");

    size_t mark = HostLogCapture::shared().mark();
    clock.advanceSeconds(29);
    panel->tick();
    EXPECT_EQ(decisions, std::vector<PairingDecision>{PairingDecision::timedOut});
    EXPECT_EQ(logSince(mark), std::vector<std::string>{"host: pairing window expired with the panel open — refusing"});
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(PairingPanelTest, APanelWithNoTimeLeftNeverAppears) {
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
    clock.advanceSeconds(0.1);
    panel->tick();
    EXPECT_EQ(decisions, std::vector<PairingDecision>{PairingDecision::timedOut});
}

TEST_F(PairingPanelTest, ShowsTheNameTheFingerprintAndTheSizes) {
    auto panel = make(60);
    EXPECT_EQ(panel->windowTitle(), "Pair an iPad");
    EXPECT_EQ(panel->width(), 360);
    EXPECT_GE(panel->height(), 320);
    EXPECT_EQ(panel->titleLabel()->text(), "Pair “Ana's iPad”?");
    EXPECT_TRUE(panel->fingerprintLabel()->text().contains("iPad fingerprint&nbsp;&nbsp;"));
    EXPECT_TRUE(
        panel->fingerprintLabel()->text().contains(QString::fromStdString(DeviceIdentity::formatted("ABCDEFGHJKMNP"))));
    PairingPanel wide(request(std::string(27, 'W')), 60, [](PairingDecision) {});
    EXPECT_TRUE(wide.titleLabel()->text().contains("…")); // truncated in the middle to fit
}

TEST_F(PairingPanelTest, CodeTextOpensAGapOnlyInSixDigits) {
    auto six = PairingPanel::codeText("123456");
    EXPECT_EQ(six.text, "123456");
    EXPECT_EQ(six.kernIndex, 2);
    EXPECT_EQ(six.kern, 22);
    EXPECT_EQ(six.font.pixelSize(), 44);
    EXPECT_EQ(six.font.weight(), QFont::Medium);
    for (const char* other : {"12345", "1234567", ""}) {
        auto text = PairingPanel::codeText(other);
        EXPECT_EQ(text.kernIndex, -1) << other;
        EXPECT_EQ(text.kern, 0) << other;
    }
}

TEST_F(PairingPanelTest, DisplayNamesAreMadeSafeAndShort) {
    const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
    struct Case {
        std::string name;
        std::string expected;
    };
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
    presenter.show(request(), 60, [&](PairingDecision d) { reported.push_back(d); });
    EXPECT_TRUE(presenter.isOpen());
    PairingPanel* shown = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* panel = dynamic_cast<PairingPanel*>(widget); panel && panel->isVisible()) shown = panel;
    ASSERT_NE(shown, nullptr);
    QPointer<PairingPanel> watch(shown);
    clock.advanceSeconds(1);
    shown->pairButton()->click();
    EXPECT_EQ(reported, std::vector<PairingDecision>{PairingDecision::accepted});
    EXPECT_FALSE(presenter.isOpen());
    drainEvents();
    EXPECT_TRUE(watch.isNull());
}
