/*
 * Checks the desktop settings store, autostart entry, computer name, permission probe, network
 * monitor and wake monitor by what they return, write or log. The cases that touch files work in a
 * temporary folder and read the disk back, through a second store or as plain text, so a value
 * held only in memory cannot pass for a written one. Cases that depend on the session type replace
 * the environment lookup for a scope. The monitors answer through callbacks, which resume a
 * Completion that the test waits on for a limited time.
 */
#include "Fakes/Platform/FakeSettingsStore.hpp"
#include "KestruneKit/Support/Completion.hpp"
#include "KestruneKit/Support/Environment.hpp"
#include "KestrunePlatform/Desktop/ComputerName.hpp"
#include "KestrunePlatform/Desktop/JsonSettingsStore.hpp"
#include "KestrunePlatform/Desktop/LogindWakeMonitor.hpp"
#include "KestrunePlatform/Desktop/NetlinkPathMonitor.hpp"
#include "KestrunePlatform/Desktop/X11PermissionProbe.hpp"
#include "KestrunePlatform/Desktop/XdgAutostartLoginItem.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace kestrune;
using namespace std::chrono_literals;

// The integer reading converts instead of failing: fractions are cut towards zero (-7.9 gives -7),
// numbers outside the 64-bit range stop at its nearest end, and text counts by its leading number,
// so " 123abc" gives 123. Null, arrays and text without digits read as 0, the same as an absent
// key.
TEST(SettingsStore, IntegerReadingOfEveryStoredForm) {
    struct Case {
        const char* name;
        std::optional<Json> stored;
        int64_t expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, 0},
        {"integer", Json(42), 42},
        {"negative", Json(-7), -7},
        {"true", Json(true), 1},
        {"fraction", Json(7.9), 7},
        {"negative fraction", Json(-7.9), -7},
        {"huge unsigned", Json(uint64_t{18446744073709551615u}), INT64_MAX},
        {"huge float", Json(1e300), INT64_MAX},
        {"huge negative float", Json(-1e300), INT64_MIN},
        {"text", Json(" 123abc"), 123},
        {"text beyond 64 bits", Json("-99999999999999999999"), INT64_MIN},
        {"text without digits", Json("abc"), 0},
        {"null", Json(nullptr), 0},
        {"array", Json::array({1}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSettingsStore store;
        // The absent case leaves the key unset, which differs from storing a JSON null even though
        // both read as 0.
        if (c.stored) store.set("key", *c.stored);
        EXPECT_EQ(store.integer("key"), c.expected);
    }
}

// JSON has no way to write NaN, so the value is refused before it reaches memory or disk. This
// differs from a failed write, where the new value stays in memory.
TEST(JsonSettingsStore, RefusesNonFiniteValuesAndKeepsTheFileAsItWas) {
    kestrune::testing::TemporaryFolder folder{"defaults"};
    JsonSettingsStore store(folder.path() / "settings.json");
    store.setInteger("port", 8080);
    EXPECT_THROW(store.set("bad", Json(std::nan(""))), JsonSettingsStore::Error);
    EXPECT_EQ(store.object("bad"), std::nullopt);
    // A second store on the same path has nothing but the file to go by, so it shows that port
    // 8080 is still on disk.
    JsonSettingsStore reread(folder.path() / "settings.json");
    EXPECT_EQ(reread.integer("port"), 8080);
    EXPECT_EQ(reread.object("bad"), std::nullopt);
}

TEST(JsonSettingsStore, AnEarlierSetAsideFileIsNeverReplaced) {
    kestrune::testing::TemporaryFolder folder{"defaults"};
    auto url = folder.path() / "settings.json";
    std::ofstream(url.string() + ".unreadable") << "first";
    std::ofstream(url) << "second";
    JsonSettingsStore store(url);
    store.setBool("showTestPattern", true);
    std::ifstream first(url.string() + ".unreadable"), second(url.string() + ".unreadable-2");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(first)), {}), "first");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(second)), {}), "second");
}

