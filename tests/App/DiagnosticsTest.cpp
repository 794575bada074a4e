// The diagnostics archive on a temporary HOME, read back with libzip.
#include "KestruneHost/App/Diagnostics.hpp"
#include "App/HostLogCapture.hpp"
#include "KestrunePlatform/Desktop/AppInfo.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <sys/stat.h>

using namespace kestrune;
using namespace kestrune::testing;
namespace fs = std::filesystem;
using Clock = Diagnostics::Clock;

namespace {

// Maps each entry name to its decompressed contents. An archive that cannot be opened gives an
// empty map, so a test comparing entries fails on the comparison instead of crashing here. Folder
// entries keep their trailing slash in the name, which is how the tests can look for
// "CrashReports/" itself.
std::map<std::string, std::string> readZip(const fs::path& path) {
    std::map<std::string, std::string> entries;
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!archive) return entries;
    // The entry count is signed in libzip while the index calls take an unsigned value, hence the
    // signed counter and the casts.
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        // stat.size is the uncompressed size, so the buffer has room for the whole entry and one
        // read is enough. A folder entry has size 0 and ends up as an empty string.
        std::string contents(stat.size, '\0');
        if (zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0)) {
            zip_fread(file, contents.data(), stat.size);
            zip_fclose(file);
        }
        entries[stat.name] = contents;
    }
    zip_close(archive);
    return entries;
}

