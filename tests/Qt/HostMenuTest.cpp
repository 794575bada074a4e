// The tray menu: its items for each model state as one table, and its actions on a host model.
#include "KestruneHost/App/Qt/HostMenu.hpp"
#include "App/HostModelFixture.hpp"
#include "KestruneHost/App/Qt/DesktopServices.hpp"
#include "KestruneHost/App/Qt/TrayIconRenderer.hpp"
#include "KestruneKit/Secure/DeviceIdentity.hpp"
#include "KestruneKit/Secure/FilePairingStore.hpp"
#include "Qt/QtTestApplication.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <QAction>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace kestrune;
using namespace kestrune::testing;
using Style = HostMenu::Style;

namespace {

// One expected line: "-" for a separator.
struct Line {
    std::string title;
    bool enabled = false;
    Style style = Style::plain;
    // Compares title, enabled state and style together, so a line with the right text in the wrong
    // style still fails.
    friend bool operator==(const Line&, const Line&) = default;
    // GoogleTest prints mismatched lines with this. The style appears as its number.
    friend std::ostream& operator<<(std::ostream& out, const Line& l) {
        return out << "{" << l.title << ", " << (l.enabled ? "enabled" : "disabled") << ", style " << int(l.style)
                   << "}";
    }
};
// The other fields keep their defaults, disabled and plain. lines() puts this same value in place
// of each separator item, so nothing else in such an item is compared.
const Line separator{"-"};

// Reduces the top level to what the user sees. Submenus, actions and records are left out, so the
// tests on paired iPads look into the items themselves.
std::vector<Line> lines(const std::vector<HostMenu::Item>& items) {
    std::vector<Line> out;
    for (const auto& item : items)
        out.push_back(item.separator ? separator : Line{item.title.toStdString(), item.enabled, item.style});
    return out;
}

// The starting point that each case changes. Its items are version, listener, separator, session,
// separator, pairing, paired iPads, then the application's own. Tests that use at(5) and at(6)
// rely on this order: a line added above the pairing item shifts both.
HostMenu::Snapshot readyHost() {
    HostMenu::Snapshot s;
    s.version = "0.1.0";
    s.build = "7";
    s.listenerStatus = "Listening on port 52735";
    s.sessionStatus = "No iPad connected";
    s.permissions = {{HostPermission::screenRecording, true},
                     {HostPermission::accessibility, true},
                     {HostPermission::inputMonitoring, true}};
    return s;
}

// Fills only the values behind the metrics line. Frames per second is not stored: the menu divides
// frames by the interval, so both are given.
LatencyReport report(double p50, int64_t frames, double interval, double mbps) {
    LatencyReport r;
    r.total.p50 = p50;
    r.framesShown = frames;
    r.intervalSeconds = interval;
    r.megabitsPerSecond = mbps;
    return r;
}

const Line versionLine{"Kestrune Host 0.1.0 (7)", false, Style::caption};
const Line pairedLine{"Paired iPads", true, Style::plain};
// Uses the separator constant from above, which works because objects in one source file are
// initialised in the order of their definitions. Moving it ahead of that constant would copy an
// empty line.
const std::vector<Line> appLines = {separator,
                                    {"Settings…", true},
                                    {"Open Log", true},
                                    {"Collect Diagnostics…", true},
                                    {"Check for Updates…", false},
                                    separator,
                                    {"Quit Kestrune Host", true}};

// Takes the first list by value and extends that copy, so the shared constants stay as they are.
std::vector<Line> joined(std::vector<Line> head, const std::vector<Line>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Goes through the palette's own colour type so that the tests measure contrast with the same
// function as the host. Alpha is dropped, so both colours must be opaque.
double contrastOf(const QColor& a, const QColor& b) {
    auto color = [](const QColor& c) {
        return HostPalette::Color{static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()),
                                  static_cast<uint8_t>(c.blue())};
    };
    return HostPalette::contrast(color(a), color(b));
}

// The key is 32 copies of one byte, enough to make records with the same name different devices.
// The first date is the same for every record, so only lastSeen can decide their order.
PairingRecord record(std::string name, double lastSeen, uint8_t key) {
    return PairingRecord(Bytes(32, key), std::move(name), WallDate{1000}, WallDate{lastSeen});
}

} // namespace

