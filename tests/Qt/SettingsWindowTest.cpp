// The settings window's fields, what they store, and the launch-at-login failure note.
#include "KestruneHost/App/Qt/SettingsWindow.hpp"
#include "App/HostModelFixture.hpp"
#include "Fakes/Platform/FakeLoginItem.hpp"
#include "KestrunePlatform/Desktop/JsonSettingsStore.hpp"
#include "KestrunePlatform/Desktop/XdgAutostartLoginItem.hpp"
#include "Qt/QtTestApplication.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <fstream>

#include <gtest/gtest.h>

using namespace kestrune;
using namespace kestrune::testing;

namespace {

// Runs the settings window against the fixture's host model. open() hands over whatever `settings`
// holds at that moment, so a test that needs another store or login item replaces `settings`
// before it calls open().
class SettingsWindowTest : public HostModelFixture {
protected:
    void SetUp() override {
        // Widgets need a QApplication, so it is made before anything else in the fixture.
        qtTestApplication();
        HostModelFixture::SetUp();
        settings = std::make_shared<HostSettings>(defaults, loginItem);
    }
    void TearDown() override {
        // A close that shows a failure first is refused once.
        for (int attempt = 0; attempt < 2; ++attempt)
            if (auto* window = SettingsWindow::shared()) window->close();
        drainEvents();
        HostModelFixture::TearDown();
    }
    // show() makes the window or fronts the one already open, and shared() then returns it.
    // Calling open() twice without a close in between gives the same pointer.
    SettingsWindow* open() {
        SettingsWindow::show({model, settings, [this] { ++collections; }});
        return SettingsWindow::shared();
    }
    // Typing a text and leaving the field.
    static void type(QLineEdit* field, const QString& text) {
        field->setText(text);
        // setText() does not emit editingFinished, so the signal is sent by hand. Tests that call
        // setText() alone leave an edit uncommitted on purpose.
        emit field->editingFinished();
    }

    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    std::shared_ptr<HostSettings> settings;
    int collections = 0;
    kestrune::testing::TemporaryFolder folder{"settings-window"};
};

// Where a folder should be made there is a regular file, as when ~/.config/KestruneHost is one.
std::filesystem::path blockedFolder(const std::filesystem::path& path) {
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // path is returned. Creating a folder at or below that path then fails until a test removes
    // the file.
    std::ofstream(path) << "not a folder";
    return path;
}

// Builds the expected text with the system's own message for ENOTDIR, so the tests do not depend
// on how the platform words it.
std::string folderNotCreated(const std::filesystem::path& path) {
    return "the folder " + path.string() + " could not be created (" + std::generic_category().message(ENOTDIR) + ")";
}

} // namespace

TEST_F(SettingsWindowTest, AFreshUserSeesTheDefaults) {
    launch();
    auto* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Kestrune Host Settings");
    EXPECT_EQ(window->size(), QSize(420, 340));
    EXPECT_EQ(window->portField()->text(), "52735");
    EXPECT_EQ(window->portField()->placeholderText(), "52735");
    EXPECT_EQ(window->pairingWindowField()->text(), "180");
    EXPECT_EQ(window->bitrateSlider()->value(), 40);
    EXPECT_EQ(window->bitrateSlider()->minimum(), 4);
    EXPECT_EQ(window->bitrateSlider()->maximum(), 120);
    EXPECT_EQ(window->bitrateLabel()->text(), "40 Mbps");
    EXPECT_TRUE(window->testPatternBox()->isChecked());
    EXPECT_FALSE(window->launchAtLoginBox()->isChecked());
    EXPECT_TRUE(window->launchNote()->isHidden());
    // One window: asking again fronts the same one.
    EXPECT_EQ(open(), window);
    EXPECT_TRUE(defaults->object(HostSettings::portKey) == std::nullopt); // showing stores nothing
}

