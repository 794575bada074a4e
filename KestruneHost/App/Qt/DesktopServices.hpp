#pragma once

#include <QString>

#include <filesystem>
#include <functional>

namespace kestrune {

// The desktop's own handlers: the default application for a URL or file, and the file manager.
struct DesktopServices {
    static void openURL(const QString& url);
    // Opens a local file or folder with the desktop's default application (xdg-open). Where none can be
    // started, or it says that nothing opens the file, `unopened` runs on the event loop.
    static void openFile(const std::filesystem::path& path, std::function<void()> unopened);
    // Selects the file in the file manager (freedesktop FileManager1 on the session bus), else opens its folder;
    // `unopened` as above.
    static void revealFile(const std::filesystem::path& file, std::function<void()> unopened = {});
    // Tells the user where a file is that nothing on the desktop opened; `what` names it ("the log").
    static void showWhereFileIs(const QString& what, const std::filesystem::path& path);
};

} // namespace kestrune
