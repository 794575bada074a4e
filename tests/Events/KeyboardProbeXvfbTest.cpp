// The keyboard as applications read it: texts sent as a tablet sends them (pieces of 16 UTF-16 units back to back)
// through the injector and the XTest poster, read back by two applications at once, an Xlib one
// (Xutf8LookupString, reading as the events come) and a Qt Widgets one (a separate process), on several layouts.
// Every text must arrive exactly, in both, in every run.
#include "KestruneKit/Input/DesktopEventSink.hpp"
#include "KestruneKit/Input/InputInjector.hpp"
#include "KestrunePlatform/Events/XTestEventPoster.hpp"

// gtest before Xlib: Xlib's None and Bool macros break gtest's headers.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unicode/unistr.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

// The Qt application, on the test display, and what it has typed so far.
class QtRecorder {
public:
    // Starts the recorder with its standard output on a pipe and waits up to 20 seconds for its
    // first line, the window id in decimal. `window` stays 0 when the pipe fails or no whole line
    // comes, so the test checks it before using the recorder.
    QtRecorder() {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            execl(KESTRUNE_QT_KEY_RECORDER, KESTRUNE_QT_KEY_RECORDER, static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit leaves without running the exit handlers copied
            // from the parent or flushing its stdio buffers a second time.
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
            line += readSome(100);
        auto end = line.find('\n');
        if (end == std::string::npos) return;
        // strtoull stops at the newline by itself. One read may bring more than the id line, so
        // what follows the newline is kept as typed text.
        window = Window(std::strtoull(line.c_str(), nullptr, 10));
        text_ = line.substr(end + 1);
    }
    ~QtRecorder() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    // Everything typed since the last call.
    std::string take() {
        // Picks up what is already in the pipe without waiting, then empties text_ so that the
        // next run starts from nothing.
        text_ += readSome(0);
        return std::exchange(text_, {});
    }
    // Waits until at least `bytes` have arrived or `limit` has passed.
    void await(size_t bytes, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (text_.size() < bytes && std::chrono::steady_clock::now() < deadline)
            text_ += readSome(20);
    }

    Window window = 0;

private:
    // Waits up to timeoutMs for the first bytes, then goes on with a zero timeout until the pipe
    // is drained. A timeout gives an empty string. A character may be split between two reads,
    // which does no harm because callers only append and count bytes.
    std::string readSome(int timeoutMs) {
        std::string got;
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, got.empty() ? timeoutMs : 0) > 0 && (p.revents & POLLIN)) {
            char buffer[4096];
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, size_t(n));
        }
        return got;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string text_;
};

// An Xlib application listening to the same window's key presses on a thread of its own, as they come.
class XlibRecorder {
public:
    explicit XlibRecorder(Window window) {
        // The locale and its modifiers must be set before XOpenIM, which picks the input method by
        // them; "@im=none" keeps an input method server of the user's out of the way. If any step
        // fails, ic_ stays null and ready() says so.
        std::setlocale(LC_CTYPE, "C.UTF-8");
        XSetLocaleModifiers("@im=none");
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        int opcode, error, major = XkbMajorVersion, minor = XkbMinorVersion;
        // XKB events all arrive under one event type, the extension's event base, so read()
        // compares event.type with this number.
        XkbQueryExtension(display_, &opcode, &xkbEventBase_, &error, &major, &minor);
        XkbSelectEvents(display_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                        XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
        // X lets several clients select key presses on one window, so this connection gets the
        // same presses as the Qt application that owns it.
        XSelectInput(display_, window, KeyPressMask);
        im_ = XOpenIM(display_, nullptr, nullptr, nullptr);
        if (im_)
            ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                            XNFocusWindow, window, nullptr);
        XSync(display_, False);
        // Started last, when the selections have reached the server and every member is
        // constructed. From here until the join only the thread touches display_ and ic_; the
        // test's thread shares just text_, under lock_.
        reader_ = std::thread([this] { read(); });
    }
    ~XlibRecorder() {
        // The thread has to be gone before the input context and the display it reads from are
        // closed.
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (ic_) XDestroyIC(ic_);
        if (im_) XCloseIM(im_);
        if (display_) XCloseDisplay(display_);
    }
    bool ready() const { return ic_ != nullptr; }
    std::string take() {
        std::lock_guard<std::mutex> guard(lock_);
        return std::exchange(text_, {});
    }
    void await(size_t bytes, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Sleeps outside the lock so that the reader can append meanwhile. It returns on enough
        // bytes or on time running out without saying which; the comparison after take() decides.
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (text_.size() >= bytes) return;
            }
            std::this_thread::sleep_for(2ms);
        }
    }

