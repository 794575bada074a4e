/*
 * Checks how pairing records are kept, in memory and in a JSON file. One shared routine puts both
 * stores through the same saves, touches and removals; the remaining tests concern the file alone.
 * They write or damage it by hand, open a store on it, make a change and then compare the store's
 * answers with the bytes on disk or with a second store opened on the same path. Two kinds of
 * trouble are kept apart: contents that cannot be parsed give an empty store and are set aside
 * before the first rewrite, while a file that cannot be read makes the constructor throw and stays
 * where it is.
 */
#include "KestruneKit/Secure/FilePairingStore.hpp"
#include "KestruneKit/Secure/InMemoryPairingStore.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrune;
namespace fs = std::filesystem;

namespace {

// Builds a 32-byte key from one repeated byte, so different fills give different keys and equal
// fills the same one.
Bytes key(uint8_t fill) {
    return Bytes(32, fill);
}

// A lastSeen of 0 stands for "same as firstPaired": record(1, "first", 100) was last seen at 100.
// A record last seen at 0 but first paired at another time cannot be built this way.
PairingRecord record(uint8_t fill, const std::string& name, double firstPaired, double lastSeen = 0) {
    return PairingRecord(key(fill), name, WallDate{firstPaired}, WallDate{lastSeen ? lastSeen : firstPaired});
}

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string, just as an empty file does.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates missing parent folders. The temporary stream is destroyed at the end of its statement,
// which flushes and closes the file before the caller goes on.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. `info` starts
// zeroed, so a path that stat() cannot examine gives 0.
unsigned permissions(const fs::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Only the temporary folder exists at first. The "Kestrune" folder inside it is left to the store
// or to writeText(), which lets a test see whether the store created it. The members are
// initialised in this order because each path builds on the one before.
class PairingStoreFiles : public ::testing::Test {
protected:
    kestrune::testing::TemporaryFolder temporary{"pairing-store"};
    fs::path folder = temporary.path();
    fs::path file = folder / "Kestrune" / "pairings.json";
};

// What both stores must do alike.
void checkCommonBehaviour(PairingStore& store) {
    // Saved in the order 200, 100, 300 and expected back as 100, 200, 300: the list is sorted by
    // firstPaired, not by insertion.
    store.save(record(2, "second", 200));
    store.save(record(1, "first", 100));
    store.save(record(3, "third", 300));
    std::vector<std::string> names;
    for (const auto& r : store.allRecords())
        names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third"}));

    // Same key as "second" with every other value given here changed, so a store that merged
    // fields or kept the old firstPaired would fail the comparison.
    auto replacement = record(2, "renamed", 400, 450);
    store.save(replacement);
    EXPECT_EQ(store.record(key(2)), replacement); // replaced whole, firstPaired included

    // A quarter second has an exact binary form, so equality also shows that fractions of a second
    // are kept.
    store.touch(key(1), WallDate{150.25});
    EXPECT_EQ(store.record(key(1))->lastSeen, WallDate{150.25});
    // Touching an unknown key is ignored and must not create a record.
    store.touch(key(9), WallDate{1});
    EXPECT_FALSE(store.isPaired(key(9)));

    store.remove(key(3));
    // Removing an unknown key is no error and leaves the other records alone, hence the count of
    // two: three keys less key(3).
    store.remove(key(9));
    EXPECT_FALSE(store.isPaired(key(3)));
    EXPECT_EQ(store.allRecords().size(), 2u);
}

} // namespace

TEST(InMemoryPairingStore, StoresReplacesSortsTouchesAndRemoves) {
    InMemoryPairingStore store;
    checkCommonBehaviour(store);
}

TEST_F(PairingStoreFiles, FileStoreBehavesLikeTheMemoryStoreAndSurvivesReopening) {
    FilePairingStore store(file);
    checkCommonBehaviour(store);
    FilePairingStore reopened(file);
    EXPECT_EQ(reopened.allRecords(), store.allRecords());
}

TEST_F(PairingStoreFiles, MissingFileIsCreatedAtTheFirstChangeOnly) {
    FilePairingStore store(file);
    EXPECT_TRUE(store.allRecords().empty());
    // An unknown key changes nothing, so not even the parent folder may appear.
    store.touch(key(1), WallDate{5});
    EXPECT_FALSE(fs::exists(file.parent_path()));
    store.save(record(1, "pad", 100));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(permissions(file), 0600u);
}

TEST_F(PairingStoreFiles, FileIsSortedPrettyJsonThatRoundTripsDatesExactly) {
    // The current time brings a fraction that was not picked by hand, and the name holds quotes
    // and a slash. Both must come back equal after a trip through JSON text.
    auto now = PairingRecord(key(7), "Anna's iPad / \"2\"", WallDate::now(), WallDate::now());
    // Saved second but paired first, at 12.5, so it must be element 0 of the array.
    auto old = record(8, "old", 12.5);
    {
        // The scope ends this store before the file is read, so the checks below rest on the file
        // alone.
        FilePairingStore store(file);
        store.save(now);
        store.save(old);
    }
    Json array = json::parse(readText(file));
    ASSERT_TRUE(array.is_array());
    ASSERT_EQ(array.size(), 2u);
    EXPECT_EQ(array[0]["name"], "old");
    EXPECT_EQ(array[1]["publicKey"], base64Encode(key(7)));
    EXPECT_NE(readText(file).find("\n    \"fingerprint\": "), std::string::npos); // one member per line

    FilePairingStore reopened(file);
    EXPECT_EQ(reopened.record(key(7)), now);
    EXPECT_EQ(reopened.record(key(8)), old);
}

TEST_F(PairingStoreFiles, ReaderTakesMembersByNameKeepsStoredFingerprintAndFirstDuplicate) {
    std::string k = base64Encode(key(4));
    // Both entries have the same key, with their members in different orders. The first wins as a
    // whole: name "a", its own fingerprint text rather than one computed from the key, and 1e0
    // read as the date 1. The unknown member "extra" is passed over.
    writeText(file, "[{\"publicKey\":\"" + k +
                        "\",\"name\":\"a\",\"lastSeen\":2,\"firstPaired\":1e0,"
                        "\"fingerprint\":\"STORED\",\"extra\":true},"
                        "{\"fingerprint\":\"X\",\"firstPaired\":3,\"lastSeen\":4,\"name\":\"b\",\"publicKey\":\"" +
                        k + "\"}]");
    FilePairingStore store(file);
    auto loaded = store.record(key(4));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name, "a");
    EXPECT_EQ(loaded->fingerprint, "STORED");
    EXPECT_EQ(loaded->firstPaired, WallDate{1});
    EXPECT_EQ(store.allRecords().size(), 1u);
}