namespace {

std::string fileText(const std::filesystem::path& url) {
    std::ifstream file(url);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

// Replaces the file as an editor that saves by renaming does.
void editByHand(const std::filesystem::path& url, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is complete on disk
    // before the rename puts it in place.
    std::ofstream(url.string() + ".edit") << text;
    std::filesystem::rename(url.string() + ".edit", url);
}

} // namespace

// Another program may edit the file while the store is open. Reads must follow the file, and a
// write must change one key in the current content, or it would undo the edit made by hand.
TEST(JsonSettingsStore, ReadsTheFileAgainWhenItChangesAndWritesIntoItsCurrentContent) {
    kestrune::testing::TemporaryFolder folder{"defaults"};
    auto url = folder.path() / "settings.json";
    JsonSettingsStore store(url);
    EXPECT_EQ(store.integer("bitrateMbps"), 0);

    editByHand(url, R"({"bitrateMbps":80,"codec":"h264"})");
    EXPECT_EQ(store.integer("bitrateMbps"), 80);
    EXPECT_EQ(store.string("codec"), "h264");

    store.setBool("showTestPattern", false);
    // Both sides are parsed, so key order and spacing do not matter. The two keys added by hand
    // must survive the write of the third.
    EXPECT_EQ(json::parse(fileText(url)), json::parse(R"({"bitrateMbps":80,"codec":"h264","showTestPattern":false})"));

    // An edit in place (same file, other size) is seen as well, and so is a removal.
    std::ofstream(url, std::ios::trunc) << R"({"bitrateMbps":120})";
    EXPECT_EQ(store.integer("bitrateMbps"), 120);
    EXPECT_EQ(store.object("showTestPattern"), std::nullopt);
    std::filesystem::remove(url);
    EXPECT_EQ(store.integer("bitrateMbps"), 0);
    // The write after the removal starts from an empty document: the bitrate read earlier must not
    // come back with it.
    store.setInteger("port", 9000);
    EXPECT_EQ(json::parse(fileText(url)), json::parse(R"({"port":9000})"));
}

// A failed write throws but keeps the change, so the running program uses the new value and a
// later write can still save it.
TEST(JsonSettingsStore, AChangeThatCannotBeWrittenIsThrownWithItsPathAndKeptInMemory) {
    kestrune::testing::TemporaryFolder folder{"defaults"};
    // Where the settings folder belongs there is a regular file.
    auto blocked = folder.path() / "KestruneHost";
    std::ofstream(blocked) << "not a folder";
    auto url = blocked / "settings.json";
    JsonSettingsStore store(url);
    try {
        store.setInteger("port", 9000);
        ADD_FAILURE() << "the write should have failed";
    } catch (const JsonSettingsStore::Error& error) {
        EXPECT_EQ(error.kind, JsonSettingsStore::Error::Case::folderCreationFailed);
        // The error names the folder that could not be made, not the settings file inside it.
        EXPECT_EQ(error.path, blocked);
        EXPECT_EQ(error.description(), "the folder " + blocked.string() + " could not be created (" +
                                           std::generic_category().message(error.code) + ")");
        EXPECT_EQ(userDescription(error), error.description());
    }
    EXPECT_EQ(store.integer("port"), 9000); // the host goes on with it
    EXPECT_EQ(fileText(blocked), "not a folder");

    // Once the folder can be made, the next change writes the one kept in memory too.
    std::filesystem::remove(blocked);
    store.setBool("showTestPattern", false);
    EXPECT_EQ(json::parse(fileText(url)), json::parse(R"({"port":9000,"showTestPattern":false})"));
}

// Two layers of escaping apply. Inside the quoted argument a backslash goes before a quote, dollar
// sign, backtick or backslash, and the desktop file's string rules then double each backslash. A
// quote therefore ends up behind two backslashes, one backslash becomes four, and a percent sign
// is doubled because a single one starts a field code.
TEST(XdgAutostartLoginItem, ExecQuotesEveryReservedCharacter) {
    std::string text = XdgAutostartLoginItem::entryText("/opt/My \"Host\" $HOME `x` 100% \\bin/kestrune-host");
    EXPECT_NE(text.find("Exec=\"/opt/My \\\\\"Host\\\\\" \\\\$HOME \\\\`x\\\\` 100%% \\\\\\\\bin/kestrune-host\"\n"),
              std::string::npos)
        << text;
    // A line break in the path must not reach the entry as it is, since the rest of the path would
    // then start a line of its own.
    EXPECT_EQ(XdgAutostartLoginItem::entryText("/a\nb").find("\nb"), std::string::npos);
}

// The value is read as in a shell assignment: surrounding quotes go, and an escaped quote inside
// double quotes loses its backslash. The last assignment wins, and an empty value counts as no
// name.
TEST(ComputerName, PrettyHostnameOfMachineInfo) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"PRETTY_HOSTNAME=Studio\n", "Studio"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Anna's Laptop\"\n", "Anna's Laptop"},
        {"PRETTY_HOSTNAME='Work \"Box\"'", "Work \"Box\""},
        {"PRETTY_HOSTNAME=\"A \\\"quoted\\\" name\"", "A \"quoted\" name"},
        {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"# PRETTY_HOSTNAME=Commented\nDEPLOYMENT=x", std::nullopt},
        {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second", "Second"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ComputerName::prettyHostnameIn(c.text), c.expected);
    }
    kestrune::testing::TemporaryFolder folder{"machine-info"};
    std::ofstream(folder.path() / "machine-info") << "PRETTY_HOSTNAME=\"Studio Desk\"\n";
    EXPECT_EQ(ComputerName::fromMachineInfo((folder.path() / "machine-info").string()), "Studio Desk");
    EXPECT_EQ(ComputerName::fromMachineInfo((folder.path() / "missing").string()), std::nullopt);
}