private:
    void read() {
        while (!stop_) {
            // XNextEvent would block on an empty queue and never notice stop_. Asking XPending
            // first keeps the thread able to end within about a millisecond.
            if (!XPending(display_)) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            // Keymap notices are handled in queue order, before the next press is looked up. With
            // a stale keymap, a keycode whose keysym has just changed would read as its old
            // character.
            if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
            if (event.type == xkbEventBase_) XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&event));
            if (event.type != KeyPress) continue;
            char buffer[64];
            KeySym symbol;
            Status status;
            int length = Xutf8LookupString(ic_, &event.xkey, buffer, sizeof buffer, &symbol, &status);
            std::lock_guard<std::mutex> guard(lock_);
            text_.append(buffer, size_t(std::max(length, 0)));
        }
    }

    Display* display_ = nullptr;
    int xkbEventBase_ = 0;
    XIM im_ = nullptr;
    XIC ic_ = nullptr;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::string text_;
};

// Pieces of at most 16 UTF-16 units, a surrogate pair never split, as the tablet sends a text.
std::vector<std::string> tabletPieces(const std::string& text) {
    icu::UnicodeString units = icu::UnicodeString::fromUTF8(text);
    std::vector<std::string> pieces;
    int32_t start = 0;
    while (start < units.length()) {
        int32_t end = std::min(start + 16, units.length());
        // A cut after a lead surrogate moves back by one. For "a" and eight emoji, 17 units, the
        // first cut at 16 would fall inside the last emoji, so the pieces have 15 and 2 units. A
        // piece cut here still has 15 units, so the loop always advances.
        if (end < units.length() && U16_IS_LEAD(units[end - 1])) --end;
        std::string piece;
        units.tempSubStringBetween(start, end).toUTF8String(piece);
        pieces.push_back(piece);
        start = end;
    }
    return pieces;
}

struct Layout {
    const char* name;
    const char* setxkbmap;
    int group; // the group made active
};

struct Text {
    const char* name;
    std::string characters;
};

// The length counts bytes and the last copy is cut wherever it falls, so this suits ASCII text
// only. An empty text would never reach the length.
std::string repeated(const std::string& text, size_t length) {
    std::string out;
    while (out.size() < length)
        out += text;
    return out.substr(0, length);
}

const std::string english =
    "The quick brown fox jumps over the lazy dog, then 12 more; \"Why?\" she asked (it's #1 @ 50% & ~3).";

