#pragma once

// What the end-to-end test does on the X display as a user would: child processes (the host, the tray,
// tesseract), finding windows, XTest clicks and keys, window captures and reading text off them.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace kestrune::e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Polls `condition` every 20 ms until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (true) {
        if (condition()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The variables that give a host a home of its own in `home`: its config, data, state, cache and desktop folders.
inline std::vector<std::pair<std::string, std::string>> ownHome(const std::filesystem::path& home) {
    return {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_STATE_HOME", (home / "state").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"XDG_DESKTOP_DIR", (home / "Desktop").string()},
    };
}

// ASAN_OPTIONS for a sanitized host: the test command's options, except the strict string checks. Qt's X11
// platform plugin starts through libxkbcommon-x11, which strndup()s a keymap name out of a reply that does not end
// in a NUL, and the strict checks report that as an overflow inside the system library.
inline std::string hostAsanOptions() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "strict_string_checks=0";
}

// A child process started with its own environment and output file; stopped by its pid.
class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
          const std::filesystem::path& output) {
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (auto& e : environment)
            env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { stop(); }
    Child(Child&& other) noexcept { *this = std::move(other); }
    Child& operator=(Child&& other) noexcept {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
        return *this;
    }

    bool started() const { return pid_ > 0; }
    // The exit status once the child has ended (a signal gives 128 + its number).
    std::optional<int> exitStatus() {
        if (!status_ && pid_ > 0) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_)
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        return status_;
    }
    std::optional<int> waitFor(std::chrono::milliseconds timeout) {
        eventually([&] { return exitStatus().has_value(); }, timeout);
        return exitStatus();
    }
    void stop() {
        if (pid_ <= 0 || exitStatus()) return;
        ::kill(pid_, SIGTERM);
        if (!waitFor(5s)) {
            ::kill(pid_, SIGKILL);
            waitFor(5s);
        }
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a command to its end; its exit status, or -1 when it could not run.
inline int run(const std::vector<std::string>& argv, const std::filesystem::path& output = "/dev/null") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    Child child(argv, env, output);
    if (!child.started()) return -1;
    auto status = child.waitFor(60s);
    return status.value_or(-1);
}

// An RGB picture, row-major, 3 bytes a pixel.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;

    const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
    Picture crop(int x, int y, int w, int h) const {
        Picture out{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 3)};
        for (int row = 0; row < h; ++row)
            std::copy_n(at(x, y + row), size_t(w) * 3, &out.rgb[size_t(row) * size_t(w) * 3]);
        return out;
    }
    // Each pixel repeated `factor` times both ways: small UI text reads better for the OCR.
    Picture enlarged(int factor) const {
        Picture out{width * factor, height * factor,
                    std::vector<uint8_t>(size_t(width * factor) * size_t(height * factor) * 3)};
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x)
                std::copy_n(at(x / factor, y / factor), 3, &out.rgb[(size_t(y) * size_t(out.width) + size_t(x)) * 3]);
        return out;
    }
    // The tallest run of rows that hold dark ink (text on a light window): first row and height.
    std::pair<int, int> tallestInkBand() const {
        std::pair<int, int> best{0, 0};
        int start = -1;
        for (int y = 0; y <= height; ++y) {
            bool ink =
                y < height && share(0, y, width, 1, [](const uint8_t* c) { return c[0] + c[1] + c[2] < 200; }) > 0;
            if (ink && start < 0) start = y;
            if (!ink && start >= 0) {
                if (y - start > best.second) best = {start, y - start};
                start = -1;
            }
        }
        return best;
    }
    // The share of pixels in the rectangle for which `test` holds.
    double share(int x, int y, int w, int h, const std::function<bool(const uint8_t*)>& test) const {
        int hits = 0;
        for (int row = y; row < y + h; ++row)
            for (int col = x; col < x + w; ++col)
                hits += test(at(col, row)) ? 1 : 0;
        return w * h > 0 ? double(hits) / double(w * h) : 0;
    }
    void writePPM(const std::filesystem::path& path) const {
        std::ofstream out(path, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
    }
};

inline bool near(const uint8_t* p, int r, int g, int b, int tolerance) {
    return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
}

// One word tesseract found, in the picture's pixels.
struct OcrWord {
    std::string text;
    int left = 0, top = 0, width = 0, height = 0;
    int line = 0; // block * 10000 + paragraph * 100 + line: words of one line share it
};

