// The settings window's fields, what they store, and the launch-at-login failure note.
#include "KestruneHost/App/Qt/SettingsWindow.hpp"
#include "App/HostModelFixture.hpp"
#include "KestrunePlatform/Desktop/InMemoryLoginItem.hpp"
#include "Qt/QtTestApplication.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSlider>

#include <gtest/gtest.h>

using namespace kestrune;
using namespace kestrune::testing;

namespace {

class SettingsWindowTest : public HostModelFixture {
protected:
    void SetUp() override {
        qtTestApplication();
        HostModelFixture::SetUp();
        settings = std::make_shared<HostSettings>(defaults, loginItem);
    }
    void TearDown() override {
        if (auto* window = SettingsWindow::shared()) window->close();
        drainEvents();
        HostModelFixture::TearDown();
    }
    SettingsWindow* open() {
        SettingsWindow::show({model, settings, [this] { ++collections; }, [this] { return installed; }});
        return SettingsWindow::shared();
    }
    // Typing a text and leaving the field.
    static void type(QLineEdit* field, const QString& text) {
        field->setText(text);
        emit field->editingFinished();
    }

    std::shared_ptr<InMemoryLoginItem> loginItem = std::make_shared<InMemoryLoginItem>();
    std::shared_ptr<HostSettings> settings;
    int collections = 0;
    bool installed = false;
};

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
    const Case cases[] = {
        {port, portKey, "8080", 8080, "8080"},
        {port, portKey, "70000", std::nullopt, "8080"},
        {port, portKey, "80x", std::nullopt, "8080"},
        {port, portKey, "", std::nullopt, "8080"},
        {port, portKey, "+443", 443, "+443"},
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
        auto before = defaults->object(c.key);
        type(c.field, c.typed);
        auto after = defaults->object(c.key);
        if (c.stored)
            EXPECT_EQ(after, Json(*c.stored));
        else
            EXPECT_EQ(after, before);
        EXPECT_EQ(c.field->text().toStdString(), c.shown);
    }
}

TEST_F(SettingsWindowTest, ClosingStoresAnUncommittedEdit) {
    launch();
    QPointer<SettingsWindow> window = open();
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
    EXPECT_EQ(window->bitrateSlider()->value(), 120);
    EXPECT_EQ(window->bitrateLabel()->text(), "150 Mbps");
    EXPECT_EQ(defaults->object(HostSettings::bitrateMbpsKey), Json(150)); // reloading stores nothing
    window->bitrateSlider()->setValue(64);
    EXPECT_EQ(defaults->object(HostSettings::bitrateMbpsKey), Json(64));
    EXPECT_EQ(window->bitrateLabel()->text(), "64 Mbps");
}

TEST_F(SettingsWindowTest, TheTestPatternBoxStoresAndTellsTheModel) {
    launch();
    auto* window = open();
    int before = notifications;
    window->testPatternBox()->click();
    EXPECT_EQ(defaults->object(HostSettings::showTestPatternKey), Json(false));
    EXPECT_FALSE(model->showTestPattern());
    EXPECT_EQ(notifications, before + 1);
}

TEST_F(SettingsWindowTest, ARefusedLaunchAtLoginSetsTheBoxBackAndExplains) {
    launch();
    auto* window = open();
    struct Case {
        bool installed;
        const char* note;
    };
    const Case cases[] = {{false, "Install Kestrune Host under /usr or /opt first."},
                          {true, "The desktop refused: autostart folder is read-only"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        installed = c.installed;
        loginItem->refusal = std::make_exception_ptr(std::runtime_error("autostart folder is read-only"));
        size_t mark = HostLogCapture::shared().mark();
        window->launchAtLoginBox()->click();
        EXPECT_FALSE(window->launchAtLoginBox()->isChecked());
        EXPECT_FALSE(window->launchNote()->isHidden());
        EXPECT_EQ(window->launchNote()->text().toStdString(), c.note);
        EXPECT_EQ(HostLogCapture::shared().since(mark),
                  std::vector<std::string>{"host: launch at login failed (autostart folder is read-only)"});
    }
    // A later success hides the note.
    loginItem->refusal = nullptr;
    window->launchAtLoginBox()->click();
    EXPECT_TRUE(window->launchAtLoginBox()->isChecked());
    EXPECT_TRUE(loginItem->enabled);
    EXPECT_TRUE(window->launchNote()->isHidden());
}

TEST_F(SettingsWindowTest, TheDiagnosticsButtonCollects) {
    launch();
    auto* window = open();
    for (QPushButton* button : window->findChildren<QPushButton*>())
        if (button->text() == "Collect Diagnostics…") button->click();
    EXPECT_EQ(collections, 1);
}

TEST(SettingsWindowParseTest, WholeDecimalIntegersOnly) {
    EXPECT_EQ(SettingsWindow::parseInteger("8080"), 8080);
    EXPECT_EQ(SettingsWindow::parseInteger("-5"), -5);
    EXPECT_EQ(SettingsWindow::parseInteger("+7"), 7);
    EXPECT_EQ(SettingsWindow::parseInteger("-9223372036854775808"), INT64_MIN);
    for (const char* bad : {"", "+", "-", " 1", "1 ", "1.0", "1,000", "9223372036854775808", "0x10", "٣"})
        EXPECT_EQ(SettingsWindow::parseInteger(QString::fromUtf8(bad)), std::nullopt) << bad;
}
