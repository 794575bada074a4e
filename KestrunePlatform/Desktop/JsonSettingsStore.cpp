/*
 * Keeps the settings file cached and reads it again when its stat data differ, so changes by other
 * programs are picked up. Both object and set begin with reloadIfChanged. A new value goes into
 * unsaved_ first, is laid over the file's current content and then written through persist. If
 * writing fails it stays in unsaved_, where object still finds it and the next set tries it again.
 */
#include "KestrunePlatform/Desktop/JsonSettingsStore.hpp"

#include "KestruneKit/Support/AtomicFile.hpp"
#include "KestrunePlatform/Desktop/XdgFiles.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

namespace {

// NaN and infinity cannot be written as JSON, so set refuses them wherever they are nested.
bool isFinite(const Json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured())
        for (const auto& element : value)
            if (!isFinite(element)) return false;
    return true;
}

} // namespace

const char* JsonSettingsStore::Error::what() const noexcept {
    switch (kind) {
    case Case::folderCreationFailed:
        return "JsonDefaultsStore.Error.folderCreationFailed";
    case Case::writeFailed:
        return "JsonDefaultsStore.Error.writeFailed";
    case Case::setAsideFailed:
        return "JsonDefaultsStore.Error.setAsideFailed";
    case Case::notFinite:
        return "JsonDefaultsStore.Error.notFinite";
    }
    return "JsonDefaultsStore.Error";
}

std::string JsonSettingsStore::Error::description() const {
    // The cases about files name the path and the system's reason; a value that is not finite
    // involves neither.
    switch (kind) {
    case Case::folderCreationFailed:
        return failedStep("the folder", path, "created", code);
    case Case::writeFailed:
        return failedStep("the file", path, "written", code);
    case Case::setAsideFailed:
        return failedStep("the unreadable file", path, "moved aside", code);
    case Case::notFinite:
        return "the value is not a finite number";
    }
    return what();
}

// Device and inode reveal a file replaced by rename, even one of equal size. The change time also
// reveals an edit after which the modification time was put back.
bool JsonSettingsStore::Stamp::operator==(const Stamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

std::filesystem::path JsonSettingsStore::defaultURL() {
    return xdgConfigHome() / "KestruneHost" / "settings.json";
}

JsonSettingsStore::JsonSettingsStore(std::filesystem::path url) : url_(std::move(url)) {
    reloadIfChanged();
}

// Passes the full stat result back through status, so the caller can judge type and size from the
// same call that made the stamp.
std::optional<JsonSettingsStore::Stamp> JsonSettingsStore::stampOf(const std::filesystem::path& url,
                                                                   struct stat& status) {
    if (::stat(url.c_str(), &status) != 0) return std::nullopt;
    return Stamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

void JsonSettingsStore::reloadIfChanged() const {
    struct stat status {};
    std::optional<Stamp> now = stampOf(url_, status);
    // A missing file has an absent stamp, and two absent stamps are equal, so it is not looked at
    // again until it appears. read_ is what lets the first call through in that case.
    if (read_ && now == stamp_) return;
    read_ = true;
    // Stored before the content is read: if the file changes meanwhile, the next call sees another
    // stamp and reads again.
    stamp_ = now;
    // Cleared first, so a file that was deleted or became unreadable leaves no old values behind.
    values_ = Json::object();
    unreadableFileInPlace_ = false;
    if (!now) return;
    std::ifstream file(url_, std::ios::binary);
    // A folder or other special file at this path counts as unreadable, like one above the size
    // limit.
    if (!S_ISREG(status.st_mode) || static_cast<uintmax_t>(status.st_size) > maxFileSize || !file) {
        unreadableFileInPlace_ = true;
        return;
    }
    std::stringstream text;
    text << file.rdbuf();
    try {
        Json parsed = json::parse(text.str());
        if (!parsed.is_object()) throw JsonError(JsonError::Case::notObject, "");
        values_ = std::move(parsed);
    } catch (const JsonError&) {
        unreadableFileInPlace_ = true;
    }
}

std::optional<Json> JsonSettingsStore::object(const std::string& key) const {
    reloadIfChanged();
    // Values not yet on disk take precedence over those in the file.
    if (auto found = unsaved_.find(key); found != unsaved_.end()) return *found;
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return *found;
}

void JsonSettingsStore::set(const std::string& key, Json value) {
    if (!isFinite(value)) throw Error(Error::Case::notFinite, 0);
    // Must come before the merge, so that keys written by others since the last read are kept.
    reloadIfChanged();
    unsaved_[key] = std::move(value);
    Json changed = values_;
    // With {"a":1} in the file and {"b":2} unsaved, {"a":1,"b":2} is written; for the same key the
    // unsaved value wins.
    for (const auto& [unsavedKey, unsavedValue] : unsaved_.items())
        changed[unsavedKey] = unsavedValue;
    persist(changed); // on failure the change stays in unsaved_
    values_ = std::move(changed);
    // Emptied only after persist has returned, since an exception there must leave the pending
    // values in place.
    unsaved_ = Json::object();
}

void JsonSettingsStore::persist(const Json& values) {
    std::string bytes = json::dumpPretty(values, false) + "\n";
    std::error_code error;
    std::filesystem::create_directories(url_.parent_path(), error);
    if (error) throw Error(Error::Case::folderCreationFailed, error.value(), url_.parent_path());
    // An unreadable file is moved aside only once the new one is ready to take its place.
    bool setAsideFailed = false;
    int code = AtomicFile::replace(url_, bytes, 0600, [&] {
        // Zero reports that nothing had to be moved.
        if (!unreadableFileInPlace_) return 0;
        int moved = AtomicFile::setAside(url_);
        // A failed move and a failed write both arrive in code, so this flag decides which error
        // is thrown.
        setAsideFailed = moved != 0;
        return moved;
    });
    if (code != 0) throw Error(setAsideFailed ? Error::Case::setAsideFailed : Error::Case::writeFailed, code, url_);
    unreadableFileInPlace_ = false;
    // Our own write is not a change to read back.
    struct stat status {};
    // Without the new stamp the next access would parse the file just written.
    stamp_ = stampOf(url_, status);
}

} // namespace kestrune
