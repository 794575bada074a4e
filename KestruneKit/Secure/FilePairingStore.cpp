#include "KestruneKit/Secure/FilePairingStore.hpp"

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

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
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

void FilePairingStore::setAsideUnreadableFile() {
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        std::string suffix = attempt == 1 ? ".unreadable" : ".unreadable-" + std::to_string(attempt);
        std::filesystem::path aside = url_;
        aside += suffix;
        // Never replaces an earlier set-aside file.
        if (::renameat2(AT_FDCWD, url_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT) {
            unreadableFileInPlace_ = false;
            return;
        }
        if (errno != EEXIST) throw Error(Error::Case::setAsideFailed, errno);
    }
    throw Error(Error::Case::setAsideFailed, EEXIST);
}

void FilePairingStore::persist() {
    std::string bytes = encode(records_.sorted());

    std::filesystem::path folder = url_.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) throw Error(Error::Case::folderCreationFailed, error.value());
    }

    KESTRUNE_BEGIN_GCC_RESTRICT_FALSE_POSITIVE
    std::string pattern = (folder / ("." + url_.filename().string() + ".XXXXXX")).string();
    KESTRUNE_END_GCC_RESTRICT_FALSE_POSITIVE
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC); // created 0600
    if (fd < 0) throw Error(Error::Case::writeFailed, errno);
    auto fail = [&](Error::Case kind, int code) {
        ::unlink(pattern.c_str());
        throw Error(kind, code);
    };
    if (::fchmod(fd, 0600) != 0 || !writeAll(fd, bytes) || ::fsync(fd) != 0) {
        int code = errno;
        ::close(fd);
        fail(Error::Case::writeFailed, code);
    }
    if (::close(fd) != 0) fail(Error::Case::writeFailed, errno);

    if (unreadableFileInPlace_) {
        try {
            setAsideUnreadableFile();
        } catch (const Error& error) {
            fail(error.kind, error.code);
        }
    }
    if (::rename(pattern.c_str(), url_.c_str()) != 0) fail(Error::Case::writeFailed, errno);

    int folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd); // makes the rename itself durable; a failure here loses nothing already written
        ::close(folderFd);
    }
    ::chmod(url_.c_str(), 0600); // already 0600 from the temporary file; failures are ignored
}

std::optional<PairingRecord> FilePairingStore::record(ByteView publicKey) {
    std::lock_guard<std::mutex> guard(lock_);
    return records_.find(publicKey);
}

std::vector<PairingRecord> FilePairingStore::allRecords() {
    std::lock_guard<std::mutex> guard(lock_);
    return records_.sorted();
}

void FilePairingStore::save(const PairingRecord& record) {
    std::lock_guard<std::mutex> guard(lock_);
    // A pairing the file does not hold must not stay in memory: the next successful write would store a pairing
    // whose peer was told it failed.
    std::optional<PairingRecord> previous = records_.find(record.publicKey);
    records_.save(record);
    try {
        persist();
    } catch (...) {
        if (previous)
            records_.save(*previous);
        else
            records_.remove(record.publicKey);
        throw;
    }
}

void FilePairingStore::remove(ByteView publicKey) {
    std::lock_guard<std::mutex> guard(lock_);
    records_.remove(publicKey);
    persist(); // also when nothing was removed
}

void FilePairingStore::touch(ByteView publicKey, WallDate at) {
    std::lock_guard<std::mutex> guard(lock_);
    if (records_.touch(publicKey, at)) persist();
}

} // namespace kestrune