TEST(X11PermissionProbe, NoDisplayGrantsNothingAndWaylandIsRecognised) {
    EXPECT_EQ(X11PermissionProbe(":4711").probe(), (PermissionGrants{false, false, false}));
    {
        // The braces end this replacement before the x11 one below begins.
        ScopedEnvironment wayland([](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_SESSION_TYPE") return "wayland";
            return std::nullopt;
        });
        EXPECT_TRUE(X11PermissionProbe::isWaylandSession());
    }
    ScopedEnvironment x11([](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_SESSION_TYPE") return "x11";
        return std::nullopt;
    });
    EXPECT_FALSE(X11PermissionProbe::isWaylandSession());
}

TEST(NetlinkPathMonitor, ReportsThePathAtStart) {
    NetlinkPathMonitor monitor([](const std::string&) {});
    Completion<bool> first;
    // The callback resumes a copy of the completion, so the test relies on copies sharing one
    // result.
    monitor.start([first](bool satisfied) mutable { first.resume(satisfied); });
    auto reported = first.waitFor(10s);
    ASSERT_TRUE(reported.has_value());
    // Compared with the current state and not with true, so the test also holds on a machine
    // without a network.
    EXPECT_EQ(*reported, NetlinkPathMonitor::isSatisfiedNow());
}

TEST(LogindWakeMonitor, WithoutASystemBusLogsOnceAndReportsNothing) {
    kestrune::testing::TemporaryFolder folder{"no-bus"};
    std::string address = "unix:path=" + (folder.path() / "missing-socket").string();
    // Set before the monitor starts, because the system bus address is taken from this variable.
    // It is unset after the monitor's scope has ended.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    Completion<std::string> logged;
    bool woke = false;
    {
        LogindWakeMonitor monitor([logged](const std::string& line) mutable { logged.resume(line); });
        monitor.start([&woke] { woke = true; });
        auto line = logged.waitFor(10s);
        ASSERT_TRUE(line.has_value());
        // Only the start and end of the line are fixed; the reason between the brackets may vary.
        EXPECT_TRUE(line->starts_with("host: no system bus (")) << *line;
        EXPECT_TRUE(line->ends_with("); wake from sleep is not watched")) << *line;
    }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_FALSE(woke);
}