TEST(HostMenuItemsTest, EachModelStateGivesItsItems) {
    struct Case {
        const char* name;
        std::function<void(HostMenu::Snapshot&)> change;
        std::vector<Line> expected;
    };
    const Line allow{"Allow a New iPad to Pair…", true};
    // Expected when screen recording is denied or the listener has failed. Without accessibility
    // or input monitoring alone, pairing stays on offer.
    const Line allowDisabled{"Allow a New iPad to Pair…", false};
    const Line idleSession{"No iPad connected", false, Style::status};
    const Line listening{"Listening on port 52735", false, Style::caption};
    const std::vector<Line> ready =
        joined({versionLine, listening, separator, idleSession, separator, allow, pairedLine}, appLines);
    const std::vector<Case> cases = {
        {"ready, nothing going on", [](auto&) {}, ready},
        {"every permission denied",
         [](auto& s) {
             // The binding is a reference, so this changes the snapshot's own entries. With screen
             // recording off, the listener line is also gone from the expected items.
             for (auto& [permission, granted] : s.permissions)
                 granted = false;
         },
         joined({versionLine,
                 {"Screen Recording is off — Kestrune cannot capture.", true, Style::alertLine},
                 {"Accessibility is off — Your iPad's taps and typing will not reach this computer.", true,
                  Style::warningLine},
                 {"Input Monitoring is off — Some keyboard shortcuts will not reach this computer.", true,
                  Style::warningLine},
                 separator,
                 idleSession,
                 separator,
                 allowDisabled,
                 pairedLine},
                appLines)},
        {"only input monitoring denied; no entry for screen recording counts as allowed",
         [](auto& s) {
             // Removes the entry instead of setting it to true: a permission with no entry gets no
             // line and does not disable pairing.
             s.permissions.erase(HostPermission::screenRecording);
             s.permissions[HostPermission::inputMonitoring] = false;
         },
         joined({versionLine,
                 {"Listening on port 52735", false, Style::caption},
                 {"Input Monitoring is off — Some keyboard shortcuts will not reach this computer.", true,
                  Style::warningLine},
                 separator,
                 idleSession,
                 separator,
                 allow,
                 pairedLine},
                appLines)},
        {"listener failed",
         [](auto& s) {
             // The status text stays in its usual place and only its style changes, from caption
             // to alert. The menu does not add a second line for the failure.
             s.listenerFailed = true;
             s.listenerStatus = "Could not listen on port 52735";
         },
         joined({versionLine,
                 {"Could not listen on port 52735", false, Style::alertLine},
                 separator,
                 idleSession,
                 separator,
                 allowDisabled,
                 pairedLine},
                appLines)},
        {"streaming with a report and a takeover",
         [](auto& s) {
             s.isStreaming = true;
             s.sessionStatus = "Streaming to Ana's iPad";
             // 12.34 ms is shown as 12.3, 600 frames in 10 s as 60 fps, and 25.04 as 25.0.
             s.lastReport = report(12.34, 600, 10, 25.04);
             s.coexistenceNotice = "Sidecar Display";
         },
         joined({versionLine,
                 {"Listening on port 52735", false, Style::caption},
                 separator,
                 {"Streaming to Ana's iPad", false, Style::status},
                 {"  Latency p50 12.3 ms · 60 fps · 25.0 Mbps", false, Style::metrics},
                 {"Took over another virtual display (Sidecar Display)", false, Style::warningLine},
                 {"Disconnect", true},
                 separator,
                 allow,
                 pairedLine},
                appLines)},
        {"streaming, a report of an empty interval",
         [](auto& s) {
             s.isStreaming = true;
             // Five frames over zero seconds cannot be divided, so the rate is shown as 0 fps. The
             // session line still says that no iPad is connected because its text is taken from
             // the snapshot, not derived from the streaming flag.
             s.lastReport = report(1, 5, 0, 1);
         },
         joined({versionLine,
                 {"Listening on port 52735", false, Style::caption},
                 separator,
                 idleSession,
                 {"  Latency p50 1.0 ms · 0 fps · 1.0 Mbps", false, Style::metrics},
                 {"Disconnect", true},
                 separator,
                 allow,
                 pairedLine},
                appLines)},
        {"a report but no longer streaming", [](auto& s) { s.lastReport = report(1, 5, 1, 1); }, ready},
        {"pairing open with 61.2 s left",
         [](auto& s) {
             s.pairingOpen = true;
             // Part seconds round up: 61.2 becomes 62, shown as 1:02. The countdown therefore
             // reaches 0:00 only when no time is left, and 0.4 still shows 0:01.
             s.pairingRemaining = 61.2;
         },
         joined({versionLine,
                 {"Listening on port 52735", false, Style::caption},
                 separator,
                 idleSession,
                 separator,
                 {"Pairing open — 1:02", false, Style::countdown},
                 {"Stop Allowing", true},
                 pairedLine},
                appLines)},
        {"updates can be checked", [](auto& s) { s.canCheckForUpdates = true; },
         joined({versionLine,
                 {"Listening on port 52735", false, Style::caption},
                 separator,
                 idleSession,
                 separator,
                 allow,
                 pairedLine,
                 separator,
                 {"Settings…", true},
                 {"Open Log", true},
                 {"Collect Diagnostics…", true},
                 {"Check for Updates…", true},
                 separator,
                 {"Quit Kestrune Host", true}},
                {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh snapshot for each case, so that no change carries over into the next.
        auto s = readyHost();
        c.change(s);
        EXPECT_EQ(lines(HostMenu::items(s)), c.expected);
    }
    // The countdown's rounding.
    for (auto [left, text] : std::vector<std::pair<double, std::string>>{
             {0.4, "Pairing open — 0:01"}, {0.0, "Pairing open — 0:00"}, {600, "Pairing open — 10:00"}}) {
        auto s = readyHost();
        s.pairingOpen = true;
        s.pairingRemaining = left;
        EXPECT_EQ(HostMenu::items(s).at(5).title.toStdString(), text);
    }
}

TEST(HostMenuItemsTest, PairedIPadsNewestFirstEachWithUnpair) {
    auto s = readyHost();
    // Kept in a variable because the reference below points into it; taken from a temporary list,
    // it would dangle.
    auto empty = HostMenu::items(s);
    const auto& none = empty.at(6).submenu;
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(lines(none), (std::vector<Line>{{"No iPads paired yet.", false, Style::caption}}));

    // Given out of order, with two last seen at the same time, which come out in the order given
    // here. The last name has its outer spaces removed and its tab turned into a space.
    s.pairedIPads = {record("Monday", 100, 1), record("Wednesday", 300, 2), record("Tuesday", 200, 3),
                     record("  Tuesday\ttoo ", 200, 4)};
    auto items = HostMenu::items(s);
    const auto& paired = items.at(6).submenu;
    std::vector<std::string> titles;
    for (const auto& item : paired)
        titles.push_back(item.title.toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{"Wednesday", "Tuesday", "Tuesday too", "Monday"}));
    const auto& wednesday = paired.at(0);
    ASSERT_EQ(wednesday.submenu.size(), 2u);
    // Only the start is compared. What follows is the date, whose wording this test leaves open.
    EXPECT_TRUE(wednesday.submenu[0].title.startsWith(
        QString::fromStdString(DeviceIdentity::formatted(wednesday.record->fingerprint)) + "  ·  Last connected "));
    EXPECT_EQ(wednesday.submenu[1].title, "Unpair");
    EXPECT_EQ(wednesday.submenu[1].action, HostMenu::Action::unpair);
    // The item carries the record itself, so the action knows which device is meant without
    // searching by title.
    EXPECT_EQ(wednesday.submenu[1].record, wednesday.record);
    // No other record has this name, so the question needs no fingerprint.
    EXPECT_EQ(HostMenu::unpairMessage(*wednesday.record, s.pairedIPads), "Unpair “Wednesday”?");
}

TEST(HostMenuItemsTest, EqualNamesAreToldApartByTheirFingerprints) {
    auto s = readyHost();
    // The second name equals the first only once its outer spaces are removed, so names must be
    // compared in the form in which they are shown. The dates already run from newest to oldest,
    // so the items keep these positions.
    s.pairedIPads = {record("iPad", 300, 1), record(" iPad ", 200, 2), record("Ana's iPad", 100, 3)};
    auto items = HostMenu::items(s);
    const auto& paired = items.at(6).submenu;
    ASSERT_EQ(paired.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        const QString fingerprint = QString::fromStdString(DeviceIdentity::formatted(paired[i].record->fingerprint));
        EXPECT_EQ(paired[i].title, "iPad  ·  " + fingerprint);
        EXPECT_EQ(HostMenu::unpairMessage(*paired[i].record, s.pairedIPads), "Unpair “iPad” (" + fingerprint + ")?");
    }
    EXPECT_NE(paired[0].title, paired[1].title);
    EXPECT_EQ(paired[2].title, "Ana's iPad");
    EXPECT_EQ(HostMenu::unpairMessage(*paired[2].record, s.pairedIPads), "Unpair “Ana's iPad”?");
}

TEST(HostMenuAlertTest, TheUnpairAlertDefaultsToCancelAndDrawsUnpairAsDestructive) {
    qtTestApplication();
    // A new alert for each key, since the first press closes it. Return goes to the default button
    // and Escape to the one for leaving the dialog, and both must be Cancel.
    for (int key : {Qt::Key_Return, Qt::Key_Escape}) {
        auto alert = HostMenu::unpairAlert("Unpair “iPad”?");
        QPushButton* cancel = alert->defaultButton();
        ASSERT_NE(cancel, nullptr);
        EXPECT_EQ(cancel->text(), "Cancel");
        EXPECT_TRUE(cancel->icon().isNull());
        QPushButton* unpair = nullptr;
        // The alert gives its buttons as the general type, so this one is found by its text and
        // then cast for the checks only a push button allows.
        for (QAbstractButton* button : alert->buttons())
            if (button->text() == "Unpair") unpair = qobject_cast<QPushButton*>(button);
        ASSERT_NE(unpair, nullptr);
        EXPECT_EQ(alert->buttonRole(unpair), QMessageBox::DestructiveRole);
        EXPECT_FALSE(unpair->isDefault());
        const QColor text = unpair->palette().color(QPalette::ButtonText);
        // Compares the hue alone, within 2 degrees. The lightness may differ from the palette's
        // colour, which leaves room to meet the contrast required next.
        EXPECT_NEAR(text.hsvHue(), toQColor(HostPalette::failed).hsvHue(), 2);
        EXPECT_GE(contrastOf(text, unpair->palette().color(QPalette::Button)), HostPalette::textContrast);

        // show() returns at once, where exec() would block before the key could be sent.
        alert->show();
        drainEvents();
        // The key is delivered directly, so the test does not depend on the platform giving the
        // window focus. If nothing inside has it, the dialog itself gets the key.
        QWidget* focused = alert->focusWidget() ? alert->focusWidget() : alert.get();
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(focused, &press);
        drainEvents();
        EXPECT_EQ(alert->clickedButton(), cancel) << key;
    }
}

namespace {

// Where the text of the menu's row for `action` starts, as drawn: its first column of ink less the first
// glyph's own left bearing in `font`.
int drawnTextStart(QMenu& menu, const QImage& image, QAction* action, const QFont& font) {
    // Inside the menu's frame, which may cross the first and last rows.
    const QRect area = menu.actionGeometry(action).adjusted(2, 2, -2, -2);
    // The colour found most often in the row is taken as its background, so the same search works
    // for the light and the dark menu without being told the colours.
    std::map<QRgb, int> counts;
    for (int x = area.left(); x <= area.right(); ++x)
        for (int y = area.top(); y <= area.bottom(); ++y)
            ++counts[image.pixel(x, y)];
    const QRgb background =
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    // Ink leaves part of its column alone; a frame's edge fills it.
    for (int x = area.left(); x <= area.right(); ++x) {
        int inked = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            inked += image.pixel(x, y) != background;
        // In a row 20 pixels high, a column with 7 differing pixels is text, while one with all 20
        // is an edge and is passed over. Subtracting the bearing makes rows comparable whose first
        // letters differ: what is returned is where the text was placed, not where its ink begins.
        if (inked > 0 && inked < area.height()) return x - QFontMetrics(font).leftBearing(action->text().at(0));
    }
    // No column looked like text.
    return -1;
}

} // namespace

TEST(HostMenuDrawnTest, StyledLinesReadOnLightAndDarkMenusAndStartWithTheOtherItems) {
    qtTestApplication();
    auto s = readyHost();
    // Chosen to bring up several styles at once: an alert, a warning and, with pairing open, the
    // countdown.
    s.permissions = {{HostPermission::screenRecording, false},
                     {HostPermission::accessibility, true},
                     {HostPermission::inputMonitoring, false}};
    s.coexistenceNotice = "Other Display";
    s.pairingOpen = true;
    s.pairingRemaining = 61;
    // Both palettes are set here for the roles that matter, so the result does not hang on the
    // desktop's theme.
    QPalette light = QApplication::palette();
    light.setColor(QPalette::Base, Qt::white);
    light.setColor(QPalette::Window, QColor(0xef, 0xef, 0xef));
    QPalette dark(QColor(0x35, 0x35, 0x35), QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::Base, QColor(0x24, 0x24, 0x24));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Text, Qt::white);
    for (const QPalette& palette : {light, dark}) {
        QMenu menu;
        menu.setPalette(palette);
        // The action callback does nothing, as this test only looks at the drawing.
        HostMenu::populate(&menu, HostMenu::items(s), [](const HostMenu::Item&) {});
        menu.popup(QPoint(0, 0));
        drainEvents();
        // Grabbed after the menu has been shown and its events handled, so that the image matches
        // the row geometry asked for below.
        const QImage image = menu.grab().toImage();
        QAction* plain = nullptr;
        for (QAction* a : menu.actions())
            if (a->text() == "Open Log") plain = a;
        ASSERT_NE(plain, nullptr);
        // An ordinary item, drawn by the Qt style itself, sets the position that the label lines
        // have to match.
        const int plainStart = drawnTextStart(menu, image, plain, menu.font());
        int styledLines = 0;
        for (QAction* a : menu.actions()) {
            auto* line = qobject_cast<QWidgetAction*>(a);
            // Ordinary actions are not widget actions and are passed over, as are entries without
            // text.
            if (!line || a->text().isEmpty()) continue;
            SCOPED_TRACE(a->text().toStdString());
            auto* label = qobject_cast<QLabel*>(line->defaultWidget());
            ASSERT_NE(label, nullptr);
            ++styledLines;
            EXPECT_NEAR(drawnTextStart(menu, image, a, label->font()), plainStart, 1);
            // A widget's palette may change when it is polished, so this must come before the
            // colour is read.
            label->ensurePolished();
            const QColor text = label->palette().color(QPalette::WindowText);
            const QRect area = menu.actionGeometry(a);
            // Sampled near the right end and top of the row, away from the text, to get the
            // background as drawn rather than as the palette promises.
            const QColor behind = image.pixelColor(area.right() - 4, area.top() + 1);
            EXPECT_GE(contrastOf(text, behind), HostPalette::textContrast)
                << behind.name().toStdString() << " " << text.name().toStdString();
        }
        // Version, two permissions, session, takeover and countdown make six. Without this count,
        // a menu with no styled lines would pass the loop unchecked.
        EXPECT_GE(styledLines, 6);
    }
}

namespace {

// Runs the real menu on a host model with everything outside it replaced: each service adds to a
// counter or a list that the tests read afterwards. Time moves only when a test advances the
// fixture's queue.
class HostMenuTest : public HostModelFixture {
protected:
    void SetUp() override {
        // Comes first because Qt needs the application object before any widget is created.
        qtTestApplication();
        HostModelFixture::SetUp();
    }

    // The callbacks point back to this fixture, so a menu made with them must not outlive the
    // test. Those that tests vary are replaced on the returned copy.
    HostMenu::Services services() {
        HostMenu::Services s;
        s.mainQueue = queue;
        s.explainer = explainer;
        s.showSettings = [this] { ++settingsShown; };
        s.collectDiagnostics = [this] { ++collections; };
        s.openURL = [this](const QString& url) { opened.push_back(url.toStdString()); };
        // Stored as a file URL, so files and web or settings addresses share one list. The
        // callback for a failed opening is not used here.
        s.openFile = [this](const std::filesystem::path& path, std::function<void()>) {
            opened.push_back(QUrl::fromLocalFile(QString::fromStdString(path.string())).toString().toStdString());
        };
        s.quit = [this] { ++quits; };
        // Answers at once in place of the alert. The answer is read at the time of the call, so a
        // test can change it between two triggers of the same item.
        s.confirmUnpair = [this](const PairingRecord&, const QString& message) {
            alertMessages.push_back(message.toStdString());
            return confirm;
        };
        return s;
    }
    // Matches the whole title and looks only at this menu's own level; entries of a submenu need a
    // second call on that submenu. Returns null when there is none.
    QAction* action(QMenu* menu, const QString& title) {
        for (QAction* a : menu->actions())
            if (a->text() == title) return a;
        return nullptr;
    }

    int settingsShown = 0, collections = 0, quits = 0;
    bool confirm = false;
    std::vector<std::string> alertMessages;
    std::vector<std::string> opened;
};

} // namespace

TEST_F(HostMenuTest, TheMenuShowsTheModelWhenItOpensAndItsItemsAct) {
    launch();
    HostMenu menu(model, services());
    // The menu is filled when it is about to open. Emitting the signal does that without showing a
    // window. Actions found earlier belong to the previous filling, so they are looked up again
    // after each emit.
    emit menu.menu()->aboutToShow();
    QAction* allow = action(menu.menu(), "Allow a New iPad to Pair…");
    ASSERT_NE(allow, nullptr);
    EXPECT_TRUE(allow->isEnabled());
    ASSERT_NE(action(menu.menu(), "Listening on port 40000"), nullptr);
    // A styled line shows its text in its colour.
    auto* styled = dynamic_cast<QWidgetAction*>(action(menu.menu(), "No iPad connected"));
    ASSERT_NE(styled, nullptr);
    auto* label = dynamic_cast<QLabel*>(styled->defaultWidget());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "No iPad connected");
    EXPECT_EQ(action(menu.menu(), "Quit Kestrune Host")->shortcut(), QKeySequence("Ctrl+Q"));
    EXPECT_EQ(action(menu.menu(), "Settings…")->shortcut(), QKeySequence("Ctrl+,"));

    // Acts on the model at once, but the menu shows the change only at its next opening.
    allow->trigger();
    EXPECT_TRUE(model->pairingOpen());
    emit menu.menu()->aboutToShow();
    ASSERT_NE(action(menu.menu(), "Stop Allowing"), nullptr);
    action(menu.menu(), "Stop Allowing")->trigger();
    EXPECT_FALSE(model->pairingOpen());

    emit menu.menu()->aboutToShow();
    action(menu.menu(), "Settings…")->trigger();
    action(menu.menu(), "Collect Diagnostics…")->trigger();
    action(menu.menu(), "Open Log")->trigger();
    action(menu.menu(), "Quit Kestrune Host")->trigger();
    EXPECT_EQ(settingsShown, 1);
    EXPECT_EQ(collections, 1);
    EXPECT_EQ(quits, 1);
    // Must stop the test on failure, since the next line reads the first element.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(hostLogPath().string())).toString().toStdString());
}

