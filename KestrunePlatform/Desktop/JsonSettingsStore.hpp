#pragma once

#include "KestrunePlatform/Desktop/DescribedError.hpp"
#include "KestrunePlatform/Desktop/SettingsStore.hpp"

#include <ctime>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace kestrune {

// The settings as one JSON object in a file, owner read/write only. Every read looks at the file again when it
// has changed since it was last read (someone may edit it while the host runs), and every change is written into
// the file's current content, replacing it whole (temporary file, fsync, rename). A missing file reads as empty; a
// file that exists but cannot be read as an object reads as empty too and is moved aside (name + ".unreadable",
// then "-2", ...) just before the next write, so its bytes are never silently overwritten. A change that cannot
// be written is kept in memory, over the file, and written with the next change that succeeds.
class JsonSettingsStore final : public SettingsStore {
public:
    static constexpr uintmax_t maxFileSize = uintmax_t{1024} * 1024; // larger files count as unreadable

    struct Error : DescribedError {
        enum class Case { folderCreationFailed, writeFailed, setAsideFailed, notFinite };
        Case kind = Case::writeFailed;
        int code = 0;               // errno
        std::filesystem::path path; // the folder or file that could not be made or written

        Error(Case kind, int code, std::filesystem::path path = {}) : kind(kind), code(code), path(std::move(path)) {}
        const char* what() const noexcept override;
        std::string description() const override;
        friend bool operator==(const Error& a, const Error& b) {
            return a.kind == b.kind && a.code == b.code && a.path == b.path;
        }
    };

    explicit JsonSettingsStore(std::filesystem::path url);

    // $XDG_CONFIG_HOME/KestruneHost/settings.json (~/.config when unset or not absolute).
    static std::filesystem::path defaultURL();

    const std::filesystem::path& url() const { return url_; }
    std::optional<Json> object(const std::string& key) const override;
    // Throws Error when the change could not be written; the store then holds it in memory all the same.
    void set(const std::string& key, Json value) override;

private:
    // What identifies one version of the file: a rename gives a new inode, an edit in place a new time or size.
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{}, changed{};
        bool operator==(const Stamp& other) const;
    };

    static std::optional<Stamp> stampOf(const std::filesystem::path& url, struct stat& status);
    void reloadIfChanged() const;
    void persist(const Json& values);

    const std::filesystem::path url_;
    mutable Json values_ = Json::object(); // the file's content when last read or written
    mutable std::optional<Stamp> stamp_;   // absent: no file was there
    mutable bool read_ = false;
    mutable bool unreadableFileInPlace_ = false;
    Json unsaved_ = Json::object(); // changes the file does not have yet
};

} // namespace kestrune