// Types each text ten times on each layout and compares what both recorders got, byte for byte.
// Mismatches are counted rather than asserted, so one bad combination does not hide the rest of
// the table.
TEST(KeyboardProbeTest, EveryTextArrivesExactlyInAnXlibAndAQtApplicationOnEveryLayout) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under scripts/with-xvfb)";
    const Layout layouts[] = {
        {"us,ru (ru active)", "setxkbmap -layout us,ru", 1},
        {"ru", "setxkbmap -layout ru", 0},
        {"de", "setxkbmap -layout de", 0},
        {"us", "setxkbmap -layout us", 0},
    };
    const Text texts[] = {
        {"English", english},
        {"English x1000", repeated(english + " ", 1000)},
        {"German", "Gr\u00fc\u00dfe aus K\u00f6ln: 5 \u20ac f\u00fcr \u00c4pfel, \u00d6l & S\u00fc\u00dfes!"},
        {"Greek", "\u0397 \u03b3\u03c1\u03ae\u03b3\u03bf\u03c1\u03b7 \u03ba\u03b1\u03c6\u03ad \u03b1\u03bb\u03b5\u03c0"
                  "\u03bf\u03cd \u03c0\u03b7\u03b4\u03ac\u03b5\u03b9 \u03c0\u03ac\u03bd\u03c9 \u03b1\u03c0\u03cc "
                  "\u03c4\u03bf\u03bd \u03c4\u03b5\u03bc\u03c0\u03ad\u03bb\u03b7 \u03c3\u03ba\u03cd\u03bb\u03bf."},
        {"kana", "\u3044\u308d\u306f\u306b\u307b\u3078\u3068 \u3061\u308a\u306c\u308b\u3092 \u308f\u304b\u3088\u305f"
                 "\u308c\u305d \u3064\u306d\u306a\u3089\u3080 \u30a6\u30f0\u30ce\u30aa\u30af\u30e4\u30de "
                 "\u30b1\u30d5\u30b3\u30a8\u30c6"},
        {"emoji", "\U0001F600\U0001F603\U0001F604\U0001F601\U0001F606 ok \U0001F605\U0001F923\U0001F602\U0001F642"
                  "\U0001F643\U0001F609\U0001F60A\U0001F607\U0001F970\U0001F60D\U0001F929!"},
        {"brackets, jamo, box", "\u300c\u5f15\u7528\u300d \u3131\u3134\u3137\u314f \u2502\u250c\u2510\u2264\u2260"},
    };
    constexpr int runs = 10;
    // The next test finds the layout it expects, whatever happens here.
    struct RestoreLayout {
        // Declared before the recorders, so it runs after they are gone, and also when an ASSERT
        // leaves the test early.
        ~RestoreLayout() { std::system("setxkbmap -layout us"); }
    } restore;

    QtRecorder qt;
    ASSERT_NE(qt.window, 0u) << "the Qt recorder did not start";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XlibRecorder xlib(qt.window);
    ASSERT_TRUE(xlib.ready());

    std::string failures;
    for (const auto& layout : layouts) {
        ASSERT_EQ(std::system(layout.setxkbmap), 0) << "needs setxkbmap (x11-xkb-utils)";
        // The group is locked after setxkbmap has installed the layouts it chooses among: with
        // "us,ru", group 1 is the second one, Russian.
        XkbLockGroup(display, XkbUseCoreKbd, unsigned(layout.group));
        XSetInputFocus(display, qt.window, RevertToPointerRoot, CurrentTime);
        XSync(display, False);
        // Poster and injector are made anew after each switch, and seq starts again with them.
        auto poster = XTestEventPoster::open();
        InputInjector injector(PointerMapping(Rect{0, 0, 400, 300}, 1), std::make_shared<DesktopEventSink>(poster),
                               InputPermissions(true, true));
        uint32_t seq = 0;
        // The middle of the 400x300 rectangle, which is also where the recorder's window lies.
        injector.handle(InputEvent{++seq, 0, InputMessage::PointerMove{0.5f, 0.5f}});
        poster->sync();
        std::this_thread::sleep_for(300ms); // Qt has taken the new keymap and the focus in
        // Drops anything that came in during the switch, which would otherwise count against the
        // first text.
        qt.take(), xlib.take();
        for (const auto& text : texts) {
            int qtRight = 0, xlibRight = 0;
            for (int run = 0; run < runs; ++run) {
                // No sync between the pieces: they follow each other as fast as the injector takes
                // them, and only the end of the text is waited for.
                for (const auto& piece : tabletPieces(text.characters))
                    injector.handle(InputEvent{++seq, 0, InputMessage::Text{piece}});
                poster->sync();
                // Both recorders deliver UTF-8, so the size in bytes is the amount to wait for: an
                // emoji counts 4, a Greek letter 2.
                const size_t bytes = text.characters.size();
                qt.await(bytes, 3s);
                xlib.await(bytes, 1s);
                // The waits end as soon as enough bytes are there. This short pause lets surplus
                // ones arrive too, so that a doubled character fails this run instead of spilling
                // into the next.
                std::this_thread::sleep_for(5ms);
                qtRight += qt.take() == text.characters;
                xlibRight += xlib.take() == text.characters;
            }
            std::printf("%-18s %-20s Xlib %2d/%d  Qt %2d/%d\n", layout.name, text.name, xlibRight, runs, qtRight, runs);
            if (xlibRight != runs || qtRight != runs) failures += std::string(layout.name) + " / " + text.name + "; ";
        }
        XkbLockGroup(display, XkbUseCoreKbd, 0);
        XSync(display, False);
    }
    EXPECT_EQ(failures, "");
    XCloseDisplay(display);
}

} // namespace
