/*
 * Checks that a file is replaced as a whole or left as it was, and that setting a file aside keeps
 * the ones set aside earlier. The replace tests also count the folder's entries, so a leftover
 * temporary shows up as a second file.
 */
#include "KestruneKit/Support/AtomicFile.hpp"

#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace kestrune;
using kestrune::testing::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts direct entries without going into subfolders.
size_t entries(const fs::path& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

} // namespace

TEST(AtomicFile, ReplacesWholeWithTheModeAndLeavesNoTemporary) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "settings.json";
    ASSERT_EQ(AtomicFile::replace(file, "old", 0644), 0);
    // Both the content and the mode must come from this second call, although the file already
    // exists with 0644.
    ASSERT_EQ(AtomicFile::replace(file, std::string(100'000, 'x'), 0600), 0);
    EXPECT_EQ(contents(file), std::string(100'000, 'x'));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits, which st_mode holds as well.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(folder.path()), 1u);
}

TEST(AtomicFile, AFailedStepLeavesTheOldFileAndNoTemporary) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "pairings.json";
    ASSERT_EQ(AtomicFile::replace(file, "old", 0600), 0);

    // Both overloads take a callback whose non-zero errno value aborts the replacement and comes
    // back unchanged.
    EXPECT_EQ(AtomicFile::replace(file, "new", 0600, [] { return EDQUOT; }), EDQUOT);
    EXPECT_EQ(AtomicFile::replace(
                  file, [](int, const fs::path&) { return ENOSPC; }, 0600),
              ENOSPC);
    EXPECT_EQ(contents(file), "old");
    EXPECT_EQ(entries(folder.path()), 1u);

    // A folder that is a regular file cannot hold the temporary, even for root.
    EXPECT_EQ(AtomicFile::replace(file / "inside", "new", 0600), ENOTDIR);
}

TEST(AtomicFile, SetAsideNeverReplacesAnEarlierFile) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "pairings.json";
    EXPECT_EQ(AtomicFile::setAside(file), 0); // nothing there
    // The oldest file keeps the plain suffix and later ones get the next free number, starting at
    // 2.
    for (const char* text : {"first", "second", "third"}) {
        ASSERT_EQ(AtomicFile::replace(file, text, 0600), 0);
        ASSERT_EQ(AtomicFile::setAside(file), 0);
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(contents(folder.path() / "pairings.json.unreadable"), "first");
    EXPECT_EQ(contents(folder.path() / "pairings.json.unreadable-2"), "second");
    EXPECT_EQ(contents(folder.path() / "pairings.json.unreadable-3"), "third");
}
