#pragma once

#include "KestrunePlatform/Desktop/DefaultsStore.hpp"

#include <exception>
#include <filesystem>

namespace kestrune {

// The settings as one JSON object in a file, read once at construction and replaced whole at every change
// (temporary file, fsync, rename), owner read/write only. A missing file reads as empty; a file that exists
// but cannot be read as an object reads as empty too and is moved aside (name + ".unreadable", then "-2",
// ...) just before the first write, so its bytes are never silently overwritten.
class JsonDefaultsStore final : public DefaultsStore {
public:
    static constexpr uintmax_t maxFileSize = 1024 * 1024;  // larger files count as unreadable

    struct Error : std::exception {
        enum class Case { folderCreationFailed, writeFailed, setAsideFailed, notFinite };
        Case kind = Case::writeFailed;
        int code = 0;  // errno

        Error(Case kind, int code) : kind(kind), code(code) {}
        const char* what() const noexcept override;
        friend bool operator==(const Error& a, const Error& b) { return a.kind == b.kind && a.code == b.code; }
    };

    explicit JsonDefaultsStore(std::filesystem::path url);

    // $XDG_CONFIG_HOME/KestruneHost/settings.json (~/.config when unset or not absolute).
    static std::filesystem::path defaultURL();

    const std::filesystem::path& url() const { return url_; }
    std::optional<Json> object(const std::string& key) const override;
    void set(const std::string& key, Json value) override;

private:
    void persist(const Json& values);

    const std::filesystem::path url_;
    Json values_ = Json::object();
    bool unreadableFileInPlace_ = false;
};

}  // namespace kestrune