// Reads the words off a picture with tesseract (page segmentation `psm`).
inline std::vector<OcrWord> ocr(const Picture& picture, const std::filesystem::path& scratch, int psm = 6,
                                const std::vector<std::string>& options = {}) {
    auto image = scratch / "ocr.ppm";
    auto base = scratch / "ocr";
    picture.writePPM(image);
    std::filesystem::remove(base.string() + ".tsv");
    std::vector<std::string> argv = {"tesseract", image.string(), base.string(),      "-l",
                                     "eng",       "--psm",        std::to_string(psm)};
    for (auto& option : options)
        argv.insert(argv.end(), {"-c", option});
    argv.push_back("tsv");
    run(argv);
    std::vector<OcrWord> words;
    std::istringstream tsv(readFile(base.string() + ".tsv"));
    std::string row;
    std::getline(tsv, row); // header
    while (std::getline(tsv, row)) {
        std::vector<std::string> cells;
        std::stringstream split(row);
        for (std::string cell; std::getline(split, cell, '\t');)
            cells.push_back(cell);
        if (cells.size() < 12 || cells[0] != "5" || cells[11].find_first_not_of(' ') == std::string::npos) continue;
        OcrWord word;
        word.line = std::stoi(cells[2]) * 10000 + std::stoi(cells[3]) * 100 + std::stoi(cells[4]);
        word.left = std::stoi(cells[6]);
        word.top = std::stoi(cells[7]);
        word.width = std::stoi(cells[8]);
        word.height = std::stoi(cells[9]);
        word.text = cells[11];
        words.push_back(word);
    }
    return words;
}

inline std::string joined(const std::vector<OcrWord>& words) {
    std::string text;
    int line = -1;
    for (auto& w : words) {
        if (!text.empty()) text += w.line == line ? " " : "\n";
        text += w.text;
        line = w.line;
    }
    return text;
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

// The test's own connection to the X server: it looks at windows and acts through XTest.
class Desk {
public:
    Desk() : display_(XOpenDisplay(nullptr)) {
        // Other clients' windows come and go between a query and the next: such errors are answers, not faults.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Desk() {
        if (display_) XCloseDisplay(display_);
    }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }

    std::vector<Window> children(Window window) const {
        Window rootReturn = 0, parent = 0, *list = nullptr;
        unsigned count = 0;
        std::vector<Window> out;
        if (XQueryTree(display_, window, &rootReturn, &parent, &list, &count) && list) {
            out.assign(list, list + count);
            XFree(list);
        }
        return out;
    }
    bool viewable(Window window) const {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
    }
    bool overrideRedirect(Window window) const {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, window, &attributes) && attributes.override_redirect;
    }
    // Where the window is, in root coordinates.
    Rect rect(Window window) const {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, window, &attributes)) return {};
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display_, window, root(), 0, 0, &x, &y, &child);
        return {x, y, attributes.width, attributes.height};
    }
    std::string title(Window window) const {
        Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        Atom netName = XInternAtom(display_, "_NET_WM_NAME", False);
        if (auto name = property(window, netName, utf8)) return *name;
        char* name = nullptr;
        std::string text;
        if (XFetchName(display_, window, &name) && name) {
            text = name;
            XFree(name);
        }
        return text;
    }
    std::string windowClass(Window window) const {
        XClassHint hint{};
        std::string text;
        if (XGetClassHint(display_, window, &hint)) {
            if (hint.res_name) text = hint.res_name, XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        return text;
    }
    bool hasProperty(Window window, const char* name) const {
        Atom atom = XInternAtom(display_, name, True);
        if (atom == None) return false;
        int count = 0;
        Atom* atoms = XListProperties(display_, window, &count);
        bool found = false;
        for (int i = 0; i < count; ++i)
            found = found || atoms[i] == atom;
        if (atoms) XFree(atoms);
        return found;
    }

    // Every window below `top`, depth first, `top` included.
    void walk(Window top, const std::function<void(Window)>& visit) const {
        visit(top);
        for (Window child : children(top))
            walk(child, visit);
    }

    // The viewable top-level window with this title (no window manager runs: top-levels are the root's children).
    std::optional<Window> topLevelTitled(const std::string& wanted) const {
        for (Window w : children(root()))
            if (viewable(w) && title(w) == wanted) return w;
        return std::nullopt;
    }

    // The tray (the owner of the system-tray selection of screen 0) and the icon embedded in its window tree:
    // the viewable window below trayer's panel that carries XEmbed information.
    std::optional<Window> trayIcon() const {
        Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
        if (XGetSelectionOwner(display_, selection) == None) return std::nullopt;
        for (Window top : children(root())) {
            if (windowClass(top) != "panel" || !viewable(top)) continue;
            std::optional<Window> icon;
            walk(top, [&](Window w) {
                if (!icon && w != top && viewable(w) && hasProperty(w, "_XEMBED_INFO")) icon = w;
            });
            if (icon) return icon;
        }
        return std::nullopt;
    }

    // The largest viewable override-redirect top-level window of the program `owner` (its open menu), or none.
    std::optional<Window> popup(const std::string& owner) const {
        std::optional<Window> best;
        int area = 0;
        for (Window w : children(root())) {
            if (!viewable(w) || !overrideRedirect(w) || windowClass(w) != owner) continue;
            Rect r = rect(w);
            if (r.width * r.height > area && r.width > 60 && r.height > 60) best = w, area = r.width * r.height;
        }
        return best;
    }

    Picture capture(Window window) const {
        Rect r = rect(window);
        Picture picture{r.width, r.height, std::vector<uint8_t>(size_t(r.width) * size_t(r.height) * 3)};
        XImage* image = XGetImage(display_, window, 0, 0, unsigned(r.width), unsigned(r.height), AllPlanes, ZPixmap);
        if (!image) return {};
        for (int y = 0; y < r.height; ++y)
            for (int x = 0; x < r.width; ++x) {
                unsigned long pixel = XGetPixel(image, x, y);
                uint8_t* out = &picture.rgb[(size_t(y) * size_t(r.width) + size_t(x)) * 3];
                out[0] = uint8_t((pixel & image->red_mask) >> __builtin_ctzl(image->red_mask));
                out[1] = uint8_t((pixel & image->green_mask) >> __builtin_ctzl(image->green_mask));
                out[2] = uint8_t((pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
            }
        XDestroyImage(image);
        return picture;
    }

    void movePointer(int x, int y) const {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XFlush(display_);
    }
    void click(int x, int y) const {
        movePointer(x, y);
        std::this_thread::sleep_for(50ms);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XFlush(display_);
        std::this_thread::sleep_for(50ms);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XFlush(display_);
    }
    void press(KeySym keysym) const {
        KeyCode code = XKeysymToKeycode(display_, keysym);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XFlush(display_);
        std::this_thread::sleep_for(30ms);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XFlush(display_);
    }

    // RandR monitors: name and rectangle, and whether any output drives it.
    struct Monitor {
        std::string name;
        Rect rect;
        int outputs = 0;
    };
    std::vector<Monitor> monitors() const {
        int count = 0;
        std::vector<Monitor> out;
        XRRMonitorInfo* list = XRRGetMonitors(display_, root(), False, &count);
        for (int i = 0; i < count; ++i) {
            char* name = XGetAtomName(display_, list[i].name);
            out.push_back({name ? name : "", {list[i].x, list[i].y, list[i].width, list[i].height}, list[i].noutput});
            if (name) XFree(name);
        }
        if (list) XRRFreeMonitors(list);
        return out;
    }
    // Monitors that no output drives: the host's virtual displays.
    std::vector<Monitor> virtualMonitors() const {
        std::vector<Monitor> out;
        for (auto& m : monitors())
            if (m.outputs == 0) out.push_back(m);
        return out;
    }

private:
    std::optional<std::string> property(Window window, Atom name, Atom type) const {
        Atom actual = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window, name, 0, 1024, False, type, &actual, &format, &items, &after, &data) !=
                Success ||
            !data)
            return std::nullopt;
        std::string text(reinterpret_cast<char*>(data), items);
        XFree(data);
        if (actual != type) return std::nullopt;
        return text;
    }

    Display* display_;
};