TEST_F(PairingStoreFiles, UnusableFileGivesAnEmptyStoreAndIsSetAsideBeforeTheFirstRewrite) {
    struct Case {
        const char* name;
        std::string contents;
    };
    std::string k = base64Encode(key(5));
    // Each entry breaks one rule: the syntax, the outer type, a required member, a member's type,
    // the key encoding, or having any content at all. One bad record makes the whole file
    // unusable.
    const Case cases[] = {
        {"not JSON", "[{\"publicKey\": tru"},
        {"not an array", "{}"},
        {"record without lastSeen",
         "[{\"fingerprint\":\"F\",\"firstPaired\":1,\"name\":\"n\",\"publicKey\":\"" + k + "\"}]"},
        {"date of the wrong type", "[{\"fingerprint\":\"F\",\"firstPaired\":\"1\",\"lastSeen\":1,\"name\":\"n\","
                                   "\"publicKey\":\"" +
                                       k + "\"}]"},
        {"key that is not Base64", "[{\"fingerprint\":\"F\",\"firstPaired\":1,\"lastSeen\":1,\"name\":\"n\","
                                   "\"publicKey\":\"@@@@\"}]"},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also clears the set-aside file of the previous case, so each case starts with the plain
        // ".unreadable" name free.
        fs::remove_all(file.parent_path());
        writeText(file, c.contents);
        FilePairingStore store(file);
        EXPECT_TRUE(store.allRecords().empty());
        EXPECT_EQ(readText(file), c.contents); // untouched until the first change

        // The first change moves the old bytes to ".unreadable" and writes a new file holding this
        // record only.
        store.save(record(6, "new", 100));
        FilePairingStore reopened(file);
        EXPECT_EQ(reopened.allRecords(), std::vector<PairingRecord>{record(6, "new", 100)});
        EXPECT_EQ(readText(file.string() + ".unreadable"), c.contents);
        store.save(record(7, "later", 200)); // set aside once only
        EXPECT_FALSE(fs::exists(file.string() + ".unreadable-2"));
    }
}

