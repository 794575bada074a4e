#pragma once

#include "KestruneKit/Support/Json.hpp"
#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

class XTestEventPoster;

// What this process has changed on the desktop and must undo (the layout to restore, the monitors it made, the
// keys and buttons it holds), kept in a file so that a host killed without tidying up is repaired at the next
// start. Each changing part (a display server connection, an event poster) owns one part of the record and
// rewrites it before it changes the desktop; the file is replaced atomically (temporary file, fsync, rename) and
// removed once nothing is left to undo. Thread-safe.
class DesktopRecord : public std::enable_shared_from_this<DesktopRecord> {
public:
    // $XDG_RUNTIME_DIR/kestrune-host; empty when the variable is unset or not absolute.
    static std::filesystem::path defaultFolder();
    // The record of this process in `folder` (created 0700 when missing); null when `folder` is empty.
    static std::shared_ptr<DesktopRecord> open(const std::filesystem::path& folder);

    // "desktop-<pid>.json" in the folder.
    const std::filesystem::path& path() const { return path_; }
    // Replaces one part and rewrites the file before returning; a null part removes it. False when the file could
    // not be written (the record on disk is then the previous one).
    bool setPart(const std::string& key, Json part);
    // A key no other part of this record uses.
    std::string newKey(const std::string& prefix);

    // The name of an atom that exists on an X server exactly when this process has written a part about it: an
    // X server that restarted since a record was written does not know it, and nothing of that record is left
    // there to repair.
    static std::string serverToken();

    // Records `poster`'s held keys and buttons as one part (display names the poster's X display).
    void recordHeldInput(XTestEventPoster& poster, const std::string& display);

    // Repairs what every record in `folder` of a process that is gone changed on `display` (an empty name is
    // $DISPLAY), and removes those records; returns one line per repair, for the log. Parts about other displays
    // stay for a host that serves them.
    static std::vector<std::string> repairAfterCrash(const std::filesystem::path& folder, const std::string& display);

    // The same display under two spellings (":1", ":1.0", "unix:1").
    static bool sameDisplay(const std::string& a, const std::string& b);

private:
    explicit DesktopRecord(std::filesystem::path path) : path_(std::move(path)) {}
    bool write() KESTRUNE_REQUIRES(lock_);

    std::filesystem::path path_;
    Mutex lock_;
    std::map<std::string, Json> parts_ KESTRUNE_GUARDED_BY(lock_);
    uint64_t nextKey_ KESTRUNE_GUARDED_BY(lock_) = 1;
};

} // namespace kestrune
