#include "KestrunePlatform/Events/XTestEventPoster.hpp"

#include "KestruneKit/Input/ModifierKey.hpp"
#include "KestrunePlatform/Events/X11Connection.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <future>
#include <string_view>
#include <thread>

namespace kestrune {

namespace {

constexpr uint64_t capsLockFlag = 0x10000;
constexpr uint16_t macCapsLock = 57;
constexpr uint16_t macClear = 71;

// A Mac key code by the position of its key: the XKB key names it may have, the first one the layout has a
// keysym on wins (F13 to F15 sit where PC keyboards have Print Screen, Scroll Lock and Pause). Keypad keys carry the
// keysym they type, whatever the server's Num Lock says.
struct MacKey {
    std::array<const char*, 2> names{};
    KeySym keypad = NoSymbol;
};

const std::array<MacKey, 128>& macKeys() {
    static const std::array<MacKey, 128> table = [] {
        std::array<MacKey, 128> t{};
        auto set = [&](uint16_t code, const char* name, const char* fallback = nullptr) {
            t[code].names = {name, fallback};
        };
        const char* row[] = {"AC01", "AC02", "AC03", "AC04", "AC06", "AC05", "AB01", "AB02", "AC03", "AB04"};
        for (uint16_t i = 0; i < 10; ++i)
            set(i, row[i]);
        set(8, "AB03");
        set(10, "LSGT"), set(11, "AB05"), set(12, "AD01"), set(13, "AD02"), set(14, "AD03"), set(15, "AD04");
        set(16, "AD06"), set(17, "AD05"), set(18, "AE01"), set(19, "AE02"), set(20, "AE03"), set(21, "AE04");
        set(22, "AE06"), set(23, "AE05"), set(24, "AE12"), set(25, "AE09"), set(26, "AE07"), set(27, "AE11");
        set(28, "AE08"), set(29, "AE10"), set(30, "AD12"), set(31, "AD09"), set(32, "AD07"), set(33, "AD11");
        set(34, "AD08"), set(35, "AD10"), set(36, "RTRN"), set(37, "AC09"), set(38, "AC07"), set(39, "AC11");
        set(40, "AC08"), set(41, "AC10"), set(42, "BKSL"), set(43, "AB08"), set(44, "AB10"), set(45, "AB06");
        set(46, "AB07"), set(47, "AB09"), set(48, "TAB"), set(49, "SPCE"), set(50, "TLDE"), set(51, "BKSP");
        set(53, "ESC"), set(54, "RWIN"), set(55, "LWIN"), set(56, "LFSH"), set(58, "LALT"), set(59, "LCTL");
        set(60, "RTSH"), set(61, "RALT"), set(62, "RCTL"), set(64, "FK17"), set(72, "VOL+"), set(73, "VOL-");
        set(74, "MUTE"), set(79, "FK18"), set(80, "FK19"), set(90, "FK20"), set(93, "AE13"), set(94, "AB11");
        set(96, "FK05"), set(97, "FK06"), set(98, "FK07"), set(99, "FK03"), set(100, "FK08"), set(101, "FK09");
        set(102, "HJCV", "MUHE"), set(103, "FK11"), set(104, "HNGL", "HKTG"), set(105, "FK13", "PRSC");
        set(106, "FK16"), set(107, "FK14", "SCLK"), set(109, "FK10"), set(110, "COMP"), set(111, "FK12");
        set(113, "FK15", "PAUS"), set(114, "INS"), set(115, "HOME"), set(116, "PGUP"), set(117, "DELE");
        set(118, "FK04"), set(119, "END"), set(120, "FK02"), set(121, "PGDN"), set(122, "FK01"), set(123, "LEFT");
        set(124, "RGHT"), set(125, "DOWN"), set(126, "UP");
        auto keypad = [&](uint16_t code, const char* name, KeySym symbol) {
            t[code] = MacKey{{name, nullptr}, symbol};
        };
        keypad(65, "KPDL", XK_KP_Decimal), keypad(67, "KPMU", XK_KP_Multiply), keypad(69, "KPAD", XK_KP_Add);
        keypad(75, "KPDV", XK_KP_Divide), keypad(76, "KPEN", XK_KP_Enter), keypad(78, "KPSU", XK_KP_Subtract);
        keypad(81, "KPEQ", XK_KP_Equal), keypad(82, "KP0", XK_KP_0), keypad(83, "KP1", XK_KP_1);
        keypad(84, "KP2", XK_KP_2), keypad(85, "KP3", XK_KP_3), keypad(86, "KP4", XK_KP_4);
        keypad(87, "KP5", XK_KP_5), keypad(88, "KP6", XK_KP_6), keypad(89, "KP7", XK_KP_7);
        keypad(91, "KP8", XK_KP_8), keypad(92, "KP9", XK_KP_9);
        t[macClear].keypad = XK_Clear; // keypad Clear: Num Lock's position on PC keyboards
        return t;
    }();
    return table;
}

int clampedPixel(double value) {
    if (!std::isfinite(value)) return 0;
    double floored = std::floor(value);
    return int(std::clamp(floored, -32768.0, 32767.0)); // X coordinates are 16-bit
}

struct Character {
    char32_t codePoint;
    KeySym symbol;
};

// Line breaks and tabs are their keys; other control characters and lone surrogates type nothing.
std::vector<Character> charactersOf(const std::u16string& text) {
    std::vector<Character> out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c == u'\n' && i > 0 && text[i - 1] == u'\r') continue; // CR LF is one line break
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        if (c == U'\n' || c == U'\r') {
            out.push_back({0, XK_Return});
        } else if (c == U'\t') {
            out.push_back({0, XK_Tab});
        } else if (c >= 0x20 && !(c >= 0x7F && c < 0xA0)) {
            KeySym symbol = XTestEventPoster::loanKeysym(c);
            if (symbol != NoSymbol) out.push_back({c, symbol});
        }
    }
    return out;
}