TEST_F(HostMenuTest, ReopeningTheMenuLeavesNothingOfTheLastOpeningBehind) {
    launch();
    // Gives the menu a submenu inside a submenu, so leftovers at each level would be counted.
    model->pairings()->save(record("Ana's iPad", 500, 9));
    HostMenu menu(model, services());
    emit menu.menu()->aboutToShow();
    drainEvents();
    // The counts are taken after one full opening, not on the empty menu, so they can be compared
    // with the later ones. Events are drained before both, which gives objects waiting for
    // deletion the chance to go.
    const auto menus = menu.menu()->findChildren<QMenu*>().size();
    const auto objects = menu.menu()->findChildren<QObject*>().size();
    // Repeated so that even one object left behind at each opening would add up to five.
    for (int i = 0; i < 5; ++i)
        emit menu.menu()->aboutToShow();
    drainEvents();
    EXPECT_EQ(menu.menu()->findChildren<QMenu*>().size(), menus);
    EXPECT_EQ(menu.menu()->findChildren<QObject*>().size(), objects);
}

TEST_F(HostMenuTest, UnpairAsksFirstAndCancelChangesNothing) {
    launch();
    auto stored = record("Ana's iPad", 500, 9);
    model->pairings()->save(stored);
    HostMenu menu(model, services());
    emit menu.menu()->aboutToShow();
    QMenu* paired = action(menu.menu(), "Paired iPads")->menu();
    ASSERT_NE(paired, nullptr);
    QMenu* iPad = action(paired, "Ana's iPad")->menu();
    ASSERT_NE(iPad, nullptr);
    QAction* unpair = action(iPad, "Unpair");
    // The same action is triggered twice, first refused and then confirmed, so a refusal must also
    // leave the open menu usable.
    confirm = false;
    unpair->trigger();
    EXPECT_EQ(alertMessages, std::vector<std::string>{"Unpair “Ana's iPad”?"});
    EXPECT_EQ(model->pairings()->allRecords().size(), 1u);
    confirm = true;
    unpair->trigger();
    EXPECT_TRUE(model->pairings()->allRecords().empty());
}

