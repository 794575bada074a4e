#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <sys/types.h>

namespace kestrune {

// Replacing a file so that a crash or a failed write never leaves it half written.
struct AtomicFile {
    // Fills the temporary file; returns 0 or an errno. `fd` is open for writing, `temporary` is its path.
    using Fill = std::function<int(int fd, const std::filesystem::path& temporary)>;

    // Replaces `path` whole: a hidden temporary file beside it (created 0600, then given `mode`), filled, fsync,
    // `beforeRename` (which may return an errno to give up), rename, fsync of the folder. Returns 0 or the errno
    // of the step that failed; on failure the old file is untouched and the temporary is gone.
    static int replace(const std::filesystem::path& path, const Fill& fill, mode_t mode,
                       const std::function<int()>& beforeRename = {});
    static int replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                       const std::function<int()>& beforeRename = {});

    // Moves a file that could not be read out of the way as "<name>.unreadable" (then "-2", "-3", …), never
    // replacing an earlier one. Returns 0 when moved or when there is no file, else the errno.
    static int setAside(const std::filesystem::path& path);

    // Writes all of `bytes`, retrying short writes and interruptions; 0 or the errno.
    static int writeAll(int fd, std::string_view bytes);
};

} // namespace kestrune
