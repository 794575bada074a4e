/*
 * Keeps a JSON file per process of the changes a running host has made to the desktop, so that a
 * later run can undo them after a crash. setPart() updates the parts in memory under lock_ and
 * rewrites the file, or removes it once no part is left; recordHeldInput() feeds it from the event
 * poster. repairAfterCrash() goes through the files of processes that no longer run and hands each
 * part for the given display to the layout or input repair. A token interned as an atom on the X
 * server tells the input repair whether that server is still the same one.
 */
#include "KestrunePlatform/Display/DesktopRecord.hpp"

#include "KestruneKit/Support/AtomicFile.hpp"
#include "KestruneKit/Support/Environment.hpp"
#include "KestrunePlatform/Display/X11DisplayServer.hpp"
#include "KestrunePlatform/Events/XTestEventPoster.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

namespace {

constexpr const char* folderName = "kestrune-host";
// Far more than any record holds: a larger file is not ours to read.
constexpr std::uintmax_t maxRecordBytes = 1 << 20;

// The kernel's start time of a process (clock ticks since boot), which tells a reused pid from the one that wrote.
std::optional<uint64_t> startTimeOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, as in "42 (a) b) S 1", so fields are counted from the last one.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After the name: state is field 3, the start time field 22.
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Each pass overwrites field, so after the twentieth read it holds field 22.
    for (int n = 3; n <= 22; ++n)
        if (!(fields >> field)) return std::nullopt;
    char* end = nullptr;
    // strtoull reports overflow through errno alone and does not clear it on success, so an old
    // value would look like a failure.
    errno = 0;
    unsigned long long value = std::strtoull(field.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0') return std::nullopt;
    return uint64_t(value);
}

std::string displayOrDefault(const std::string& display) {
    if (!display.empty()) return display;
    return Environment::get("DISPLAY").value_or("");
}

xcb_atom_t existingAtom(xcb_connection_t* c, const std::string& name) {
    // The 1 asks for the atom only if it exists. Creating it here would make the check for a
    // restarted server succeed every time.
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(name.size()), name.data()), nullptr);
    xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