TEST_F(SettingsWindowTest, PortAndPairingWindowAreStoredByTheirRules) {
    launch();
    auto* window = open();
    // One text typed into one field, with what the store and the field must hold afterwards.
    // `stored` and `shown` are separate because a value can be stored in one form and shown in
    // another.
    struct Case {
        QLineEdit* field;
        const char* key;
        const char* typed;
        std::optional<int64_t> stored; // absent: the store keeps what it had
        const char* shown;
    };
    QLineEdit* port = window->portField();
    QLineEdit* pairing = window->pairingWindowField();
    const char* portKey = HostSettings::portKey;
    const char* pairingKey = HostSettings::pairingWindowSecondsKey;
    // The rows run in order on one window, and refused rows lean on what came before. After "8080"
    // is stored, "70000" is refused and the field goes back to 8080. "+8443" stays as typed, but
    // the refusal after it shows 8443, read back from the store. The pairing window stores 1000
    // yet shows 600, and stores 10 yet shows 30, so the refused "ninety" after that shows 30 as
    // well.
    const Case cases[] = {
        {port, portKey, "8080", 8080, "8080"},
        {port, portKey, "70000", std::nullopt, "8080"},
        {port, portKey, "80x", std::nullopt, "8080"},
        {port, portKey, "", std::nullopt, "8080"},
        {port, portKey, "+8443", 8443, "+8443"},
        // The field refuses what a user's program may not listen on; 1 to 65535 are still read from the store.
        {port, portKey, "80", std::nullopt, "8443"},
        {port, portKey, "1023", std::nullopt, "8443"},
        {port, portKey, "0", std::nullopt, "8443"},
        {port, portKey, "1024", 1024, "1024"},
        {port, portKey, "65535", 65535, "65535"},
        // The pairing window is stored as typed and shown as the host will read it.
        {pairing, pairingKey, "0", 0, "180"},
        {pairing, pairingKey, "-5", -5, "180"},
        {pairing, pairingKey, "1000", 1000, "600"},
        {pairing, pairingKey, "10", 10, "30"},
        {pairing, pairingKey, "ninety", std::nullopt, "30"},
        {pairing, pairingKey, "99999999999999999999", std::nullopt, "30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.typed);
        // Taken anew for each row, because a refused text must leave the value of the last
        // accepted row in place, not the default.
        auto before = defaults->object(c.key);
        type(c.field, c.typed);
        auto after = defaults->object(c.key);
        if (c.stored)
            EXPECT_EQ(after, Json(*c.stored));
        else
            EXPECT_EQ(after, before);
        EXPECT_EQ(c.field->text().toStdString(), c.shown);
        if (c.field == port) {
            // The note reports on the row just typed: an accepted port asks for a restart, and a
            // refused one gives the range. It has to change back and forth as the rows alternate.
            EXPECT_EQ(window->portNote()->text().toStdString(), c.stored ? "restart to apply" : "use 1024 to 65535");
        }
    }
}

TEST_F(SettingsWindowTest, ClosingWithARefusedPortShowsTheRangeFirst) {
    defaults->setInteger(HostSettings::portKey, 9000);
    launch();
    QPointer<SettingsWindow> window = open();
    // No editingFinished is sent, so close() itself has to commit the edit and finds 80 below the
    // allowed 1024.
    window->portField()->setText("80");
    window->close();
    drainEvents();
    // The first close is refused, so the user can read why the port was not taken. The field is
    // already back at the stored 9000.
    ASSERT_FALSE(window.isNull());
    EXPECT_EQ(window->portField()->text(), "9000");
    EXPECT_EQ(window->portNote()->text(), "use 1024 to 65535");
    EXPECT_EQ(defaults->object(HostSettings::portKey), Json(9000));
    // Nothing is left to refuse now, since the field holds 9000 again, so the second close goes
    // through.
    window->close();
    drainEvents();
    EXPECT_TRUE(window.isNull());
}

TEST_F(SettingsWindowTest, ClosingStoresAnUncommittedEdit) {
    launch();
    QPointer<SettingsWindow> window = open();
    // Both fields are edited without editingFinished, so the values can reach the store only
    // through the close. Both are valid, so a single close is enough.
    window->portField()->setText("9000");
    window->pairingWindowField()->setText("240");
    window->close();
    drainEvents();
    EXPECT_EQ(defaults->object(HostSettings::portKey), Json(9000));
    EXPECT_EQ(defaults->object(HostSettings::pairingWindowSecondsKey), Json(240));
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(SettingsWindow::shared(), nullptr);
}

TEST_F(SettingsWindowTest, TheBitrateLabelShowsTheStoredValueBeyondTheSlider) {
    defaults->setInteger(HostSettings::bitrateMbpsKey, 150);
    launch();
    auto* window = open();
    // A slider limits its value to its range, so 150 becomes 120, while the label keeps the stored
    // number. Writing the slider's 120 back while loading would lower the user's setting unasked.
    EXPECT_EQ(window->bitrateSlider()->value(), 120);
    EXPECT_EQ(window->bitrateLabel()->text(), "150 Mbps");
    EXPECT_EQ(defaults->object(HostSettings::bitrateMbpsKey), Json(150)); // reloading stores nothing
    // A real move of the slider does store: 64 replaces 150, and the label and the slider agree
    // again.
    window->bitrateSlider()->setValue(64);
    EXPECT_EQ(defaults->object(HostSettings::bitrateMbpsKey), Json(64));
    EXPECT_EQ(window->bitrateLabel()->text(), "64 Mbps");
}

TEST_F(SettingsWindowTest, TheTestPatternBoxStoresAndTellsTheModel) {
    launch();
    auto* window = open();
    // Compared with the count just before the click, so notifications from the launch do not
    // matter and the click must add exactly one.
    int before = notifications;
    window->testPatternBox()->click();
    EXPECT_EQ(defaults->object(HostSettings::showTestPatternKey), Json(false));
    EXPECT_FALSE(model->showTestPattern());
    EXPECT_EQ(notifications, before + 1);
}

TEST_F(SettingsWindowTest, ARefusedLaunchAtLoginSetsTheBoxBackAndSaysWhatFailed) {
    auto autostart = blockedFolder(folder.path() / "autostart");
    // Replaces the fixture's fake login item with the real autostart one, whose folder cannot be
    // made because a regular file has its name.
    settings = std::make_shared<HostSettings>(
        defaults, std::make_shared<XdgAutostartLoginItem>(autostart / "org.kestrune.KestruneHost.desktop"));
    launch();
    auto* window = open();
    size_t mark = HostLogCapture::shared().mark();
    window->launchAtLoginBox()->click();
    // The click has checked the box by itself, so the window has to uncheck it after the failure;
    // otherwise the box would claim a setting that was not made.
    EXPECT_FALSE(window->launchAtLoginBox()->isChecked());
    EXPECT_FALSE(window->launchNote()->isHidden());
    std::string said = folderNotCreated(autostart);
    // The note is the error text made into a sentence: "the folder …" becomes "The folder …" and
    // gains a full stop. The log line carries the error's name instead.
    said[0] = 'T';
    EXPECT_EQ(window->launchNote()->text().toStdString(), said + ".");
    EXPECT_EQ(
        HostLogCapture::shared().since(mark),
        std::vector<std::string>{"host: launch at login failed (XdgAutostartLoginItem.Error.folderCreationFailed)"});

    // A later success hides the note.
    std::filesystem::remove(autostart);
    // With the file gone the folder can be made, so the same click now succeeds.
    window->launchAtLoginBox()->click();
    EXPECT_TRUE(window->launchAtLoginBox()->isChecked());
    EXPECT_TRUE(settings->launchAtLogin());
    EXPECT_TRUE(window->launchNote()->isHidden());
}

TEST_F(SettingsWindowTest, ASettingThatCannotBeSavedIsShownAndLoggedAndTheHostGoesOnWithIt) {
    auto config = blockedFolder(folder.path() / "KestruneHost");
    // The settings file would lie in a folder whose name a regular file has taken, so each save
    // fails until that file is removed. The login item stays the fake one.
    settings = std::make_shared<HostSettings>(std::make_shared<JsonSettingsStore>(config / "settings.json"), loginItem);
    launch();
    QPointer<SettingsWindow> window = open();
    EXPECT_TRUE(window->saveNote()->isHidden());

    size_t mark = HostLogCapture::shared().mark();
    window->testPatternBox()->click();
    // The failed save does not undo the change: the model and the settings both go on with the new
    // value, kept in memory.
    EXPECT_FALSE(model->showTestPattern());
    EXPECT_FALSE(settings->showTestPattern());
    EXPECT_FALSE(window->saveNote()->isHidden());
    EXPECT_NE(window->saveNote()->text().toStdString().find(folderNotCreated(config)), std::string::npos)
        << window->saveNote()->text().toStdString();
    EXPECT_EQ(HostLogCapture::shared().since(mark),
              std::vector<std::string>{"host: could not save the setting showTestPattern — " +
                                       folderNotCreated(config) + " (JsonDefaultsStore.Error.folderCreationFailed)"});

    // The note has just appeared and the layout would otherwise be redone only by a later event.
    // Activating it now gives the positions the next check needs.
    window->layout()->activate();
    // Maps the note's bottom edge into window coordinates; beyond the window's height, part of the
    // message would be cut off.
    EXPECT_LE(window->saveNote()->mapTo(window, QPoint(0, window->saveNote()->height())).y(), window->height());
    window->bitrateSlider()->setValue(64);
    EXPECT_EQ(settings->bitrateMbps(), 64);
    EXPECT_EQ(window->bitrateLabel()->text(), "64 Mbps");

    // An edited field that cannot be saved keeps the window open once, with the note; then it closes.
    window->portField()->setText("9000");
    window->close();
    drainEvents();
    ASSERT_FALSE(window.isNull());
    // Although the window stayed open and the file could not be written, the port has been taken
    // over in memory.
    EXPECT_EQ(settings->port(), 9000);
    window->close();
    drainEvents();
    EXPECT_TRUE(window.isNull());

    // Once the folder can be made, the next change saves the ones kept in memory too.
    std::filesystem::remove(config);
    window = open();
    // The value differs from the 64 set before, because a slider given its present value emits no
    // change and nothing would be saved.
    window->bitrateSlider()->setValue(65);
    EXPECT_TRUE(window->saveNote()->isHidden());
    // A second store on the same path sees only what reached the disk. It finds the port and the
    // test pattern from the failed saves next to the new bitrate, so that one save wrote all
    // three.
    HostSettings reread(std::make_shared<JsonSettingsStore>(config / "settings.json"), loginItem);
    EXPECT_EQ(reread.port(), 9000);
    EXPECT_EQ(reread.bitrateMbps(), 65);
    EXPECT_FALSE(reread.showTestPattern());
}

TEST_F(SettingsWindowTest, HiddenNotesTakeNoRoomAndShownOnesMoveNothingSideways) {
    auto autostart = blockedFolder(folder.path() / "autostart");
    settings = std::make_shared<HostSettings>(
        defaults, std::make_shared<XdgAutostartLoginItem>(autostart / "org.kestrune.KestruneHost.desktop"));
    launch();
    auto* window = open();
    // Positions are compared below, so the layout must be settled first; the same call is needed
    // again after the note appears.
    window->layout()->activate();
    // Gives a widget's top-left corner in window coordinates. The controls may have different
    // parents, so their own x() and y() could not be compared.
    auto top = [window](QWidget* widget) { return widget->mapTo(window, QPoint(0, 0)); };
    QWidget* portRow = window->portField()->parentWidget();
    const std::vector<QWidget*> controls = {window->launchAtLoginBox(), window->portField(), window->bitrateSlider(),
                                            window->testPatternBox()};
    std::vector<int> leftEdges;
    for (QWidget* control : controls)
        leftEdges.push_back(top(control).x());
    // Hidden: the port row follows the check box by the grid's row spacing alone.
    EXPECT_EQ(top(portRow).y() - (top(window->launchAtLoginBox()).y() + window->launchAtLoginBox()->height()), 14);

    window->launchAtLoginBox()->click();
    window->layout()->activate();
    ASSERT_FALSE(window->launchNote()->isHidden());
    // The left edges were recorded before the note was shown. A long message must wrap within its
    // column instead of widening it and shifting the controls.
    for (size_t i = 0; i < controls.size(); ++i)
        EXPECT_EQ(top(controls[i]).x(), leftEdges[i]) << i;
    EXPECT_EQ(top(window->launchNote()).x(), leftEdges[0]);
    // Everything still fits in the window.
    for (QWidget* control : controls)
        EXPECT_LE(top(control).y() + control->height(), window->height());
}

TEST_F(SettingsWindowTest, TabFollowsTheScreenAndEscapeOrCtrlWCloses) {
    launch();
    const std::vector<QKeyCombination> closers = {QKeyCombination(Qt::Key_Escape),
                                                  QKeyCombination(Qt::ControlModifier, Qt::Key_W)};
    // Each key combination gets a window of its own, since the one before has closed it.
    for (QKeyCombination keys : closers) {
        SCOPED_TRACE(QKeySequence(keys).toString().toStdString());
        QPointer<SettingsWindow> window = open();
        window->activateWindow();
        // Focus follows the active window. Until it is active, focusWidget() may return null and
        // the key clicks would have no target.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        window->launchAtLoginBox()->setFocus();
        std::vector<QWidget*> walked;
        for (int step = 0; step < 6; ++step) {
            // The focused widget is noted before Tab is pressed, so six steps give the starting
            // check box and the five stops after it.
            walked.push_back(QApplication::focusWidget());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QPushButton* diagnostics = window->findChild<QPushButton*>();
        EXPECT_EQ(walked,
                  (std::vector<QWidget*>{window->launchAtLoginBox(), window->portField(), window->pairingWindowField(),
                                         window->bitrateSlider(), window->testPatternBox(), diagnostics}));
        // Sent to whichever widget has the focus after the sixth Tab, not to the window, so the
        // key must close the window from inside a control as well.
        QTest::keyClick(QApplication::focusWidget(), keys.key(), keys.keyboardModifiers());
        drainEvents();
        EXPECT_TRUE(window.isNull());
    }
}

TEST_F(SettingsWindowTest, TheDiagnosticsButtonCollects) {
    launch();
    auto* window = open();
    // The button is found by its text, so a missing or renamed button leaves the count at 0 and
    // the test fails.
    for (QPushButton* button : window->findChildren<QPushButton*>())
        if (button->text() == "Collect Diagnostics…") button->click();
    EXPECT_EQ(collections, 1);
}

TEST(SettingsWindowParseTest, WholeDecimalIntegersOnly) {
    EXPECT_EQ(SettingsWindow::parseInteger("8080"), 8080);
    EXPECT_EQ(SettingsWindow::parseInteger("-5"), -5);
    EXPECT_EQ(SettingsWindow::parseInteger("+7"), 7);
    // The lowest 64-bit value has no positive counterpart: 9223372036854775808 is accepted with
    // the minus sign and refused without it in the list below.
    EXPECT_EQ(SettingsWindow::parseInteger("-9223372036854775808"), INT64_MIN);
    // Refused are a sign without digits, surrounding spaces, separators, a hexadecimal prefix, a
    // number one above the 64-bit maximum, and a decimal digit outside ASCII.
    for (const char* bad : {"", "+", "-", " 1", "1 ", "1.0", "1,000", "9223372036854775808", "0x10", "٣"})
        EXPECT_EQ(SettingsWindow::parseInteger(QString::fromUtf8(bad)), std::nullopt) << bad;
}