// Legacy keysyms that libX11 turns into text other than the character xkbcommon has them for (corner brackets
// read as angle brackets, Hangul compatibility jamo as conjoining jamo, box-drawing and technical symbols as
// nothing or others), sorted. Built by putting each legacy keysym xkbcommon gives for a character on a key and
// reading it back with Xutf8LookupString; the Xvfb test of this poster checks it against libX11 the same way.
constexpr unsigned long xlibMisreadKeysyms[] = {
    0x047e, 0x04a2, 0x04a3, 0x08a1, 0x08a2, 0x08a3, 0x08a6, 0x08a7, 0x08a8, 0x08a9, 0x08aa, 0x08ab, 0x08ac, 0x08ad,
    0x08ae, 0x08af, 0x08b0, 0x08c1, 0x08c8, 0x08c9, 0x08cd, 0x08cf, 0x09e0, 0x09e1, 0x09e8, 0x0aac, 0x0abc, 0x0abe,
    0x0aca, 0x0acf, 0x0adb, 0x0adc, 0x0add, 0x0adf, 0x0ae2, 0x0ae3, 0x0ae4, 0x0ae8, 0x0ae9, 0x0aea, 0x0aeb, 0x0af4,
    0x0af9, 0x0bc2, 0x0bc4, 0x0bca, 0x0bcc, 0x0bce, 0x0bd3, 0x0bdc, 0x0bfc, 0x0ea1, 0x0ea2, 0x0ea3, 0x0ea4, 0x0ea5,
    0x0ea6, 0x0ea7, 0x0ea8, 0x0ea9, 0x0eaa, 0x0eab, 0x0eac, 0x0ead, 0x0eae, 0x0eaf, 0x0eb0, 0x0eb1, 0x0eb2, 0x0eb3,
    0x0eb4, 0x0eb5, 0x0eb6, 0x0eb7, 0x0eb8, 0x0eb9, 0x0eba, 0x0ebb, 0x0ebc, 0x0ebd, 0x0ebe, 0x0ebf, 0x0ec0, 0x0ec1,
    0x0ec2, 0x0ec3, 0x0ec4, 0x0ec5, 0x0ec6, 0x0ec7, 0x0ec8, 0x0ec9, 0x0eca, 0x0ecb, 0x0ecc, 0x0ecd, 0x0ece, 0x0ecf,
    0x0ed0, 0x0ed1, 0x0ed2, 0x0ed3, 0x0eef, 0x0ef0, 0x0ef1, 0x0ef2, 0x0ef3, 0x0ef4, 0x0ef5, 0x0ef6, 0x0ef7, 0x0ef9};

// A row of two keysyms for each keycode lent: levels 0 and 1.
constexpr int levelsPerLoan = 2;

// Posters that are open, for the host's signal path.
struct OpenPosters {
    Mutex lock;
    std::set<XTestEventPoster*> all KESTRUNE_GUARDED_BY(lock);
};
OpenPosters& openPosters() {
    static OpenPosters posters;
    return posters;
}

// Connections whose lent keycodes wait out their grace period after the poster closed. One thread serves them;
// at process exit it gives every loan back at once.
class GiveBack {
public:
    using Clock = std::chrono::steady_clock;
    using Job = std::function<void()>;

    static GiveBack& shared() {
        static GiveBack instance;
        return instance;
    }

    void add(Clock::time_point due, Job job) {
        MutexLock guard(lock_);
        jobs_.emplace(due, std::move(job));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        wake_.notify_all();
    }

    ~GiveBack() {
        {
            MutexLock guard(lock_);
            stopping_ = true;
            wake_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() KESTRUNE_EXCLUDES(lock_) {
        MutexLock guard(lock_);
        while (true) {
            if (jobs_.empty()) {
                if (stopping_) return;
                wake_.wait(guard);
                continue;
            }
            auto first = jobs_.begin();
            if (!stopping_ && Clock::now() < first->first) {
                wake_.wait_until(guard, first->first);
                continue;
            }
            Job job = std::move(first->second);
            jobs_.erase(first);
            guard.unlock();
            job();
            guard.lock();
        }
    }

    Mutex lock_;
    ConditionVariable wake_;
    std::multimap<Clock::time_point, Job> jobs_ KESTRUNE_GUARDED_BY(lock_);
    bool stopping_ KESTRUNE_GUARDED_BY(lock_) = false;
    std::thread thread_ KESTRUNE_GUARDED_BY(lock_);
};

} // namespace

const char* XTestEventPoster::Error::what() const noexcept {
    switch (kind) {
    case Case::cannotOpenDisplay:
        return "XTestEventPoster.Error.cannotOpenDisplay";
    case Case::noXTest:
        return "XTestEventPoster.Error.noXTest";
    case Case::noXkb:
        return "XTestEventPoster.Error.noXkb";
    }
    return "XTestEventPoster.Error";
}

std::shared_ptr<XTestEventPoster> XTestEventPoster::open(const std::string& displayName) {
    return open(displayName, Options{});
}

std::shared_ptr<XTestEventPoster> XTestEventPoster::open(const std::string& displayName, Options options) {
    auto connection = X11Connection::open(displayName);
    if (!connection) throw Error(Error::Case::cannotOpenDisplay);
    Display* display = connection->display();
    int eventBase, errorBase, major, minor;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) throw Error(Error::Case::noXTest);
    int opcode, xkbEventBase, xkbErrorBase;
    major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &xkbEventBase, &xkbErrorBase, &major, &minor))
        throw Error(Error::Case::noXkb);
    // A layout switch (setxkbmap) must be noticed as well as core remappings.
    XkbSelectEvents(display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    auto poster = std::shared_ptr<XTestEventPoster>(new XTestEventPoster(std::move(connection), options, xkbEventBase));
    poster->thread_ = std::thread([p = poster.get()] { p->run(); });
    auto& posters = openPosters();
    MutexLock guard(posters.lock);
    posters.all.insert(poster.get());
    return poster;
}