// Lets go of the keys and buttons an input part names that are still down, and turns their autorepeat back on.
std::vector<std::string> releaseHeldInput(const Json& part, const std::string& display) {
    // xcb_connect returns a connection object even when it fails, so the error is queried
    // separately and the object is released on that path too.
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return {"could not open " + display + " to release the keys and buttons a host held there"};
    }
    std::vector<std::string> lines;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Atoms last until the server resets or exits. If the recorded token is gone, the keys were
    // held on an earlier server instance, and a release now would act on input that host never
    // pressed.
    if (existingAtom(c, json::requireString(part, "server")) == XCB_ATOM_NONE) {
        xcb_disconnect(c);
        return {"the X server has restarted since; no key or button is left held"};
    }
    // One bit per keycode: keycode 38 is bit 6 of byte 4. If the query fails, the zeros read as no
    // key down and nothing is released.
    std::vector<uint8_t> keymap(32, 0);
    if (auto* reply = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
        std::copy(reply->keys, reply->keys + 32, keymap.begin());
        std::free(reply);
    }
    uint16_t mask = 0;
    if (auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr)) {
        mask = reply->mask;
        std::free(reply);
    }
    std::vector<std::string> keys, buttons, repeats;
    for (const auto& entry : json::requireMember(part, "keys")) {
        auto keycode = json::asInt64(json::requireMember(entry, "keycode"), "keycode");
        // X keycodes run from 8 to 255. The check also keeps the cast to uint8_t exact and the
        // index within the 32 bytes.
        if (keycode < 8 || keycode > 255) continue;
        auto code = uint8_t(keycode);
        // A key that has come up since the crash is left alone; only those still down get a
        // release.
        if (keymap[code / 8] & (1u << (code % 8))) {
            xcb_test_fake_input(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            keys.push_back(std::to_string(code));
        }
        // Tested apart from the key's state, because the autorepeat setting outlives the key press
        // and needs restoring even when the key is already up.
        if (json::requireBool(entry, "repeatOff")) {
            uint32_t values[] = {code, XCB_AUTO_REPEAT_MODE_ON};
            xcb_change_keyboard_control(c, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
            repeats.push_back(std::to_string(code));
        }
    }
    for (const auto& entry : json::requireMember(part, "buttons")) {
        auto button = json::asInt64(entry, "buttons");
        // The pointer mask has bits for buttons 1 to 5 only. Button 3, for example, is tested with
        // the first button's mask shifted left by 2.
        if (button < 1 || button > 5) continue;
        if (mask & (XCB_BUTTON_MASK_1 << (button - 1))) {
            xcb_test_fake_input(c, XCB_BUTTON_RELEASE, uint8_t(button), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            buttons.push_back(std::to_string(button));
        }
    }
    // The requests above have no replies and may still sit in xcb's output buffer, which
    // disconnecting does not flush. Waiting for this reply sends them and confirms that the server
    // has processed them.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // the server has taken it all
    xcb_disconnect(c);
    if (!keys.empty()) lines.push_back("released keycode(s) " + listed(keys));
    if (!buttons.empty()) lines.push_back("released button(s) " + listed(buttons));
    if (!repeats.empty()) lines.push_back("turned autorepeat back on for keycode(s) " + listed(repeats));
    return lines;
}

// A failed size query, an oversized file and malformed JSON all throw, and repairAfterCrash() then
// drops the file.
Json readRecord(const std::filesystem::path& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    if (error || size > maxRecordBytes) throw std::runtime_error("not a record of ours");
    std::ifstream file(path);
    return Json::parse(file);
}

} // namespace

std::filesystem::path DesktopRecord::defaultFolder() {
    auto runtime = Environment::get("XDG_RUNTIME_DIR");
    // An empty path means there is no usable runtime folder: open() then returns null and
    // repairAfterCrash() does nothing.
    if (!runtime || runtime->empty() || runtime->front() != '/') return {};
    return std::filesystem::path(*runtime) / folderName;
}

std::shared_ptr<DesktopRecord> DesktopRecord::open(const std::filesystem::path& folder) {
    if (folder.empty()) return nullptr;
    // Creates the last folder level only, accessible to the owner alone. The record file itself
    // appears with the first part that is set.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return nullptr;
    return std::shared_ptr<DesktopRecord>(
        new DesktopRecord(folder / ("desktop-" + std::to_string(::getpid()) + ".json")));
}

// Combines pid and start time, so a later process that gets the same pid does not take an old
// token for its own. It is built once, and the record and the server therefore hold the same text.
std::string DesktopRecord::serverToken() {
    // Never destroyed: the exit path that undoes the changes runs after static destructors.
    static const auto* token = new std::string("_KESTRUNE_HOST_" + std::to_string(::getpid()) + "_" +
                                               std::to_string(startTimeOf(::getpid()).value_or(0)));
    return *token;
}

std::string DesktopRecord::newKey(const std::string& prefix) {
    MutexLock guard(lock_);
    return prefix + "-" + std::to_string(nextKey_++);
}

// A null part removes the key, and removing an unknown key succeeds without touching the disk.
// When the write fails the change stays in parts_, so the next successful write includes it.
bool DesktopRecord::setPart(const std::string& key, Json part) {
    MutexLock guard(lock_);
    if (part.is_null()) {
        if (!parts_.erase(key)) return true;
    } else {
        parts_[key] = std::move(part);
    }
    return write();
}

// Expects the caller to hold lock_, as setPart() does, because it walks parts_. The file is
// rebuilt from the whole map each time, and atomic replacement keeps a crash in mid-write from
// leaving half a record.
bool DesktopRecord::write() {
    if (parts_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        return true;
    }
    Json record = Json::object();
    record["pid"] = int64_t(::getpid());
    // Stored with the pid so that repairAfterCrash() can tell this process from a later one with
    // the same number.
    record["started"] = startTimeOf(::getpid()).value_or(0);
    record["parts"] = Json::object();
    for (const auto& [key, part] : parts_)
        record["parts"][key] = part;
    return AtomicFile::replace(path_, record.dump(), 0600) == 0;
}

void DesktopRecord::recordHeldInput(XTestEventPoster& poster, const std::string& display) {
    const std::string name = displayOrDefault(display);
    // The token goes to the server before any part that relies on it.
    xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
    if (!xcb_connection_has_error(c)) {
        const std::string token = serverToken();
        // Here the 0 creates the atom if needed. Waiting for the reply ensures the server has it
        // before the observer below can record any held key.
        std::free(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(token.size()), token.data()), nullptr));
    }
    xcb_disconnect(c);
    std::weak_ptr<DesktopRecord> weak = weak_from_this();
    auto key = newKey("input");
    // The observer holds only a weak reference, so the poster does not keep the record alive, and
    // calls that come after its destruction do nothing.
    poster.setHeldInputObserver([weak, key, name](const XTestEventPoster::HeldInput& held) {
        auto self = weak.lock();
        if (!self) return;
        // Nothing is down any more, so there is nothing to undo; if this was the last part, the
        // file goes too.
        if (held.keys.empty() && held.buttons.empty()) {
            self->setPart(key, nullptr);
            return;
        }
        Json part = Json::object();
        part["kind"] = "input";
        part["display"] = name;
        part["server"] = serverToken();
        part["keys"] = Json::array();
        for (const auto& down : held.keys)
            part["keys"].push_back(Json{{"keycode", down.keycode}, {"repeatOff", down.repeatOff}});
        part["buttons"] = Json::array();
        for (uint8_t button : held.buttons)
            part["buttons"].push_back(button);
        self->setPart(key, std::move(part));
    });
}