TEST_F(HostMenuTest, AMissingPermissionIsReadAgainASecondLaterAndItsHelpOpened) {
    // Set before launch(), so that the model's first reading already sees what is missing. The
    // flags are for screen recording, accessibility and input monitoring, in that order.
    probe->grants = {false, true, false};
    launch();
    HostMenu menu(model, services());
    emit menu.menu()->aboutToShow();
    // The red line opens the explainer; its close notifies the model.
    auto* screen =
        dynamic_cast<QWidgetAction*>(action(menu.menu(), "Screen Recording is off — Kestrune cannot capture."));
    ASSERT_NE(screen, nullptr);
    // The launch may already have shown the explainer, so only the increase is checked.
    size_t presented = explainer->resolutions.size();
    // This line is a label inside the menu, so the click is sent to that label as a mouse release.
    // That tests the path a user takes, which trigger() would skip.
    QMouseEvent click(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
    QApplication::sendEvent(screen->defaultWidget(), &click);
    ASSERT_EQ(explainer->resolutions.size(), presented + 1);
    int before = notifications;
    // Each presentation leaves a callback here; calling it plays the user closing the explainer.
    explainer->resolutions.back()();
    EXPECT_EQ(notifications, before + 1);

    QAction* input =
        action(menu.menu(), "Input Monitoring is off — Some keyboard shortcuts will not reach this computer.");
    ASSERT_NE(input, nullptr);
    input->trigger();
    // One millisecond short of the second, nothing may have been opened; the next millisecond
    // completes it. Both sides of the limit are checked, so a shorter or longer delay fails.
    queue->advance(std::chrono::milliseconds(999));
    EXPECT_TRUE(opened.empty());
    queue->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(opened, std::vector<std::string>{std::string(settingsURL(HostPermission::inputMonitoring))});

    // Granted in the meantime: nothing is opened.
    opened.clear();
    input->trigger();
    // Changed after the click but before the second is over. The permission must therefore be read
    // when the delay ends, not when the item is chosen.
    probe->grants.inputMonitoring = true;
    queue->advance(std::chrono::seconds(1));
    EXPECT_TRUE(opened.empty());
    // The later reading also updates the model, not just the decision to open the settings.
    EXPECT_EQ(model->permissions()->granted(HostPermission::inputMonitoring), true);
}

// An unpair that cannot reach the disk: the real file store on a folder that has become a file.
TEST_F(HostMenuTest, AnUnpairThatCannotBeWrittenKeepsTheTabletListedAndSaysSo) {
    TemporaryFolder temporary{"unpair"};
    const std::filesystem::path file = temporary.path() / "Kestrune" / "pairings.json";
    auto stored = record("Ana's iPad", 500, 9);
    FilePairingStore(file).save(stored);
    // Replaces the fixture's store before launch(), which hands it to the model.
    pairings = std::make_shared<FilePairingStore>(file);
    launch();
    // Moving the folder keeps the saved file intact for the last check. The plain file then put in
    // its place prevents the path from being written and the folder from being created again.
    std::filesystem::rename(file.parent_path(), temporary.path() / "moved");
    std::ofstream(file.parent_path()) << "a file where the folder should be";

    HostMenu menu(model, services());
    emit menu.menu()->aboutToShow();
    confirm = true;
    action(action(action(menu.menu(), "Paired iPads")->menu(), "Ana's iPad")->menu(), "Unpair")->trigger();

    // The failed removal is shown at the next opening, both by the iPad still being listed and by
    // a line of its own.
    emit menu.menu()->aboutToShow();
    QMenu* paired = action(menu.menu(), "Paired iPads")->menu();
    ASSERT_NE(paired, nullptr);
    EXPECT_NE(action(paired, "Ana's iPad"), nullptr);
    // Only the start of the line is matched, so the rest of its wording may change.
    bool saysSo = false;
    for (QAction* a : menu.menu()->actions())
        saysSo = saysSo || a->text().startsWith("Could not unpair that iPad");
    EXPECT_TRUE(saysSo);
    // Reads the moved file with a new store, so the record is checked on disk and not in the
    // memory of the model's store.
    EXPECT_EQ(FilePairingStore(temporary.path() / "moved" / "pairings.json").allRecords(),
              std::vector<PairingRecord>{stored});
}

TEST_F(HostMenuTest, TheShortcutsItShowsActWhileTheMenuIsOpen) {
    launch();
    model->pairings()->save(record("Ana's iPad", 500, 9));
    struct Case {
        const char* name;
        QKeyCombination keys;
        bool inSubmenu;
        int settings, quits;
    };
    const Case cases[] = {
        {"Ctrl+, in the menu", Qt::ControlModifier | Qt::Key_Comma, false, 1, 0},
        {"Ctrl+Q in the menu", Qt::ControlModifier | Qt::Key_Q, false, 0, 1},
        {"Ctrl+Q in an open submenu", Qt::ControlModifier | Qt::Key_Q, true, 0, 1},
        {"Q alone", QKeyCombination(Qt::Key_Q), false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters belong to the fixture and would otherwise add up over the cases.
        settingsShown = quits = 0;
        HostMenu menu(model, services());
        // Opening it for real also fills it, since Qt announces a menu before showing it. popup()
        // returns at once, so the key can be sent while the menu is open.
        menu.menu()->popup(QPoint(0, 0));
        drainEvents();
        ASSERT_TRUE(menu.menu()->isVisible());
        QMenu* target = menu.menu();
        if (c.inSubmenu) {
            // With a submenu open, the key goes to that submenu, although the shortcut belongs to
            // an item of the main menu. It still has to act.
            target = action(menu.menu(), "Paired iPads")->menu();
            target->popup(QPoint(200, 0));
            drainEvents();
        }
        QKeyEvent press(QEvent::KeyPress, c.keys.key(), c.keys.keyboardModifiers());
        QApplication::sendEvent(target, &press);
        drainEvents();
        EXPECT_EQ(settingsShown, c.settings);
        EXPECT_EQ(quits, c.quits);
        // A shortcut that acted must also close the menu. For a plain Q, only the absence of an
        // action is required.
        if (c.settings + c.quits > 0) {
            EXPECT_FALSE(menu.menu()->isVisible());
        }
        // Closes what a key without effect has left open, before the next case opens its own menu.
        menu.menu()->close();
    }
}

// Where the desktop has nothing that opens the log, the user is told where it is.
TEST_F(HostMenuTest, OpenLogWithNothingToOpenItSaysWhereTheLogIs) {
    TemporaryFolder tools{"no-opener"};
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::filesystem::path opener = tools.path() / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nexit 3\n"; // what xdg-open says when no application takes the file
    // Without the execute permission the script could not be started, which is a different failure
    // from one that runs and returns 3.
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    // The only folder searched from here on, so an opener installed on the machine is not found.
    // The script still runs because it names its shell by full path.
    setenv("PATH", tools.path().c_str(), 1);
    launch();
    HostMenu::Services s = services();
    // Puts the real opener in place of the recording one; the other services stay fakes.
    s.openFile = DesktopServices::openFile;
    HostMenu menu(model, s);
    emit menu.menu()->aboutToShow();
    action(menu.menu(), "Open Log")->trigger();
    QMessageBox* told = nullptr;
    QElapsedTimer waited;
    waited.start();
    // The script runs as a separate process, so its result arrives through the event loop. The
    // message is looked for among all top-level windows, for at most 10 s.
    while (!told && waited.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) told = box;
    }
    // Restored before the assertion, which would leave the test at once and keep the changed
    // search path for those that follow.
    setenv("PATH", savedPath.c_str(), 1);
    ASSERT_NE(told, nullptr) << "no message";
    EXPECT_EQ(told->text(), "No application on this computer opened the log.");
    EXPECT_TRUE(told->informativeText().contains(QString::fromStdString(hostLogPath().string())))
        << told->informativeText().toStdString();
    // Closed here so that no message window is left for a later test to find.
    told->close();
    drainEvents();
}