// The error_code overload makes a missing folder yield an empty list instead of throwing. A
// missing folder and an empty one therefore look alike to the caller. Directory order is
// unspecified, so the names are sorted to make them comparable.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Builds a candidate whose age is an offset from a fixed base time: a larger number means a newer
// report. The contents are a callback rather than a string, so a test can replace it to simulate
// an unreadable report or to look around at the moment it is read.
Diagnostics::CrashReport report(std::string name, int secondsAfterEpochStart, std::string text = "report") {
    Diagnostics::CrashReport r;
    r.fileName = std::move(name);
    r.modified = Clock::time_point(std::chrono::seconds(1'700'000'000 + secondsAfterEpochStart));
    r.contents = [text] { return std::optional<std::string>(text); };
    return r;
}

// Gives each test an environment confined to its own temporary folder, with a fixed clock and
// recorded reveals. The callbacks capture the fixture, so a test may fill candidates after SetUp
// and collect still sees them.
class DiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the temporary folder is created. Desktop is left out on purpose of the setup, so a
        // successful collect also shows that a missing desktop folder gets created.
        fs::create_directories(home.path() / "tmp");
        environment.desktopFolder = home.path() / "Desktop";
        environment.temporaryFolder = home.path() / "tmp";
        environment.logPath = home.path() / "host.log";
        environment.processName = "kestrune-host";
        environment.crashReportSource = [this] { return candidates; };
        environment.environmentReport = [] { return std::string("Kestrune Host 1.0 (7)"); };
        environment.reveal = [this](const fs::path& archive) { revealed.push_back(archive); };
        // A fixed clock gives every collection in a test the same stamp, which lets archiveName()
        // predict the file name.
        environment.now = [] { return Clock::time_point(std::chrono::seconds(1'766'000'000)); };
        // The unnamed stream is destroyed at the end of the statement, so the line is flushed to
        // disk before collect reads the log.
        std::ofstream(environment.logPath) << "00:00:00.000 host: launching\n";
    }
    std::string archiveName() const {
        return "KestruneHost-diagnostics-" + Diagnostics::stamp(environment.now()) + ".zip";
    }

    TemporaryFolder home{"diagnostics"};
    Diagnostics::Environment environment;
    std::vector<Diagnostics::CrashReport> candidates;
    std::vector<fs::path> revealed;
};

} // namespace

TEST_F(DiagnosticsTest, WithoutCrashReportsTheArchiveHoldsTheReportAndTheLog) {
    // Taken before collecting, so that since(mark) returns just the lines logged by this run.
    size_t mark = HostLogCapture::shared().mark();
    auto archive = Diagnostics::collect(environment);
    ASSERT_TRUE(archive);
    EXPECT_EQ(*archive, environment.desktopFolder / archiveName());
    auto entries = readZip(*archive);
    // The whole map is compared, so this also proves that no CrashReports/ entry is added when
    // there are no reports.
    EXPECT_EQ(entries, (std::map<std::string, std::string>{{"environment.txt", "Kestrune Host 1.0 (7)"},
                                                           {"host.log", "00:00:00.000 host: launching\n"}}));
    EXPECT_EQ(HostLogCapture::shared().since(mark),
              std::vector<std::string>{"diagnostics: wrote " + archiveName() + " (0 crash reports)"});
    EXPECT_EQ(revealed, std::vector<fs::path>{*archive});
    // Nothing beside the archive: no temporary name, no staging left.
    EXPECT_EQ(namesIn(environment.desktopFolder), std::vector<std::string>{archiveName()});
    EXPECT_TRUE(namesIn(environment.temporaryFolder).empty());
    struct stat info {};
    ASSERT_EQ(::stat(archive->c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DiagnosticsTest, CopiesTheTwentyNewestOfThisProgramsReports) {
    // Names run from 100 to 124 and times from 0 to 24 seconds, so a higher number is a newer
    // report. The three digits keep name order equal to age order.
    for (int i = 0; i < 25; ++i)
        candidates.push_back(report("kestrune-host-" + std::to_string(100 + i) + ".crash", i));
    // The next three are newer than all 25 valid reports. If the filter let one through, it would
    // take a slot and push out an older expected report.
    candidates.push_back(report("other-host-999.crash", 1000));       // another program
    candidates.push_back(report("kestrune-host-999.txt", 1000));      // another kind of file
    candidates.push_back(report("kestrune-hostile-999.crash", 1000)); // not followed by the hyphen
    auto unreadable = report("kestrune-host-998.ips", 2000);
    unreadable.contents = [] { return std::optional<std::string>(); }; // newest, but cannot be read
    candidates.push_back(unreadable);
    size_t mark = HostLogCapture::shared().mark();

    auto archive = Diagnostics::collect(environment);
    ASSERT_TRUE(archive);
    auto entries = readZip(*archive);
    std::vector<std::string> reports;
    for (const auto& [name, contents] : entries)
        if (name.rfind("CrashReports/", 0) == 0 && name != "CrashReports/") reports.push_back(name);
    EXPECT_TRUE(entries.count("CrashReports/"));
    // The unreadable one counts among the 20 but is left out; then the 19 newest of the rest.
    std::vector<std::string> expected;
    // One of the 20 slots goes to the unreadable report, leaving 19: i from 24 down to 6, that is
    // names 124 to 106.
    for (int i = 24; i >= 6; --i)
        expected.push_back("CrashReports/kestrune-host-" + std::to_string(100 + i) + ".crash");
    // The list was built newest first, while the names from readZip come out of a map in ascending
    // order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reports, expected);
    // The logged number counts the selected reports, 20, and not the 19 that were actually
    // written.
    EXPECT_EQ(HostLogCapture::shared().since(mark),
              std::vector<std::string>{"diagnostics: wrote " + archiveName() + " (20 crash reports)"});
}

TEST_F(DiagnosticsTest, CrashReportSelectionAndOrder) {
    // This local list hides the fixture's member, and crashReports is called directly, without
    // making an archive. The first four names qualify. The others fail on an unknown extension
    // (ipsx), a missing hyphen after the program name, and a capital K, although they are the
    // newest.
    std::vector<Diagnostics::CrashReport> candidates = {
        report("kestrune-host-a.crash", 10), report("kestrune-host-b.ips", 30),  report("kestrune-host-c.hang", 20),
        report("kestrune-host-d.diag", 40),  report("kestrune-host-e.ipsx", 50), report("kestrune-host.crash", 60),
        report("Kestrune-host-f.crash", 70),
    };
    // A report without a modification time is still kept, but sorts after all dated ones.
    auto undated = report("kestrune-host-g.crash", 0);
    undated.modified.reset();
    candidates.push_back(undated);
    std::vector<std::string> names;
    for (const auto& r : Diagnostics::crashReports(candidates, "kestrune-host"))
        names.push_back(r.fileName);
    EXPECT_EQ(names, (std::vector<std::string>{"kestrune-host-d.diag", "kestrune-host-b.ips", "kestrune-host-c.hang",
                                               "kestrune-host-a.crash", "kestrune-host-g.crash"}));
}

TEST_F(DiagnosticsTest, TheStagingFolderIsPrivateAndUnpredictable) {
    std::vector<std::string> stagingSeen;
    mode_t mode = 0;
    auto peek = report("kestrune-host-1.crash", 1);
    // The staging folder is gone once collect returns, so it has to be inspected from inside.
    // Reading a report's contents happens while the folder exists, which makes this callback the
    // place to record its name and mode.
    peek.contents = [&]() -> std::optional<std::string> {
        stagingSeen = namesIn(environment.temporaryFolder);
        struct stat info {};
        if (!stagingSeen.empty() && ::stat((environment.temporaryFolder / stagingSeen[0]).c_str(), &info) == 0)
            mode = info.st_mode & 0777;
        return "x";
    };
    candidates.push_back(peek);
    ASSERT_TRUE(Diagnostics::collect(environment));
    // Must stop the test on failure, because the checks below index the first element.
    ASSERT_EQ(stagingSeen.size(), 1u);
    const std::string prefix = "KestruneHost-diagnostics-" + Diagnostics::stamp(environment.now()) + "-";
    EXPECT_EQ(stagingSeen[0].rfind(prefix, 0), 0u);
    // Six characters follow the stamp, so the name cannot be worked out from the time alone.
    EXPECT_EQ(stagingSeen[0].size(), prefix.size() + 6);
    EXPECT_EQ(mode, 0700u);
}

// Each case breaks a different step of the collection, then checks the same outcome: no result,
// one log line, nothing revealed and no files left over.
TEST_F(DiagnosticsTest, FailuresLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(Diagnostics::Environment&, const fs::path& root)> breakIt;
        const char* logPrefix;
    };
    const Case cases[] = {
        {"no temporary folder", [](auto& e, const fs::path& root) { e.temporaryFolder = root / "missing"; },
         "diagnostics: could not collect — "},
        {"desktop is a file",
         [](auto& e, const fs::path& root) {
             std::ofstream(root / "DesktopFile") << "x";
             e.desktopFolder = root / "DesktopFile";
         },
         "diagnostics: could not collect — "},
        {"desktop cannot be written",
         [](auto& e, const fs::path& root) {
             fs::create_directories(root / "ReadOnly");
             ::chmod((root / "ReadOnly").c_str(), 0500);
             e.desktopFolder = root / "ReadOnly";
         },
         "diagnostics: could not collect — "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder root("diagnostics-failure");
        fs::create_directories(root.path() / "tmp");
        // A copy, so one case's damage does not carry over to the next. Its callbacks still point
        // at the fixture, which is why revealed is cleared and checked there.
        auto broken = environment;
        broken.temporaryFolder = root.path() / "tmp";
        broken.desktopFolder = root.path() / "Desktop";
        // Runs after the working defaults are set, since it overrides one of them.
        c.breakIt(broken, root.path());
        if (geteuid() == 0 && std::string(c.name) == "desktop cannot be written") continue; // root writes anyway
        size_t mark = HostLogCapture::shared().mark();
        revealed.clear();
        EXPECT_FALSE(Diagnostics::collect(broken));
        auto lines = HostLogCapture::shared().since(mark);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(c.logPrefix, 0), 0u) << lines[0];
        EXPECT_TRUE(revealed.empty());
        // The folder may be missing or be a plain file, depending on the case. The check matters
        // most for the read-only desktop, where no partial archive may remain.
        if (fs::is_directory(broken.desktopFolder)) {
            EXPECT_TRUE(namesIn(broken.desktopFolder).empty());
        }
        // In the two desktop cases this folder exists, so it shows that staging is removed even
        // when the failure comes from the destination.
        if (fs::is_directory(broken.temporaryFolder)) {
            EXPECT_TRUE(namesIn(broken.temporaryFolder).empty());
        }
        ::chmod((root.path() / "ReadOnly").c_str(), 0700);
    }
}

// The fixed clock gives both runs the same archive name. The second must overwrite the first,
// without failing or adding a numbered copy.
TEST_F(DiagnosticsTest, ASecondCollectionInTheSameSecondReplacesTheArchive) {
    ASSERT_TRUE(Diagnostics::collect(environment));
    environment.environmentReport = [] { return std::string("second"); };
    auto archive = Diagnostics::collect(environment);
    ASSERT_TRUE(archive);
    EXPECT_EQ(readZip(*archive).at("environment.txt"), "second");
    EXPECT_EQ(namesIn(environment.desktopFolder), std::vector<std::string>{archiveName()});
}

TEST(DiagnosticsReportTest, EightLinesWithThisPlatformsValues) {
    Diagnostics::EnvironmentFacts facts;
    facts.shortVersion = "0.1.0";
    facts.build = "7";
    facts.operatingSystem = "Debian GNU/Linux 12 (bookworm)";
    facts.hardwareModel = "LENOVO 20XW";
    facts.identifier = "org.kestrune.KestruneHost";
    facts.executablePath = "/usr/bin/kestrune-host";
    facts.collected = Clock::time_point(std::chrono::seconds(1'797'517'805)); // 2026-12-17T14:30:05Z
    EXPECT_EQ(Diagnostics::environmentReport(facts), "Kestrune Host 0.1.0 (7)\n"
                                                     "OS:               Debian GNU/Linux 12 (bookworm)\n"
                                                     "Hardware:         LENOVO 20XW\n"
                                                     "Bundle:           org.kestrune.KestruneHost\n"
                                                     "Bundle path:      /usr/bin/kestrune-host\n"
                                                     "Code signature:   unsigned\n"
                                                     "KestruneMic driver: not installed\n"
                                                     "Collected:        2026-12-17T14:30:05Z");
    // The running program's own report keeps the shape.
    std::string own = Diagnostics::environmentReport();
    // Seven newlines make eight lines, because the last line has none at its end.
    EXPECT_EQ(std::count(own.begin(), own.end(), '\n'), 7);
    // The newlines on both sides pin the complete line, so a longer path that merely contains the
    // expected one would not match.
    EXPECT_NE(own.find("\nBundle path:      " + AppInfo::executablePath().string() + "\n"), std::string::npos);
}

TEST(DiagnosticsPathsTest, TheDesktopFolderFollowsTheUserDirs) {
    const fs::path home = "/home/ana";
    struct Case {
        const char* text;
        std::optional<fs::path> expected;
    };
    // The cases cover $HOME expansion, an absolute path found after a comment and another key, a
    // relative path that is refused, and text without the key.
    const Case cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", fs::path("/home/ana/Schreibtisch")},
        {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"/srv/desk\"\n", fs::path("/srv/desk")},
        {"XDG_DESKTOP_DIR=\"relative/desk\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Diagnostics::userDir(c.text, "XDG_DESKTOP_DIR", home), c.expected);
    }
}

TEST(AppInfoTest, OperatingSystemHardwareAndSystemLocation) {
    EXPECT_EQ(
        AppInfo::operatingSystemVersion("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
        "Debian GNU/Linux 12 (bookworm)");
    // Without PRETTY_NAME the result is put together from NAME and VERSION_ID.
    EXPECT_EQ(AppInfo::operatingSystemVersion("NAME=Fedora\nVERSION_ID=40\n"), "Fedora 40");
    EXPECT_EQ(AppInfo::operatingSystemVersion(""), "?");
    // Both inputs end in a newline, which must be trimmed before they are joined with a space.
    EXPECT_EQ(AppInfo::hardwareModel("LENOVO\n", "20XW\n"), "LENOVO 20XW");
    EXPECT_EQ(AppInfo::hardwareModel("", ""), "?");
    struct Case {
        const char* path;
        bool installed;
    };
    // The last two paths guard against loose matching: "/usrlocal" starts with the letters of
    // "/usr" but is a different folder, and "opt" inside a home folder is not "/opt".
    const Case cases[] = {{"/usr/bin/kestrune-host", true},
                          {"/opt/kestrune/bin/kestrune-host", true},
                          {"/home/ana/Downloads/kestrune-host", false},
                          {"/usrlocal/kestrune-host", false},
                          {"/home/ana/opt/kestrune-host", false}};
    for (const auto& c : cases)
        EXPECT_EQ(AppInfo::isInSystemLocation(c.path), c.installed) << c.path;
}
