#pragma once

#include <QString>

#include <filesystem>

namespace kestrune {

// The desktop's own handlers: the default application for a URL or file, and the file manager.
struct DesktopServices {
    static void openURL(const QString& url);
    // Selects the file in the file manager (freedesktop FileManager1 on the session bus), else opens its folder.
    static void revealFile(const std::filesystem::path& file);
};

} // namespace kestrune
