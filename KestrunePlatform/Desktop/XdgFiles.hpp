#pragma once

#include <filesystem>
#include <sys/types.h>
#include <string>

namespace kestrune {

// The user's XDG base folders: the variable when it holds an absolute path, else the standard place in $HOME.
std::filesystem::path xdgConfigHome();  // ~/.config
std::filesystem::path xdgDataHome();    // ~/.local/share

// Replaces `url` whole: a temporary file beside it (created 0600, then given `mode`), fsync, rename, fsync of
// the folder. Returns 0 or the errno of the step that failed; on failure the old file is untouched. `beforeRename`
// runs between the fsync and the rename and may return an errno to give up.
int writeFileAtomically(const std::filesystem::path& url, const std::string& bytes, mode_t mode,
                        int (*beforeRename)(const std::filesystem::path& url, void* context) = nullptr,
                        void* context = nullptr);

}  // namespace kestrune
