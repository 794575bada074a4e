#include "KestruneKit/Secure/FilePairingStore.hpp"

#include "KestruneKit/Support/AtomicFile.hpp"

#include "KestruneKit/Support/CompilerWarnings.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

namespace {

enum class Loaded { missing, read };

// Reads the whole file. Only a missing file is not an error: anything else that stops a whole read (a descriptor
// limit, an I/O error, something that is not a regular file, a file above maxFileSize) throws, so a passing
// fault can never make a valid file look empty and be replaced.
Loaded readFile(const std::filesystem::path& path, std::string& out) {
    using Error = FilePairingStore::Error;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return Loaded::missing;
        throw Error(Error::Case::readFailed, errno);
    }
    auto fail = [&](int code) {
        ::close(fd);
        throw Error(Error::Case::readFailed, code);
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) fail(errno);
    if (!S_ISREG(info.st_mode)) fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    if (static_cast<uintmax_t>(info.st_size) > FilePairingStore::maxFileSize) fail(EFBIG);
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno);
        if (out.size() + static_cast<size_t>(n) > FilePairingStore::maxFileSize) fail(EFBIG);
        if (n == 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return Loaded::read;
}

// The store's own temporary files ("." + name + "." + six characters of mkostemp) left by a writer that died
// between creating and renaming one.
void removeStaleTemporaryFiles(const std::filesystem::path& url) {
    KESTRUNE_BEGIN_GCC_RESTRICT_FALSE_POSITIVE
    const std::string prefix = "." + url.filename().string() + ".";
    KESTRUNE_END_GCC_RESTRICT_FALSE_POSITIVE
    std::error_code error;
    std::filesystem::directory_iterator entries(url.parent_path().empty() ? "." : url.parent_path(), error);
    if (error) return; // a missing folder holds none; anything else is retried at the next start
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (!entry.is_regular_file(error) || entry.is_symlink(error)) continue;
        std::filesystem::remove(entry.path(), error); // best effort: a leftover costs space, not pairings
    }
}

} // namespace

const char* FilePairingStore::Error::what() const noexcept {
    switch (kind) {
    case Case::folderCreationFailed:
        return "FilePairingStore.Error.folderCreationFailed";
    case Case::writeFailed:
        return "FilePairingStore.Error.writeFailed";
    case Case::setAsideFailed:
        return "FilePairingStore.Error.setAsideFailed";
    case Case::readFailed:
        return "FilePairingStore.Error.readFailed";
    }
    return "FilePairingStore.Error";
}

FilePairingStore::FilePairingStore(std::filesystem::path url) : url_(std::move(url)) {
    std::string text;
    Loaded loaded = readFile(url_, text);
    removeStaleTemporaryFiles(url_);
    if (loaded == Loaded::missing) return;
    try {
        records_ = decode(bytesOf(text));
    } catch (const JsonError&) {
        unreadableFileInPlace_ = true; // read whole but not a pairings file: set aside at the first rewrite
    }
}

PairingRecordMap FilePairingStore::decode(ByteView text) {
    Json array = json::parse(text);
    if (!array.is_array()) throw JsonError(JsonError::Case::wrongType, {});
    PairingRecordMap records;
    for (const Json& object : array)
        records.insertIfAbsent(PairingRecord::fromJson(object)); // first wins
    return records;
}

std::string FilePairingStore::encode(const std::vector<PairingRecord>& records) {
    Json array = Json::array();
    for (const auto& record : records)
        array.push_back(record.toJson());
    return json::dumpPretty(array);
}

void FilePairingStore::persist() {
    std::string bytes = encode(records_.sorted());

    std::filesystem::path folder = url_.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) throw Error(Error::Case::folderCreationFailed, error.value());
    }

    // An unreadable file is moved aside only once the new one is ready to take its place.
    bool setAsideFailed = false;
    int code = AtomicFile::replace(url_, bytes, 0600, [&] {
        if (!unreadableFileInPlace_) return 0;
        int moved = AtomicFile::setAside(url_);
        setAsideFailed = moved != 0;
        if (moved == 0) unreadableFileInPlace_ = false;
        return moved;
    });
    if (code != 0) throw Error(setAsideFailed ? Error::Case::setAsideFailed : Error::Case::writeFailed, code);
    ::chmod(url_.c_str(), 0600); // already 0600 from the temporary file; failures are ignored
}

std::optional<PairingRecord> FilePairingStore::record(ByteView publicKey) {
    MutexLock guard(lock_);
    return records_.find(publicKey);
}

std::vector<PairingRecord> FilePairingStore::allRecords() {
    MutexLock guard(lock_);
    return records_.sorted();
}

void FilePairingStore::changeThenPersist(const std::function<bool(PairingRecordMap&)>& change) {
    MutexLock guard(lock_);
    // A change the file does not hold must not stay in memory: the store would answer for a pairing (or hide
    // one) that the next start does not know, and the next successful write would store it after all.
    PairingRecordMap before = records_;
    if (!change(records_)) return;
    try {
        persist();
    } catch (...) {
        records_ = std::move(before);
        throw;
    }
}

void FilePairingStore::save(const PairingRecord& record) {
    changeThenPersist([&](PairingRecordMap& records) {
        records.save(record);
        return true;
    });
}

void FilePairingStore::remove(ByteView publicKey) {
    changeThenPersist([&](PairingRecordMap& records) {
        records.remove(publicKey);
        return true; // the file is rewritten also when nothing was removed
    });
}

void FilePairingStore::touch(ByteView publicKey, WallDate at) {
    changeThenPersist([&](PairingRecordMap& records) { return records.touch(publicKey, at); });
}

} // namespace kestrune