XTestEventPoster::XTestEventPoster(std::unique_ptr<X11Connection> connection, Options options, int xkbEventBase)
    : connection_(std::move(connection)), options_(options), xkbEventBase_(xkbEventBase) {}

XTestEventPoster::~XTestEventPoster() {
    {
        auto& posters = openPosters();
        MutexLock guard(posters.lock);
        posters.all.erase(this);
    }
    {
        // What was posted still reaches the server; only a release (the signal path) drops it.
        MutexLock guard(queueLock_);
        queueChanged_.wait(guard, [&]() KESTRUNE_REQUIRES(queueLock_) { return queue_.empty() && !busy_; });
        stopping_ = true;
    }
    queueChanged_.notify_all();
    if (thread_.joinable()) thread_.join(); // the thread closes the connection on its way out
}

// On the poster's thread, its last act: the thread that last spoke to the connection closes it (a broken Xlib
// display cannot be closed from another thread).
void XTestEventPoster::close() {
    releaseAllLocked();
    freeKeymap();
    if (lent_.empty() || connection_->lost()) {
        connection_.reset();
        return;
    }
    // The connection stays open until the loans go back: clients that read late still find their characters.
    Clock::time_point due = Clock::now();
    for (const auto& lent : lent_)
        due = std::max(due, lent.lastPressed + options_.lentKeycodeGrace);
    auto shared = std::make_shared<std::unique_ptr<X11Connection>>(std::move(connection_));
    GiveBack::shared().add(due, [shared, loans = std::move(lent_)] {
        X11Connection& connection = **shared;
        if (connection.lost()) return;
        Display* display = connection.display();
        std::set<uint8_t> keycodes;
        for (const auto& lent : loans)
            keycodes.insert(lent.keycode);
        for (uint8_t keycode : keycodes) {
            // Only where the keycode still carries our characters: someone else may have taken it since.
            int per = 0;
            KeySym* row = XGetKeyboardMapping(display, keycode, 1, &per);
            bool ours = row && per > 0;
            for (const auto& lent : loans)
                if (lent.keycode == keycode) ours = ours && lent.level < per && row[lent.level] == lent.symbol;
            if (row) XFree(row);
            if (!ours) continue;
            KeySym none[levelsPerLoan] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(display, keycode, levelsPerLoan, none, 1);
        }
        XSync(display, False);
        shared->reset();
    });
}

// Without the lock, which the poster's thread holds for a whole text: the connection goes only in close(), once
// the destructor has begun, and its flag is atomic.
bool XTestEventPoster::connectionLost() const KESTRUNE_NO_THREAD_SAFETY_ANALYSIS {
    return connection_->lost();
}

unsigned long XTestEventPoster::loanKeysym(char32_t character) {
    KeySym symbol = xkb_utf32_to_keysym(uint32_t(character));
    if (symbol != NoSymbol && symbol < 0x1000000 && xlibReadsOtherwise(symbol)) return 0x1000000 + character;
    return symbol;
}

bool XTestEventPoster::xlibReadsOtherwise(unsigned long keysym) {
    return std::binary_search(std::begin(xlibMisreadKeysyms), std::end(xlibMisreadKeysyms), keysym);
}

void XTestEventPoster::releaseAllPosters() {
    auto& posters = openPosters();
    MutexLock guard(posters.lock);
    for (XTestEventPoster* poster : posters.all)
        poster->releaseAll();
}

void XTestEventPoster::post(const SystemEvent& event) {
    MutexLock guard(queueLock_);
    queueChanged_.wait(guard, [&]() KESTRUNE_REQUIRES(queueLock_) { return queue_.size() < maxQueued || stopping_; });
    if (stopping_) return;
    queue_.push_back(Job{Job::Kind::event, event, generation_, nullptr});
    giveBackAt_.reset(); // input again: a new session lends afresh
    queueChanged_.notify_all();
}

void XTestEventPoster::endOfInput() {
    MutexLock guard(queueLock_);
    if (stopping_) return;
    queue_.push_back(Job{Job::Kind::endOfInput, {}, generation_, nullptr});
    queueChanged_.notify_all();
}

void XTestEventPoster::sync() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> taken = done->get_future();
    {
        MutexLock guard(queueLock_);
        if (stopping_) return;
        queue_.push_back(Job{Job::Kind::sync, {}, generation_, done});
    }
    queueChanged_.notify_all();
    taken.wait();
}

void XTestEventPoster::releaseAll() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> taken = done->get_future();
    {
        MutexLock guard(queueLock_);
        if (stopping_) return;
        queue_.clear();
        ++generation_; // a text being typed stops at its next character
        queue_.push_back(Job{Job::Kind::release, {}, generation_, done});
    }
    queueChanged_.notify_all();
    taken.wait();
}

bool XTestEventPoster::reportLoss() {
    if (!connection_->lost() || lossReported_) return false;
    lossReported_ = true;
    return true;
}

