/*
 * Runs the host's settings against a real settings.json and autostart folder inside a temporary
 * directory, and the launch-at-login switch also against a fake. The fixture points
 * XDG_CONFIG_HOME at that directory, so HostSettings::standard() finds its files there. Stored
 * text goes in through settingsWithFile, and the typed readers show which values are kept, clamped
 * or replaced by a default. Writes are checked the other way round, by reading the files back. Log
 * checks take a mark first, because the log capture is shared.
 */
#include "KestruneHost/App/HostSettings.hpp"
#include "App/HostLogCapture.hpp"
#include "Fakes/Platform/FakeLoginItem.hpp"
#include "Fakes/Platform/FakeSettingsStore.hpp"
#include "KestruneKit/Support/Environment.hpp"
#include "KestrunePlatform/Desktop/JsonSettingsStore.hpp"
#include "KestrunePlatform/Desktop/XdgAutostartLoginItem.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace kestrune;
using kestrune::testing::HostLogCapture;

namespace {

class HostSettingsOnFile : public ::testing::Test {
protected:
    // Declared before the environment, whose lambda reads folder.path(); members are destroyed in
    // reverse, so the folder also outlives the override.
    kestrune::testing::TemporaryFolder folder{"host-settings"};
    ScopedEnvironment environment{[this](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_CONFIG_HOME") return folder.path().string();
        // Every other variable reads as unset, so no path can come from the real environment of
        // whoever runs the tests.
        return std::nullopt;
    }};

    // Replaces the whole file and builds new settings on top of it, so one test can call this
    // repeatedly and no case inherits values from the one before.
    HostSettings settingsWithFile(const std::string& contents) {
        auto url = folder.path() / "KestruneHost" / "settings.json";
        std::filesystem::create_directories(url.parent_path());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before standard() can read it.
        std::ofstream(url) << contents;
        return HostSettings::standard();
    }
};

} // namespace