// Drops the screen number and treats the local spellings alike: "unix:0.1", "localhost:0" and ":0"
// all become ":0", while "box:0" stays distinct. A name without a colon is compared as it is.
bool DesktopRecord::sameDisplay(const std::string& a, const std::string& b) {
    auto normal = [](std::string name) {
        auto colon = name.rfind(':');
        if (colon == std::string::npos) return name;
        std::string host = name.substr(0, colon);
        std::string number = name.substr(colon + 1);
        if (auto dot = number.find('.'); dot != std::string::npos) number.resize(dot);
        if (host == "unix" || host == "localhost") host.clear();
        return host + ":" + number;
    };
    return normal(a) == normal(b);
}

std::vector<std::string> DesktopRecord::repairAfterCrash(const std::filesystem::path& folder,
                                                         const std::string& display) {
    std::vector<std::string> lines;
    if (folder.empty()) return lines;
    const std::string name = displayOrDefault(display);
    std::error_code error;
    std::vector<std::filesystem::path> records;
    // With the error code given, a folder that does not exist yields an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        auto file = entry.path().filename().string();
        if (file.starts_with("desktop-") && file.ends_with(".json")) records.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the order of repairs and of the returned lines
    // repeatable.
    std::sort(records.begin(), records.end());
    for (const auto& path : records) {
        Json record;
        try {
            record = readRecord(path);
            auto pid = json::requireInt64(record, "pid");
            auto started = json::requireUInt64(record, "started");
            if (pid == ::getpid()) continue;
            // Both pid and start time must match for the owner to count as alive; a reused pid has
            // another start time, so its old record is repaired. The range check keeps the
            // narrowing to pid_t from changing the number.
            if (pid > 0 && pid <= INT32_MAX && startTimeOf(pid_t(pid)) == started) continue; // still running
            json::requireMember(record, "parts");
        } catch (const std::exception& failure) {
            lines.push_back("dropped the unreadable record " + path.filename().string() + " (" + failure.what() + ")");
            std::filesystem::remove(path, error);
            continue;
        }
        const std::string who = "process " + std::to_string(json::requireInt64(record, "pid"));
        Json kept = Json::object();
        for (const auto& [key, part] : record["parts"].items()) {
            // Each part has its own try block, so one that fails does not stop the rest. Only
            // parts for other displays go into kept: a failed part or one of an unknown kind is
            // dropped and not tried again.
            try {
                if (!sameDisplay(json::requireString(part, "display"), name)) {
                    kept[key] = part;
                    continue;
                }
                auto kind = json::requireString(part, "kind");
                std::vector<std::string> repaired;
                if (kind == "layout")
                    repaired = X11DisplayServer::repairFromRecord(part, name);
                else if (kind == "input")
                    repaired = releaseHeldInput(part, name);
                for (auto& line : repaired) {
                    line += " (left by ";
                    line += who;
                    line += ")";
                    lines.push_back(std::move(line));
                }
            } catch (const std::exception& failure) {
                lines.push_back("could not repair what " + who + " changed (" + failure.what() + ")");
            }
        }
        if (kept.empty()) {
            std::filesystem::remove(path, error);
        } else {
            // The original pid and start time stay in the record, so a later run on the other
            // display still recognises its owner as gone and repairs what remains.
            record["parts"] = kept;
            AtomicFile::replace(path, record.dump(), 0600);
        }
    }
    return lines;
}

} // namespace kestrune