// The poster's thread: takes everything queued at once, so that text pieces sent back to back are typed as one
// text, and gives loans back when input has ended and their grace is over.
void XTestEventPoster::run() {
    MutexLock guard(queueLock_);
    while (!stopping_) {
        if (queue_.empty()) {
            if (!giveBackAt_) {
                queueChanged_.wait(guard);
            } else if (Clock::now() < *giveBackAt_) {
                queueChanged_.wait_until(guard, *giveBackAt_);
            } else {
                giveBackAt_.reset();
                busy_ = true;
                guard.unlock();
                {
                    MutexLock x(lock_);
                    if (!connection_->lost()) giveBackLoans();
                }
                guard.lock();
                busy_ = false;
                queueChanged_.notify_all();
            }
            continue;
        }
        std::vector<Job> jobs(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        busy_ = true;
        queueChanged_.notify_all(); // room in the queue again
        guard.unlock();
        std::optional<Clock::time_point> giveBack = runJobs(jobs);
        guard.lock();
        busy_ = false;
        // Input queued since the end is a new session's: its loans stay.
        if (giveBack &&
            std::none_of(queue_.begin(), queue_.end(), [](const Job& j) { return j.kind == Job::Kind::event; }))
            giveBackAt_ = giveBack;
        queueChanged_.notify_all();
    }
    guard.unlock();
    MutexLock x(lock_);
    close();
}

std::optional<XTestEventPoster::Clock::time_point> XTestEventPoster::runJobs(std::vector<Job>& jobs) {
    bool lostNow = false;
    std::optional<Clock::time_point> giveBack;
    {
        MutexLock guard(lock_);
        for (size_t i = 0; i < jobs.size() && !connection_->lost(); ++i) {
            Job& job = jobs[i];
            if (job.kind == Job::Kind::sync) {
                XSync(connection_->display(), False);
                continue;
            }
            if (job.kind == Job::Kind::release) {
                releaseAllLocked();
                continue;
            }
            if (job.generation != generation_.load()) continue; // released since it was queued
            readEvents();
            if (job.kind == Job::Kind::endOfInput) {
                restoreCapsLock();
                giveBack.reset();
                if (!lent_.empty()) {
                    Clock::time_point due = Clock::now();
                    for (const auto& lent : lent_)
                        due = std::max(due, lent.lastPressed + options_.lentKeycodeGrace);
                    giveBack = due;
                }
            } else if (job.event.type == SystemEvent::Type::keyDown && !job.event.unicodeString.empty()) {
                giveBack.reset();
                std::u16string text = job.event.unicodeString;
                while (i + 1 < jobs.size() && jobs[i + 1].kind == Job::Kind::event &&
                       jobs[i + 1].event.type == SystemEvent::Type::keyDown &&
                       !jobs[i + 1].event.unicodeString.empty() && jobs[i + 1].generation == job.generation)
                    text += jobs[++i].event.unicodeString;
                type(text, job.generation);
            } else {
                giveBack.reset();
                postLocked(job.event);
            }
            reportHeld(true);
            XFlush(connection_->display());
            reportHeld(false);
        }
        lostNow = reportLoss();
    }
    if (lostNow && onConnectionLost) onConnectionLost();
    // Whoever waits for a sync or a release hears of the loss first.
    for (Job& job : jobs)
        if (job.done) job.done->set_value();
    return giveBack;
}

void XTestEventPoster::postLocked(const SystemEvent& event) {
    using Type = SystemEvent::Type;
    switch (event.type) {
    case Type::mouseMoved:
    case Type::leftMouseDragged:
    case Type::rightMouseDragged:
    case Type::otherMouseDragged:
        moveTo(event);
        break;
    case Type::leftMouseDown:
        moveTo(event), button(Button1, true);
        break;
    case Type::leftMouseUp:
        moveTo(event), button(Button1, false);
        break;
    case Type::rightMouseDown:
        moveTo(event), button(Button3, true);
        break;
    case Type::rightMouseUp:
        moveTo(event), button(Button3, false);
        break;
    case Type::otherMouseDown:
        moveTo(event), button(Button2, true);
        break;
    case Type::otherMouseUp:
        moveTo(event), button(Button2, false);
        break;
    case Type::keyDown:
        if (!event.unicodeString.empty())
            type(event.unicodeString, generation_.load());
        else
            key(event.keyCode, true);
        break;
    case Type::keyUp:
        key(event.keyCode, false);
        break;
    case Type::flagsChanged:
        flagsChanged(event);
        break;
    case Type::scrollWheel:
        scroll(event);
        break;
    }
}

void XTestEventPoster::releaseAllLocked() {
    if (connection_->lost()) return;
    Display* display = connection_->display();
    for (auto it = pressed_.rbegin(); it != pressed_.rend(); ++it) {
        XTestFakeKeyEvent(display, it->second.keycode, False, CurrentTime);
        if (it->second.repeatTurnedOff) restoreRepeat(it->second.keycode);
    }
    pressed_.clear();
    for (auto& lent : lent_)
        if (lent.held) lent.held = false, lent.lastPressed = Clock::now();
    for (auto it = heldButtons_.rbegin(); it != heldButtons_.rend(); ++it)
        XTestFakeButtonEvent(display, *it, False, CurrentTime);
    heldButtons_.clear();
    restoreCapsLock();
    XSync(display, False);
    reportHeld(false);
}

void XTestEventPoster::setHeldInputObserver(std::function<void(const HeldInput&)> observer) {
    MutexLock guard(lock_);
    heldObserver_ = std::move(observer);
    heldReported_ = {};
}

void XTestEventPoster::reportHeld(bool onlyPresses) {
    if (!heldObserver_) return;
    HeldInput now;
    for (const auto& [_, pressed] : pressed_)
        now.keys.push_back({pressed.keycode, pressed.repeatTurnedOff});
    for (unsigned int button : heldButtons_)
        now.buttons.push_back(uint8_t(button));
    if (now == heldReported_) return;
    auto isNew = [](const auto& items, const auto& before) {
        return std::any_of(items.begin(), items.end(), [&](const auto& item) {
            return std::find(before.begin(), before.end(), item) == before.end();
        });
    };
    if (onlyPresses && !isNew(now.keys, heldReported_.keys) && !isNew(now.buttons, heldReported_.buttons)) return;
    heldReported_ = now;
    heldObserver_(now);
}

// The server tells every client of each keyboard change, ours included; unread, those notices would pile up in
// Xlib's queue for as long as the session types. Any of them means the keymap must be read again.
void XTestEventPoster::readEvents() {
    Display* display = connection_->display();
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            keymapStale_ = true;
        } else if (event.type == xkbEventBase_) {
            keymapStale_ = true;
        }
    }
}

void XTestEventPoster::freeKeymap() {
    if (keymap_) XkbFreeKeyboard(keymap_, 0, True);
    keymap_ = nullptr;
}