TEST_F(HostSettingsOnFile, ReadersApplyTheirRulesToTheStoredFile) {
    struct Case {
        const char* name;
        const char* file;
        int64_t port, window, bitrate;
        VideoCodec codec;
        bool testPattern;
    };
    // Bitrate and pairing window are clamped when positive: 500 becomes 200, 2 becomes 4, 1000
    // becomes 600 and 10 becomes 30. Zero and negatives give the default instead, and a port
    // outside 1 to 65535 is never clamped: 70000 gives 52735. Numbers beyond 64 bits follow the
    // same rules, so the huge bitrate ends at 200. Conversions come before the limits: "8081" is
    // read as a number, 7.9 is cut to 7, and true counts as 1, which the window raises to 30.
    const Case cases[] = {
        {"nothing stored", "{}", 52735, 180, 40, VideoCodec::hevc, true},
        {"usable values",
         R"({"port":8080,"pairingWindowSeconds":45,"bitrateMbps":120,"codec":"h264","showTestPattern":false})", 8080,
         45, 120, VideoCodec::h264, false},
        {"upper edges", R"({"port":65535,"pairingWindowSeconds":1000,"bitrateMbps":500})", 65535, 600, 200,
         VideoCodec::hevc, true},
        {"low values", R"({"port":1,"pairingWindowSeconds":10,"bitrateMbps":2})", 1, 30, 4, VideoCodec::hevc, true},
        {"zero", R"({"port":0,"pairingWindowSeconds":0,"bitrateMbps":0})", 52735, 180, 40, VideoCodec::hevc, true},
        {"negative", R"({"port":-1,"pairingWindowSeconds":-5,"bitrateMbps":-3})", 52735, 180, 40, VideoCodec::hevc,
         true},
        {"port too high", R"({"port":70000})", 52735, 180, 40, VideoCodec::hevc, true},
        {"beyond 64 bits", R"({"port":1e300,"bitrateMbps":18446744073709551615,"pairingWindowSeconds":-1e300})", 52735,
         180, 200, VideoCodec::hevc, true},
        {"capital H", R"({"codec":"H264"})", 52735, 180, 40, VideoCodec::hevc, true},
        {"codec not a text", R"({"codec":1})", 52735, 180, 40, VideoCodec::hevc, true},
        {"test pattern as text", R"({"showTestPattern":"no"})", 52735, 180, 40, VideoCodec::hevc, true},
        {"integers as text and fractions", R"({"port":"8081","bitrateMbps":7.9,"pairingWindowSeconds":true})", 8081, 30,
         7, VideoCodec::hevc, true},
        {"unparsable file", "{not json", 52735, 180, 40, VideoCodec::hevc, true},
        {"not an object", "[1,2]", 52735, 180, 40, VideoCodec::hevc, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostSettings settings = settingsWithFile(c.file);
        EXPECT_EQ(settings.port(), c.port);
        EXPECT_EQ(settings.pairingWindowSeconds(), c.window);
        EXPECT_EQ(settings.bitrateMbps(), c.bitrate);
        // The rate derives from the clamped bitrate with a decimal million: a stored 500 gives 200
        // and so 200,000,000.
        EXPECT_EQ(settings.bitsPerSecond(), c.bitrate * 1'000'000);
        EXPECT_EQ(settings.codec(), c.codec);
        EXPECT_EQ(settings.showTestPattern(), c.testPattern);
    }
}

TEST_F(HostSettingsOnFile, WritesKeepTheirTypesInAPrivateFileAndSetAnUnreadableOneAside) {
    auto url = folder.path() / "KestruneHost" / "settings.json";
    HostSettings first = settingsWithFile("{broken");
    // Two writes on purpose: the first meets the unparsable file, the second meets the good file
    // that replaced it and must not disturb the copy set aside.
    first.store()->setBool(HostSettings::showTestPatternKey, false);
    first.store()->setInteger(HostSettings::portKey, 9000);

    std::ifstream aside(url.string() + ".unreadable");
    std::string kept((std::istreambuf_iterator<char>(aside)), {});
    EXPECT_EQ(kept, "{broken");
    // The mask leaves just the nine permission bits, so equality means mode 0600: nothing for
    // group or others.
    EXPECT_EQ(std::filesystem::status(url).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    HostSettings reread = HostSettings::standard();
    EXPECT_FALSE(reread.showTestPattern());
    EXPECT_EQ(reread.port(), 9000);
    // Compares the stored JSON itself. port() would not notice a number saved as text, since it
    // also accepts "8081".
    EXPECT_EQ(reread.store()->object(HostSettings::portKey), Json(9000));
}

TEST(HostSettingsLaunchAtLogin, OnOffAndRefusal) {
    auto item = std::make_shared<FakeLoginItem>();
    HostSettings settings(std::make_shared<FakeSettingsStore>(), item);
    size_t mark = HostLogCapture::shared().mark();
    settings.setLaunchAtLogin(true);
    EXPECT_TRUE(settings.launchAtLogin());
    settings.setLaunchAtLogin(false);
    EXPECT_FALSE(settings.launchAtLogin());
    EXPECT_EQ(HostLogCapture::shared().since(mark),
              (std::vector<std::string>{"host: launch at login -> true", "host: launch at login -> false"}));

    // From here the fake throws this exception. It has to reach the caller unchanged in type,
    // leave the state off and produce no log line, since a logged change would claim something
    // that did not happen.
    item->refusal = std::make_exception_ptr(std::runtime_error("refused"));
    mark = HostLogCapture::shared().mark();
    EXPECT_THROW(settings.setLaunchAtLogin(true), std::runtime_error);
    EXPECT_FALSE(settings.launchAtLogin());
    EXPECT_TRUE(HostLogCapture::shared().since(mark).empty());
}

TEST_F(HostSettingsOnFile, LaunchAtLoginIsAnAutostartEntryOfThisExecutable) {
    HostSettings settings = HostSettings::standard();
    // The entry sits directly under XDG_CONFIG_HOME, not in the KestruneHost folder that holds the
    // settings.
    auto entry = folder.path() / "autostart" / "org.kestrune.KestruneHost.desktop";
    EXPECT_FALSE(settings.launchAtLogin());
    settings.setLaunchAtLogin(true);
    ASSERT_TRUE(std::filesystem::exists(entry));
    EXPECT_TRUE(settings.launchAtLogin());
    std::ifstream file(entry);
    std::string text((std::istreambuf_iterator<char>(file)), {});
    // On Linux this link names the running executable, here the test binary. The closing quote
    // followed by a newline also proves that no arguments come after the path.
    EXPECT_NE(text.find("Exec=\"" + std::filesystem::read_symlink("/proc/self/exe").string() + "\"\n"),
              std::string::npos);
    settings.setLaunchAtLogin(false);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(settings.launchAtLogin());

    // A file where the autostart folder belongs: the change is refused and the state stays off.
    std::ofstream(folder.path() / "autostart.tmp") << "x";
    // The folder has to go first, because a rename cannot put a regular file in place of a
    // directory.
    std::filesystem::remove_all(folder.path() / "autostart");
    std::filesystem::rename(folder.path() / "autostart.tmp", folder.path() / "autostart");
    EXPECT_THROW(settings.setLaunchAtLogin(true), XdgAutostartLoginItem::Error);
    EXPECT_FALSE(settings.launchAtLogin());
}
