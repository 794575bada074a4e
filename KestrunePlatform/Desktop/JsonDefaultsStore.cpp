/*
 * Holds the settings in values_ and writes the whole object to disk at each set. The constructor
 * is the one place that reads the file; object answers from memory. unreadableFileInPlace_ links
 * the constructor to persist: it marks a file whose content was not taken over and must be moved
 * aside before it is replaced.
 */
#include "KestrunePlatform/Desktop/JsonDefaultsStore.hpp"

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

// JSON has no notation for NaN or infinity, so arrays and objects are searched at every depth for
// such numbers.
bool isFinite(const Json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured())
        for (const auto& element : value)
            if (!isFinite(element)) return false;
    return true;
}

}  // namespace

const char* JsonDefaultsStore::Error::what() const noexcept {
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

std::filesystem::path JsonDefaultsStore::defaultURL() {
    return xdgConfigHome() / "KestruneHost" / "settings.json";
}

JsonDefaultsStore::JsonDefaultsStore(std::filesystem::path url) : url_(std::move(url)) {
    std::error_code error;
    if (!std::filesystem::exists(url_, error)) return;
    auto size = std::filesystem::file_size(url_, error);
    std::ifstream file(url_, std::ios::binary);
    if (error || size > maxFileSize || !file) {
        // values_ stays empty, and the next persist moves the file aside.
        unreadableFileInPlace_ = true;
        return;
    }
    std::stringstream text;
    text << file.rdbuf();
    try {
        Json parsed = json::parse(text.str());
        // Valid JSON of another kind, such as [1,2], takes the same path as a syntax error.
        if (!parsed.is_object()) throw JsonError(JsonError::Case::notObject, "");
        values_ = std::move(parsed);
    } catch (const JsonError&) {
        unreadableFileInPlace_ = true;
    }
}

std::optional<Json> JsonDefaultsStore::object(const std::string& key) const {
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return *found;
}

void JsonDefaultsStore::set(const std::string& key, Json value) {
    if (!isFinite(value)) throw Error(Error::Case::notFinite, 0);
    // The change is made on a copy and adopted after persist returns, so a failed write leaves
    // values_ as it was.
    Json changed = values_;
    changed[key] = std::move(value);
    persist(changed);
    values_ = std::move(changed);
}

void JsonDefaultsStore::persist(const Json& values) {
    std::string bytes = json::dumpPretty(values, false) + "\n";
    std::error_code error;
    std::filesystem::create_directories(url_.parent_path(), error);
    if (error) throw Error(Error::Case::folderCreationFailed, error.value());
    // An unreadable file is moved aside only once the new one is ready to take its place.
    auto setAside = [](const std::filesystem::path& url, void* context) -> int {
        if (!*static_cast<bool*>(context)) return 0;
        for (int attempt = 1; attempt <= 1000; ++attempt) {
            std::filesystem::path aside = url;
            aside += attempt == 1 ? ".unreadable" : ".unreadable-" + std::to_string(attempt);
            // RENAME_NOREPLACE makes a taken name fail with EEXIST, so earlier set-aside files
            // survive and the next number is tried. ENOENT means there is nothing left to move.
            if (::renameat2(AT_FDCWD, url.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT)
                return 0;
            if (errno != EEXIST) return -errno;  // negative: the set-aside failed, not the write
        }
        return -EEXIST;
    };
    int code = writeFileAtomically(url_, bytes, 0600, setAside, &unreadableFileInPlace_);
    // The sign tells the two failures apart: below zero comes from setAside, above zero from the
    // write.
    if (code < 0) throw Error(Error::Case::setAsideFailed, -code);
    if (code > 0) throw Error(Error::Case::writeFailed, code);
    // Reached only after success; after a failure the mark stays for the next attempt.
    unreadableFileInPlace_ = false;
}

}  // namespace kestrune
