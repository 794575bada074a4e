/*
 * Switches login start on and off by writing or deleting one desktop entry file, which is the only
 * state: isEnabled() reads it afresh on each call. registerItem() finds the executable, makes the
 * folder, and replaces the file with the output of entryText(). Failures surface as Error, holding
 * the failed step, its errno and the path, from which description() builds the text for the user.
 */
#include "KestrunePlatform/Desktop/XdgAutostartLoginItem.hpp"

#include "KestruneKit/Support/AtomicFile.hpp"
#include "KestrunePlatform/Desktop/AppInfo.hpp"
#include "KestrunePlatform/Desktop/XdgFiles.hpp"

#include <cerrno>
#include <fstream>
#include <unistd.h>

namespace kestrune {

const char* XdgAutostartLoginItem::Error::what() const noexcept {
    switch (kind) {
    case Case::folderCreationFailed:
        return "XdgAutostartLoginItem.Error.folderCreationFailed";
    case Case::writeFailed:
        return "XdgAutostartLoginItem.Error.writeFailed";
    case Case::removeFailed:
        return "XdgAutostartLoginItem.Error.removeFailed";
    case Case::noExecutable:
        return "XdgAutostartLoginItem.Error.noExecutable";
    }
    return "XdgAutostartLoginItem.Error";
}

std::string XdgAutostartLoginItem::Error::description() const {
    switch (kind) {
    case Case::folderCreationFailed:
        return failedStep("the folder", path, "created", code);
    case Case::writeFailed:
        return failedStep("the autostart entry", path, "written", code);
    case Case::removeFailed:
        return failedStep("the autostart entry", path, "removed", code);
    case Case::noExecutable:
        return failedStep("this program's own path", path, "read", code);
    }
    // Reached only when kind holds a value outside the enumerators.
    return what();
}

std::filesystem::path XdgAutostartLoginItem::defaultEntry() {
    return xdgConfigHome() / "autostart" / (std::string(hostApplicationIdentifier) + ".desktop");
}

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path entry, std::filesystem::path executable)
    : entry_(std::move(entry)), executable_(std::move(executable)) {}

// For example, /opt/a$b becomes "/opt/a\\$b": reading the value reduces the two backslashes to
// one, and removing the quotes then leaves the plain $. A backslash in the path ends up as four
// for the same reason, and 50% becomes 50%%.
std::string XdgAutostartLoginItem::entryText(const std::filesystem::path& executable) {
    // Exec quoting: inside double quotes, " ` $ \ take a backslash; the value's own escaping then doubles
    // every backslash, and % must be written %%.
    std::string quoted = "\"";
    for (char c : executable.string()) {
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        if (c == '\\') quoted += "\\\\\\";
        if (c == '%') quoted += '%';
        if (c == '\n' || c == '\r') continue; // a desktop entry value cannot span lines
        quoted += c;
    }
    quoted += '"';
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kestrune Host\n"
           "Exec=" +
           quoted +
           "\n"
           "X-GNOME-Autostart-enabled=true\n"
           "NoDisplay=true\n";
}

// A missing or unreadable file counts as off. Either of the two disabling lines, wherever it
// stands in the file, turns the entry off even though it exists.
bool XdgAutostartLoginItem::isEnabled() const {
    std::ifstream file(entry_);
    if (!file) return false;
    std::string line;
    while (std::getline(file, line)) {
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

void XdgAutostartLoginItem::registerItem() {
    std::filesystem::path executable = executable_;
    if (executable.empty()) {
        std::error_code error;
        // The link is resolved at registration, because the entry needs the real path:
        // /proc/self/exe in it would name whichever process reads it.
        executable = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) throw Error(Error::Case::noExecutable, error.value(), "/proc/self/exe");
    }
    std::error_code error;
    // Folders that already exist are not an error here.
    std::filesystem::create_directories(entry_.parent_path(), error);
    if (error) throw Error(Error::Case::folderCreationFailed, error.value(), entry_.parent_path());

    // The whole file is replaced, so a Hidden=true line added by a desktop's settings tool
    // disappears and the item is on again.
    if (int code = AtomicFile::replace(entry_, entryText(executable), 0644))
        throw Error(Error::Case::writeFailed, code, entry_);
}

void XdgAutostartLoginItem::unregisterItem() {
    // An entry that is already gone is the wanted result, so unregistering twice succeeds.
    if (::unlink(entry_.c_str()) == 0 || errno == ENOENT) return;
    // Saved at once, since building the Error copies a path and could change errno.
    int code = errno;
    throw Error(Error::Case::removeFailed, code, entry_);
}

} // namespace kestrune