XkbDescPtr XTestEventPoster::keymap() {
    if (!keymapStale_ && keymap_) return keymap_;
    freeKeymap();
    Display* display = connection_->display();
    keymap_ = XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (keymap_ && XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, keymap_) != Success) freeKeymap();
    keymapStale_ = keymap_ == nullptr;
    return keymap_;
}

std::optional<uint8_t> XTestEventPoster::keycodeForMacKey(uint16_t macKeyCode) {
    if (macKeyCode >= macKeys().size()) return std::nullopt;
    XkbDescPtr xkb = keymap();
    if (!xkb || !xkb->names || !xkb->names->keys) return std::nullopt;
    auto named = [&](const char* name) -> std::optional<uint8_t> {
        char wanted[XkbKeyNameLength] = {};
        std::memcpy(wanted, name, std::min(std::strlen(name), size_t(XkbKeyNameLength)));
        for (int i = 0; xkb->names->key_aliases && i < xkb->names->num_key_aliases; ++i)
            if (std::memcmp(xkb->names->key_aliases[i].alias, wanted, XkbKeyNameLength) == 0)
                std::memcpy(wanted, xkb->names->key_aliases[i].real, XkbKeyNameLength);
        for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code)
            if (std::memcmp(xkb->names->keys[code].name, wanted, XkbKeyNameLength) == 0) return uint8_t(code);
        return std::nullopt;
    };
    for (const char* name : macKeys()[macKeyCode].names) {
        if (!name) break;
        if (auto code = named(name); code && XkbKeyNumSyms(xkb, *code) > 0) return code;
    }
    return std::nullopt;
}

// Where the layout has `symbol` (or a keysym Xlib reads as the same character), and the modifiers that select its
// level. A level that needs a modifier the tablet holds down against it is no use; of the others the one needing
// the fewest lock changes wins, `prefer` first, the group in force before any other group (which is locked for
// the press). Lent keycodes are left out, unless `only` names the one keycode to look at.
std::optional<XTestEventPoster::Stroke> XTestEventPoster::strokeOnLayout(unsigned long symbol, char32_t character,
                                                                         std::optional<uint8_t> prefer,
                                                                         std::optional<uint8_t> only,
                                                                         const XkbStateRec* known) {
    XkbDescPtr xkb = keymap();
    if (!xkb || !xkb->map) return std::nullopt;
    XkbStateRec state;
    if (known)
        state = *known;
    else if (XkbGetState(connection_->display(), XkbUseCoreKbd, &state) != Success)
        return std::nullopt;
    const unsigned int held = state.base_mods | state.latched_mods;
    // Another group can be locked for a press only while no group is held or latched.
    const bool otherGroups = state.base_group == 0 && state.latched_group == 0;
    std::optional<Stroke> best;
    int bestCost = 0;
    auto matches = [&](KeySym s) {
        if (s == symbol) return true;
        return character != 0 && xkb_keysym_to_utf32(uint32_t(s)) == uint32_t(character) && !xlibReadsOtherwise(s);
    };
    auto consider = [&](int code) KESTRUNE_REQUIRES(lock_) {
        if (xkb->map->modmap && xkb->map->modmap[code]) return; // a modifier key
        for (const auto& [_, p] : pressed_)
            if (p.keycode == code) return;
        if (!only && std::any_of(lent_.begin(), lent_.end(), [&](const Lent& l) { return l.keycode == code; })) return;
        int groups = XkbKeyNumGroups(xkb, code);
        if (groups == 0) return;
        const int inForce = state.group < groups ? state.group : 0;
        for (int group = 0; group < groups; ++group) {
            if (group != inForce && !otherGroups) continue;
            XkbKeyTypePtr type = XkbKeyKeyType(xkb, code, group);
            for (int level = 0; level < XkbKeyGroupWidth(xkb, code, group); ++level) {
                if (!matches(XkbKeySymEntry(xkb, code, level, group))) continue;
                const unsigned int affected = type->mods.mask | LockMask;
                std::vector<unsigned int> choices;
                if (level == 0) choices.push_back(0);
                for (int i = 0; i < type->map_count; ++i)
                    if (type->map[i].active && type->map[i].level == level) choices.push_back(type->map[i].mods.mask);
                for (unsigned int mods : choices) {
                    if ((held & affected & ~mods) != 0) continue;
                    int cost = std::popcount((mods ^ ((held | state.locked_mods) & affected)) & affected);
                    if (group != inForce) cost += 50;
                    if (prefer && code == *prefer) cost -= 100;
                    if (!best || cost < bestCost) {
                        best = Stroke{uint8_t(code), mods, affected, false, group == inForce ? -1 : group};
                        bestCost = cost;
                    }
                }
            }
        }
    };
    if (only) {
        consider(*only);
        return best;
    }
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code)
        consider(code);
    return best;
}

void XTestEventPoster::moveTo(const SystemEvent& event) {
    if (!event.location) return;
    Display* display = connection_->display();
    XTestFakeMotionEvent(display, DefaultScreen(display), clampedPixel(event.location->x),
                         clampedPixel(event.location->y), CurrentTime);
}

void XTestEventPoster::button(unsigned int xButton, bool down) {
    if (down ? !heldButtons_.insert(xButton).second : heldButtons_.erase(xButton) == 0) return;
    XTestFakeButtonEvent(connection_->display(), xButton, down ? True : False, CurrentTime);
}

// The server autorepeats a key held through XTest on its own timing, and swallows a second press of a held key
// while it does not; so it stops repeating the keys the tablet holds and each repeat is a release and a press.
void XTestEventPoster::stopRepeating(uint8_t keycode, Pressed& pressed) {
    Display* display = connection_->display();
    XKeyboardState state;
    XGetKeyboardControl(display, &state);
    if ((state.auto_repeats[keycode / 8] & (1 << (keycode % 8))) == 0) return;
    XKeyboardControl control;
    control.key = keycode;
    control.auto_repeat_mode = AutoRepeatModeOff;
    XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
    pressed.repeatTurnedOff = true;
}