// A small X client of its own connection and thread: one plain-coloured window that records where the pointer
// went, the clicks it got and the characters typed into it, as any application would see them.
class TargetWindow {
public:
    TargetWindow(Rect where, unsigned long colour) : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        XSetWindowAttributes attributes{};
        attributes.background_pixel = colour;
        attributes.override_redirect = True; // no window manager: keep exactly this place
        attributes.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | ExposureMask;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), where.x, where.y, unsigned(where.width),
                                unsigned(where.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
        XStoreName(display_, window_, "Kestrune end-to-end target");
        XMapRaised(display_, window_);
        XSync(display_, False);
        thread_ = std::thread([this] { loop(); });
    }
    ~TargetWindow() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (display_) {
            XDestroyWindow(display_, window_);
            XCloseDisplay(display_);
        }
    }
    TargetWindow(const TargetWindow&) = delete;
    TargetWindow& operator=(const TargetWindow&) = delete;

    Window window() const { return window_; }
    // Gives the window the keyboard, as a click would under a window manager.
    void focus() {
        std::lock_guard<std::mutex> guard(lock_);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }

    struct Seen {
        std::optional<std::pair<int, int>> lastMotion;
        std::vector<std::pair<int, int>> presses; // button 1, window coordinates
        int releases = 0;
        std::string typed;
    };
    Seen seen() {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }

private:
    void loop() {
        while (running_) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                while (XPending(display_)) {
                    XEvent event;
                    XNextEvent(display_, &event);
                    handle(event);
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    void handle(XEvent& event) {
        switch (event.type) {
        case MotionNotify:
            seen_.lastMotion = {event.xmotion.x, event.xmotion.y};
            break;
        case ButtonPress:
            if (event.xbutton.button == 1) seen_.presses.emplace_back(event.xbutton.x, event.xbutton.y);
            break;
        case ButtonRelease:
            if (event.xbutton.button == 1) ++seen_.releases;
            break;
        case KeyPress: {
            char text[32] = {};
            KeySym keysym = 0;
            int n = XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
            if (n > 0) seen_.typed.append(text, size_t(n));
            break;
        }
        case MappingNotify:
            XRefreshKeyboardMapping(&event.xmapping);
            break;
        default:
            break;
        }
    }

    Display* display_;
    Window window_ = 0;
    std::mutex lock_;
    Seen seen_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

} // namespace kestrune::e2e