// With ".unreadable" already taken, the next free name is ".unreadable-2", so the evidence of both
// incidents survives.
TEST_F(PairingStoreFiles, EarlierSetAsideFilesAreNeverReplaced) {
    writeText(file.string() + ".unreadable", "first incident");
    writeText(file, "second incident");
    FilePairingStore store(file);
    store.save(record(1, "pad", 100));
    EXPECT_EQ(readText(file.string() + ".unreadable"), "first incident");
    EXPECT_EQ(readText(file.string() + ".unreadable-2"), "second incident");
}

TEST_F(PairingStoreFiles, EmptyArrayIsAValidFile) {
    writeText(file, "[]");
    FilePairingStore store(file);
    store.remove(key(1)); // rewrites even when nothing was removed
    EXPECT_FALSE(fs::exists(file.string() + ".unreadable"));
    EXPECT_EQ(json::parse(readText(file)), Json::array());
}

TEST_F(PairingStoreFiles, RewriteMakesAnExistingFileOwnerOnly) {
    writeText(file, "[]");
    // Readable by group and others at first. The rewrite must end at 0600 instead of carrying the
    // old mode over.
    fs::permissions(file, fs::perms(0644));
    FilePairingStore store(file);
    store.save(record(1, "pad", 100));
    EXPECT_EQ(permissions(file), 0600u);
    for (const auto& entry : fs::directory_iterator(file.parent_path())) // no temporary file left behind
        EXPECT_EQ(entry.path().filename(), "pairings.json");
}

TEST_F(PairingStoreFiles, FailedSaveLeavesTheRecordsAsTheyWere) {
    {
        FilePairingStore store(file);
        store.save(record(1, "pad", 100));
    }
    FilePairingStore store(file);
    // The folder is replaced by a file after loading, so every rewrite fails.
    fs::rename(file.parent_path(), folder / "moved");
    writeText(file.parent_path(), "a file where the folder should be");
    // One change replaces a stored record and the other adds one, so undoing a failed save is
    // checked for both.
    for (const PairingRecord& change : {record(1, "renamed", 300), record(2, "new", 200)}) {
        SCOPED_TRACE(change.name);
        try {
            store.save(change);
            FAIL() << "save succeeded";
        } catch (const FilePairingStore::Error& error) {
            // The parent path is now a regular file, so the save already fails at making the
            // folder.
            EXPECT_EQ(error.kind, FilePairingStore::Error::Case::folderCreationFailed);
        }
        EXPECT_EQ(store.allRecords(), std::vector<PairingRecord>{record(1, "pad", 100)});
    }
    // A later successful write holds nothing of the failed saves.
    fs::remove(file.parent_path());
    // With the folder back in place, the touch writes the store's whole list. A leftover "renamed"
    // or "new" would show up in the file here.
    fs::rename(folder / "moved", file.parent_path());
    store.touch(key(1), WallDate{150});
    EXPECT_EQ(FilePairingStore(file).allRecords(), std::vector<PairingRecord>{record(1, "pad", 100, 150)});
}

// Whatever change fails to be written, the store goes on answering what its file holds: an unpair that did not
// reach the disk must not hide a tablet that is still paired there.
TEST_F(PairingStoreFiles, FailedRemoveOrTouchLeavesTheRecordsAsTheFileHasThem) {
    struct Case {
        const char* name;
        std::function<void(FilePairingStore&)> change;
    };
    // Removing an unknown key belongs here too: it rewrites the file although no record changes,
    // so it has to throw when the rewrite fails.
    const Case cases[] = {
        {"remove", [](FilePairingStore& s) { s.remove(key(1)); }},
        {"remove of an unknown key", [](FilePairingStore& s) { s.remove(key(7)); }},
        {"touch", [](FilePairingStore& s) { s.touch(key(2), WallDate{999}); }},
    };
    const std::vector<PairingRecord> stored = {record(1, "pad", 100), record(2, "other", 200)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared first because a folder cannot be renamed onto one that still has entries. The
        // parent path may be the regular file of the previous case; remove_all handles either.
        fs::remove_all(folder / "moved");
        fs::remove_all(file.parent_path());
        {
            FilePairingStore writer(file);
            for (const auto& r : stored)
                writer.save(r);
        }
        FilePairingStore store(file);
        // The folder is replaced by a file after loading, so every rewrite fails.
        fs::rename(file.parent_path(), folder / "moved");
        writeText(file.parent_path(), "a file where the folder should be");
        EXPECT_THROW(c.change(store), FilePairingStore::Error);
        EXPECT_EQ(store.allRecords(), stored);
        EXPECT_TRUE(store.isPaired(key(1)));
        // The original file was moved, not changed, so the store must still agree with it record
        // for record.
        EXPECT_EQ(FilePairingStore(folder / "moved" / "pairings.json").allRecords(), store.allRecords());
    }
}