void XTestEventPoster::restoreRepeat(uint8_t keycode) {
    XKeyboardControl control;
    control.key = keycode;
    control.auto_repeat_mode = AutoRepeatModeOn;
    XChangeKeyboardControl(connection_->display(), KBKey | KBAutoRepeatMode, &control);
}

// The keysym a keypad key must type. The decimal key types what the layout's own keypad decimal key gives with Num
// Lock on ("," on many layouts), other keypad keys their fixed keypad keysym.
unsigned long XTestEventPoster::keypadSymbol(uint16_t macKeyCode) {
    if (macKeyCode >= macKeys().size()) return NoSymbol;
    const KeySym fixed = macKeys()[macKeyCode].keypad;
    if (fixed != XK_KP_Decimal) return fixed;
    XkbDescPtr xkb = keymap();
    auto code = keycodeForMacKey(macKeyCode);
    if (!xkb || !xkb->map || !code) return fixed;
    XkbStateRec state;
    if (XkbGetState(connection_->display(), XkbUseCoreKbd, &state) != Success) return fixed;
    int groups = XkbKeyNumGroups(xkb, *code);
    if (groups == 0) return fixed;
    int group = state.group < groups ? state.group : 0;
    // Level 2 of a keypad key is its Num Lock level; only a keypad keysym there counts.
    if (XkbKeyGroupWidth(xkb, *code, group) < 2) return fixed;
    KeySym numeric = XkbKeySymEntry(xkb, *code, 1, group);
    return IsKeypadKey(numeric) ? numeric : fixed;
}

void XTestEventPoster::key(uint16_t macKeyCode, bool down) {
    Display* display = connection_->display();
    // Repeats and the release go to the keycode the key went down on, even if the layout has moved since.
    if (auto pressed = pressed_.find(macKeyCode); pressed != pressed_.end()) {
        uint8_t code = pressed->second.keycode;
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        if (down) {
            if (KeySym symbol = keypadSymbol(macKeyCode); symbol != NoSymbol) {
                symbolKey(macKeyCode, symbol);
                return;
            }
            XTestFakeKeyEvent(display, code, True, CurrentTime);
            return;
        }
        if (pressed->second.repeatTurnedOff) restoreRepeat(code);
        if (pressed->second.lent)
            for (auto& lent : lent_)
                if (lent.keycode == code) lent.held = false, lent.lastPressed = Clock::now();
        pressed_.erase(pressed);
        return;
    }
    if (!down || macKeyCode >= macKeys().size()) return;
    if (KeySym symbol = keypadSymbol(macKeyCode); symbol != NoSymbol) {
        symbolKey(macKeyCode, symbol);
        return;
    }
    auto code = keycodeForMacKey(macKeyCode);
    if (!code) return; // the layout has no such key
    Pressed pressed{*code, false, false};
    XkbDescPtr xkb = keymap();
    bool modifier = xkb && xkb->map && xkb->map->modmap && xkb->map->modmap[*code];
    if (!modifier) stopRepeating(*code, pressed);
    pressed_.emplace(macKeyCode, pressed);
    XTestFakeKeyEvent(display, *code, True, CurrentTime);
}

// A key that must give one keysym: on its own key where that has it, else wherever the layout has it, else on a
// lent keycode.
void XTestEventPoster::symbolKey(uint16_t macKeyCode, unsigned long symbol) {
    auto existing = pressed_.find(macKeyCode);
    std::optional<Stroke> stroke;
    if (existing != pressed_.end()) {
        // A repeat: the same keycode again, its level chosen afresh.
        Pressed kept = existing->second;
        uint8_t code = kept.keycode;
        pressed_.erase(existing);
        stroke = strokeOnLayout(symbol, 0, code, kept.lent ? std::optional<uint8_t>(code) : std::nullopt);
        if (!stroke || stroke->keycode != code) stroke = Stroke{code, 0, LockMask, kept.lent};
        pressed_.emplace(macKeyCode, kept);
        pressWithLocks(*stroke);
        return;
    }
    stroke = strokeOnLayout(symbol, 0, keycodeForMacKey(macKeyCode));
    if (!stroke) {
        dropForeignLoans();
        std::set<uint8_t> remapped;
        Lent* lent = lend(symbol, {}, remapped);
        if (!lent) return;
        const uint8_t code = lent->keycode;
        lent->held = true;
        if (!remapped.empty()) {
            writeLoans(remapped);
            XSync(connection_->display(), False);
            std::this_thread::sleep_for(remapPause);
        }
        stroke = strokeOnLayout(symbol, 0, std::nullopt, code);
        if (!stroke) stroke = Stroke{code, 0, LockMask};
        stroke->lent = true;
    }
    Pressed pressed{stroke->keycode, stroke->lent, false};
    stopRepeating(stroke->keycode, pressed);
    pressed_.emplace(macKeyCode, pressed);
    pressWithLocks(*stroke);
}

// Presses (and leaves down) a keycode with the locked modifiers and group its level needs, then puts the locks
// back; the server stamps the press with the state in force when it takes it, and tells clients of each change
// before the press.
void XTestEventPoster::pressWithLocks(const Stroke& stroke, const XkbStateRec* known) {
    Display* display = connection_->display();
    XkbStateRec state;
    if (known)
        state = *known;
    else if (XkbGetState(display, XkbUseCoreKbd, &state) != Success)
        return;
    unsigned int held = state.base_mods | state.latched_mods;
    unsigned int want = (state.locked_mods & ~stroke.affected) | (stroke.mods & ~held & stroke.affected);
    const bool group = stroke.group >= 0 && stroke.group != state.group;
    if (want != state.locked_mods) XkbLockModifiers(display, XkbUseCoreKbd, 0xFF, want);
    if (group) XkbLockGroup(display, XkbUseCoreKbd, unsigned(stroke.group));
    XTestFakeKeyEvent(display, stroke.keycode, True, CurrentTime);
    if (group) XkbLockGroup(display, XkbUseCoreKbd, state.locked_group);
    if (want != state.locked_mods) XkbLockModifiers(display, XkbUseCoreKbd, 0xFF, state.locked_mods);
}

