/*
 * Replaces a file as a whole: the new contents go to a temporary file beside it, which is then
 * renamed over the target, so a reader finds the old contents or the new, not a mix. Results are
 * errno values, with 0 for success. A file can also be set aside under a free name instead of
 * being overwritten.
 */
#include "KestruneKit/Support/AtomicFile.hpp"

#include "KestruneKit/Support/CompilerWarnings.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

int AtomicFile::writeAll(int fd, std::string_view bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno and could repeat forever, so it is reported as EIO.
        if (n <= 0) return n < 0 ? errno : EIO;
        written += static_cast<size_t>(n);
    }
    return 0;
}

int AtomicFile::replace(const std::filesystem::path& path, const Fill& fill, mode_t mode,
                        const std::function<int()>& beforeRename) {
    // The temporary file shares the target's folder because rename() cannot cross file systems.
    std::filesystem::path folder = path.parent_path();
    KESTRUNE_BEGIN_GCC_RESTRICT_FALSE_POSITIVE
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    KESTRUNE_END_GCC_RESTRICT_FALSE_POSITIVE
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC); // created 0600
    if (fd < 0) return errno;
    int code = fill(fd, temporary);
    // Mode and data are settled before the rename, so the final name does not appear with unsynced
    // contents.
    if (code == 0 && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) code = errno;
    // The descriptor is closed on failure too, but an earlier error code is kept.
    if (::close(fd) != 0 && code == 0) code = errno;
    // A nonzero code from the callback leaves the target as it was and removes the temporary file.
    if (code == 0 && beforeRename) code = beforeRename();
    if (code == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) code = errno;
    if (code != 0) {
        ::unlink(temporary.c_str());
        return code;
    }
    int folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd); // makes the rename durable; a failure here loses nothing already written
        ::close(folderFd);
    }
    return 0;
}

int AtomicFile::replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                        const std::function<int()>& beforeRename) {
    return replace(
        path, [bytes](int fd, const std::filesystem::path&) { return writeAll(fd, bytes); }, mode, beforeRename);
}

int AtomicFile::setAside(const std::filesystem::path& path) {
    // Tries ".unreadable", then ".unreadable-2" up to ".unreadable-1000". RENAME_NOREPLACE keeps
    // files set aside earlier, and a missing source counts as success.
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        std::filesystem::path aside = path;
        KESTRUNE_BEGIN_GCC_RESTRICT_FALSE_POSITIVE
        aside += attempt == 1 ? ".unreadable" : ".unreadable-" + std::to_string(attempt);
        KESTRUNE_END_GCC_RESTRICT_FALSE_POSITIVE
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT)
            return 0;
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

} // namespace kestrune
