#pragma once

#include "KestrunePlatform/Desktop/DescribedError.hpp"
#include "KestrunePlatform/Desktop/LoginItem.hpp"

#include <filesystem>
#include <string>

namespace kestrune {

// An XDG autostart desktop entry, $XDG_CONFIG_HOME/autostart/<application id>.desktop, that runs the host's
// executable. On means the entry exists and is not hidden.
class XdgAutostartLoginItem final : public LoginItem {
public:
    struct Error : DescribedError {
        enum class Case { folderCreationFailed, writeFailed, removeFailed, noExecutable };
        Case kind = Case::writeFailed;
        int code = 0;               // errno
        std::filesystem::path path; // the folder or entry (or, noExecutable, the link) that failed

        Error(Case kind, int code, std::filesystem::path path = {}) : kind(kind), code(code), path(std::move(path)) {}
        const char* what() const noexcept override;
        std::string description() const override;
        friend bool operator==(const Error& a, const Error& b) {
            return a.kind == b.kind && a.code == b.code && a.path == b.path;
        }
    };

    // An empty executable is this process's own (/proc/self/exe).
    explicit XdgAutostartLoginItem(std::filesystem::path entry = defaultEntry(), std::filesystem::path executable = {});

    static std::filesystem::path defaultEntry();
    // The entry's text for an executable: the Exec value quoted as desktop entries require.
    static std::string entryText(const std::filesystem::path& executable);

    const std::filesystem::path& entry() const { return entry_; }
    bool isEnabled() const override;
    void registerItem() override;
    void unregisterItem() override;

private:
    const std::filesystem::path entry_;
    const std::filesystem::path executable_;
};

} // namespace kestrune