void XTestEventPoster::flagsChanged(const SystemEvent& event) {
    auto modifier = ModifierKey::named(event.keyCode);
    if (!modifier) return;
    if (event.keyCode == macCapsLock) {
        capsLock((event.flags & capsLockFlag) != 0);
        return;
    }
    // The event's flags say whether the modifier is now down: its side bit, or its family bit where it has none.
    uint64_t bit = modifier->deviceBit != 0 ? modifier->deviceBit : modifier->mask;
    bool down = (event.flags & bit) != 0;
    if (down == (pressed_.count(event.keyCode) != 0)) return;
    key(event.keyCode, down);
}

// Caps Lock is a lock, not a key: pressing the server's Caps Lock key would toggle it. The XKB lock state follows
// the tablet's flag instead, and goes back to what the user had before the tablet first changed it.
void XTestEventPoster::capsLock(bool on) {
    Display* display = connection_->display();
    if (!capsLockFound_) {
        XkbStateRec state;
        if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return;
        capsLockFound_ = (state.locked_mods & LockMask) != 0;
    }
    XkbLockModifiers(display, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
}

void XTestEventPoster::restoreCapsLock() {
    if (!capsLockFound_) return;
    XkbLockModifiers(connection_->display(), XkbUseCoreKbd, LockMask, *capsLockFound_ ? LockMask : 0);
    capsLockFound_.reset();
}

void XTestEventPoster::scroll(const SystemEvent& event) {
    int64_t clicks1 = event.wheel1;
    int64_t clicks2 = event.wheel2;
    if (event.scrollUnit == SystemEvent::ScrollUnit::pixel) {
        if (event.field(SystemEvent::Field::scrollPhase) == 1) pixelRemainder1_ = pixelRemainder2_ = 0; // began
        auto whole = [](int64_t& remainder, int64_t pixels) {
            remainder += pixels;
            int64_t clicks = remainder / pixelsPerWheelClick;
            remainder -= clicks * pixelsPerWheelClick;
            if (clicks > maxWheelClicks || clicks < -maxWheelClicks) remainder = 0;
            return clicks;
        };
        clicks1 = whole(pixelRemainder1_, event.wheel1);
        clicks2 = whole(pixelRemainder2_, event.wheel2);
    }
    clickWheel(clicks1, Button4, Button5); // positive: up
    clickWheel(clicks2, 6, 7);             // positive: left
}

void XTestEventPoster::clickWheel(int64_t clicks, unsigned int positiveButton, unsigned int negativeButton) {
    Display* display = connection_->display();
    unsigned int wheel = clicks > 0 ? positiveButton : negativeButton;
    int64_t count = std::min<int64_t>(clicks > 0 ? clicks : -clicks, maxWheelClicks);
    for (int64_t i = 0; i < count; ++i) {
        XTestFakeButtonEvent(display, wheel, True, CurrentTime);
        XTestFakeButtonEvent(display, wheel, False, CurrentTime);
    }
}

// Loans someone else has remapped since (a layout switch, another client) are no longer ours.
void XTestEventPoster::dropForeignLoans() {
    XkbDescPtr xkb = keymap();
    if (!xkb || !xkb->map) return;
    std::erase_if(lent_, [&](const Lent& l) {
        if (XkbKeyNumGroups(xkb, l.keycode) == 0 || l.level >= XkbKeyGroupWidth(xkb, l.keycode, 0)) return true;
        return XkbKeySymEntry(xkb, l.keycode, l.level, 0) != l.symbol;
    });
}

// A level for `symbol`: the one already lent to it; else a spare keycode no one uses; else a free level of a
// keycode lent already; else the level whose last press the server took longest ago, as long as that was more than
// `relendAfter` ago and it is not planned for the round (`inRound`). Keycodes whose rows change go into `remapped`.
XTestEventPoster::Lent* XTestEventPoster::lend(unsigned long symbol, const std::set<unsigned long>& inRound,
                                               std::set<uint8_t>& remapped) {
    XkbDescPtr xkb = keymap();
    if (!xkb || !xkb->map) return nullptr;
    for (auto& l : lent_)
        if (l.symbol == symbol) return &l;
    auto pressedNow = [&](int code) KESTRUNE_REQUIRES(lock_) {
        return std::any_of(pressed_.begin(), pressed_.end(), [&](const auto& p) { return p.second.keycode == code; });
    };
    auto ours = [&](int code) KESTRUNE_REQUIRES(lock_) {
        return std::any_of(lent_.begin(), lent_.end(), [&](const Lent& l) { return l.keycode == code; });
    };
    auto take = [&](uint8_t code, int level) KESTRUNE_REQUIRES(lock_) {
        lent_.push_back(Lent{code, level, symbol, Clock::time_point{}});
        remapped.insert(code);
        return &lent_.back();
    };
    for (int code = xkb->max_key_code; code >= xkb->min_key_code; --code) {
        if (XkbKeyNumSyms(xkb, code) != 0 || (xkb->map->modmap && xkb->map->modmap[code])) continue;
        if (ours(code) || pressedNow(code)) continue;
        return take(uint8_t(code), 0);
    }
    for (int code = xkb->max_key_code; code >= xkb->min_key_code; --code) {
        if (!ours(code) || pressedNow(code)) continue;
        for (int level = 0; level < levelsPerLoan; ++level)
            if (std::none_of(lent_.begin(), lent_.end(),
                             [&](const Lent& l) { return l.keycode == code && l.level == level; }))
                return take(uint8_t(code), level);
    }
    const Clock::time_point cutoff = Clock::now() - relendAfter;
    Lent* oldest = nullptr;
    for (auto& l : lent_) {
        if (l.held || inRound.count(l.symbol) || l.lastPressed > cutoff || pressedNow(l.keycode)) continue;
        if (!oldest || l.lastPressed < oldest->lastPressed) oldest = &l;
    }
    if (!oldest) return nullptr;
    oldest->symbol = symbol;
    remapped.insert(oldest->keycode);
    return oldest;
}

// Writes the rows of the given lent keycodes, a run of neighbouring keycodes of ours in one request, so that
// clients get as few mapping notices as there are runs.
void XTestEventPoster::writeLoans(const std::set<uint8_t>& keycodes) {
    std::map<uint8_t, std::array<KeySym, levelsPerLoan>> rows;
    for (const auto& l : lent_) {
        auto& row = rows.try_emplace(l.keycode, std::array<KeySym, levelsPerLoan>{NoSymbol, NoSymbol}).first->second;
        row[size_t(l.level)] = l.symbol;
    }
    // A level of its own for a lone loan: the server would take a letter alone for its lower and upper case.
    for (auto& [code, row] : rows)
        if (row[1] == NoSymbol) row[1] = row[0];
    for (uint8_t code : keycodes)
        rows.try_emplace(code, std::array<KeySym, levelsPerLoan>{NoSymbol, NoSymbol});
    std::vector<KeySym> run;
    int first = -1, last = -1;
    auto flush = [&]() KESTRUNE_REQUIRES(lock_) {
        if (first >= 0 &&
            std::any_of(keycodes.begin(), keycodes.end(), [&](uint8_t c) { return c >= first && c <= last; }))
            XChangeKeyboardMapping(connection_->display(), first, levelsPerLoan, run.data(), last - first + 1);
        run.clear();
        first = last = -1;
    };
    for (const auto& [code, row] : rows) {
        if (first >= 0 && code != last + 1) flush();
        if (first < 0) first = code;
        last = code;
        run.insert(run.end(), row.begin(), row.end());
    }
    flush();
    keymapStale_ = true;
}

// Gives every loan that is not held back to the keyboard: its keycode has no symbols again.
void XTestEventPoster::giveBackLoans() {
    dropForeignLoans();
    std::set<uint8_t> held, back;
    for (const auto& l : lent_)
        (l.held ? held : back).insert(l.keycode);
    for (uint8_t code : held)
        back.erase(code);
    if (back.empty()) return;
    std::erase_if(lent_, [&](const Lent& l) { return back.count(l.keycode) != 0; });
    writeLoans(back);
    XSync(connection_->display(), False);
}

// Sleeps in short steps; false when the text was released meanwhile.
bool XTestEventPoster::pause(std::chrono::milliseconds length, uint64_t generation) {
    const auto until = Clock::now() + length;
    while (Clock::now() < until) {
        if (generation_.load() != generation) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(5)));
    }
    return generation_.load() == generation;
}