TEST_F(PairingStoreFiles, FileThatCannotBeReadWholeThrowsAndIsLeftAlone) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        int code;
    };
    // Each case makes reading fail in its own way and names the errno value the error must carry.
    const Case cases[] = {
        {"a folder in its place", [&] { fs::create_directories(file); }, EISDIR},
        {"a link to itself",
         [&] {
             fs::create_directories(file.parent_path());
             fs::create_symlink(file, file);
         },
         ELOOP},
        {"larger than any pairings file",
         [&] {
             writeText(file, "[]");
             // One byte above the largest accepted size. Growing the file this way needs no data
             // to be written.
             fs::resize_file(file, FilePairingStore::maxFileSize + 1);
         },
         EFBIG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file.parent_path());
        c.prepare();
        try {
            FilePairingStore store(file);
            FAIL() << "opened";
        } catch (const FilePairingStore::Error& error) {
            EXPECT_EQ(error, FilePairingStore::Error(FilePairingStore::Error::Case::readFailed, c.code));
        }
        // A file that was not read may still be valid, so it must not be renamed as unreadable.
        EXPECT_FALSE(fs::exists(file.string() + ".unreadable"));
    }
}

// A passing failure (here: no descriptor left) must not make a valid file look empty and be set aside.
TEST_F(PairingStoreFiles, PassingOpenFailureThrowsInsteadOfGivingAnEmptyStore) {
    {
        FilePairingStore store(file);
        store.save(record(1, "pad", 100));
    }
    const std::string before = readText(file);
    // Once with descriptors to spare, so the sanitizers' first look at the error type needs none later.
    EXPECT_THROW(FilePairingStore{folder}, FilePairingStore::Error);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Lowers only the soft limit, so the loop below ends after at most 256 descriptors and the
    // saved limit can be put back.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    // Takes descriptors until open() fails, which leaves none for the store.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        held.push_back(fd);
    // The error is kept and compared later, once descriptors are available again for whatever a
    // failed check may need.
    std::optional<FilePairingStore::Error> thrown;
    try {
        FilePairingStore store(file);
    } catch (const FilePairingStore::Error& error) {
        thrown = error;
    }
    for (int fd : held)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(thrown, FilePairingStore::Error(FilePairingStore::Error::Case::readFailed, EMFILE));
    EXPECT_EQ(readText(file), before);
    EXPECT_EQ(FilePairingStore(file).allRecords(), std::vector<PairingRecord>{record(1, "pad", 100)});
}

TEST_F(PairingStoreFiles, OpeningRemovesTemporaryFilesAKilledWriterLeftBehind) {
    const fs::path dir = file.parent_path();
    writeText(file, "[]");
    // The first two names match the store's own file name plus six characters and must go. The
    // three that stay each differ in one respect: a shorter suffix, an unrelated name, or another
    // file's prefix.
    for (const char* name :
         {".pairings.json.a1B2c3", ".pairings.json.ZZZZZZ", ".pairings.json.bak", "notes.txt", ".other.json.a1B2c3"})
        writeText(dir / name, "x");
    FilePairingStore store(file);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"pairings.json", ".pairings.json.bak", "notes.txt", ".other.json.a1B2c3"}));
}

TEST_F(PairingStoreFiles, NameThatIsNotUtf8DoesNotMakeTheFileUnwritable) {
    FilePairingStore store(file);
    // The byte FF cannot occur in UTF-8. It is written as the replacement character, EF BF BD, and
    // the second save shows that the odd name does not block later rewrites.
    store.save(record(1, "pad \xFF", 100));
    store.save(record(2, "next", 200));
    FilePairingStore reopened(file);
    EXPECT_EQ(reopened.record(key(1))->name, "pad \xEF\xBF\xBD");
    EXPECT_TRUE(reopened.isPaired(key(2)));
}