// Characters go in rounds: plan each on the layout or on a loan until no level can be lent without taking one whose
// last press is recent; write all the round's loans at once, let the server and clients catch up, type the round;
// wait until the oldest loan has aged and go on.
void XTestEventPoster::type(const std::u16string& text, uint64_t generation) {
    Display* display = connection_->display();
    std::vector<Character> characters = charactersOf(text);
    size_t next = 0;
    int idleRounds = 0;
    while (next < characters.size() && !connection_->lost() && generation_.load() == generation) {
        dropForeignLoans();
        // The lock state is the same before every press of a round (each press puts it back), and so is where
        // the layout has a character: both are looked up once a round.
        XkbStateRec state;
        if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return;
        std::map<char32_t, std::optional<Stroke>> onLayout;
        struct Planned {
            std::optional<Stroke> stroke; // on the layout
            unsigned long loan = NoSymbol;
        };
        std::vector<Planned> planned;
        std::set<unsigned long> inRound;
        std::set<uint8_t> remapped;
        for (; next < characters.size(); ++next) {
            const Character& c = characters[next];
            const char32_t key = c.codePoint != 0 ? c.codePoint : char32_t(0x80000000u | c.symbol);
            auto found = onLayout.find(key);
            if (found == onLayout.end())
                found = onLayout.emplace(key, strokeOnLayout(c.symbol, c.codePoint, std::nullopt, std::nullopt, &state))
                            .first;
            if (found->second) {
                planned.push_back({found->second});
                continue;
            }
            if (!lend(c.symbol, inRound, remapped)) break;
            inRound.insert(c.symbol);
            planned.push_back({std::nullopt, c.symbol});
        }
        if (!remapped.empty()) {
            writeLoans(remapped);
            XSync(display, False);
            if (!pause(remapPause, generation)) return;
            readEvents();
        }
        for (const Planned& p : planned) {
            if (generation_.load() != generation) return;
            std::optional<Stroke> stroke = p.stroke;
            if (!stroke) {
                auto lent = std::find_if(lent_.begin(), lent_.end(), [&](const Lent& l) { return l.symbol == p.loan; });
                if (lent == lent_.end()) continue;
                auto& cached = onLayout[char32_t(0x40000000u | lent->keycode << 1 | unsigned(lent->level))];
                if (!cached) cached = strokeOnLayout(p.loan, 0, std::nullopt, lent->keycode, &state);
                if (!cached) continue;
                stroke = cached;
                stroke->lent = true;
            }
            pressWithLocks(*stroke, &state);
            XTestFakeKeyEvent(display, stroke->keycode, False, CurrentTime);
        }
        // A lent level's age counts from when the server has taken its last press.
        XSync(display, False);
        const auto now = Clock::now();
        for (auto& l : lent_)
            if (inRound.count(l.symbol)) l.lastPressed = now;
        readEvents();
        if (next < characters.size()) {
            // A round that typed nothing after waiting once means no level can be lent at all.
            idleRounds = planned.empty() ? idleRounds + 1 : 0;
            if (idleRounds > 1) break;
            Clock::time_point due = now + relendAfter;
            for (const auto& l : lent_)
                if (!l.held) due = std::min(due, l.lastPressed + relendAfter);
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()) +
                        std::chrono::milliseconds(1);
            if (wait.count() > 0 && !pause(wait, generation)) return;
        }
    }
}

} // namespace kestrune
