// Pongs while a tablet's long text is typed: a session on the X server takes one 64 KiB text message and then a
// ping every 2 ms; each pong's round trip is measured where the client receives it (one host clock), and the text's
// characters are counted where an X application with the focus reads them. The anchor is the same session
// answering the same pings with nothing to type.
// Needs an X display: run it under scripts/with-xvfb. Without one it says so and exits cleanly.
#include "Fakes/Kit/FakeTransportStream.hpp"
#include "Fakes/Kit/ManualQueue.hpp"
#include "KestruneHost/Session/HostSession.hpp"
#include "KestruneHost/Session/WindowSystem.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Transport/SessionConnection.hpp"
#include "KestruneKit/Wire/InputCodec.hpp"
#include "KestruneKit/Wire/NullRecordCipher.hpp"
#include "KestrunePlatform/Capture/X11CaptureSystem.hpp"
#include "KestrunePlatform/Display/X11DisplayServer.hpp"
#include "KestrunePlatform/Events/X11InputPermissionProbe.hpp"
#include "KestrunePlatform/Events/XTestEventPoster.hpp"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

// Fills the session's window slot: a request for a test pattern gets null, so none opens.
class NoWindows final : public WindowSystem {
public:
    std::unique_ptr<SessionWindow> openTestPattern(uint32_t) override { return nullptr; }
};

// An application with the focus, counting the key presses it reads, and when it read the last one.
class PressCounter {
public:
    // Maps the window, takes the focus and waits for the X server to have done both before
    // returning, so that text sent afterwards finds the window ready.
    PressCounter() {
        display_ = XOpenDisplay(nullptr);
        XSetWindowAttributes attributes{};
        // Override-redirect keeps a window manager out of the mapping, so the window is viewable
        // by the time of the focus request; X refuses the focus to a window that is not.
        attributes.override_redirect = True;
        attributes.event_mask = KeyPressMask;
        Window window = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapWindow(display_, window);
        XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
        // Started in the body, not the initialiser list: stop_ and the counters are declared after
        // thread_ and must exist before the loop reads them. From here until the join only this
        // thread uses display_.
        thread_ = std::thread([this] {
            while (!stop_) {
                // Polls rather than blocking in XNextEvent, which would never see stop_ once the
                // keys cease, and the destructor's join would hang.
                if (!XPending(display_)) {
                    std::this_thread::sleep_for(200us);
                    continue;
                }
                XEvent event;
                XNextEvent(display_, &event);
                // X sends MappingNotify to every client whatever its event mask, so a keyboard
                // remapping shows up here and must not count as a press.
                if (event.type != KeyPress) continue;
                // Stored before the count goes up: a reader that sees the final count then also
                // sees the time of that press.
                last_ = MonotonicClock::now();
                ++presses_;
            }
        });
    }
    ~PressCounter() {
        // The order matters: the thread must be gone before the connection it reads from is
        // closed.
        stop_ = true;
        thread_.join();
        XCloseDisplay(display_);
    }
    uint64_t presses() const { return presses_; }
    uint64_t last() const { return last_; }

private:
    Display* display_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> presses_{0}, last_{0};
};

// Nearest rank: of 5 values, p = 0.5 gives int(0.5 * 4 + 0.5) = index 2, the middle one, and p = 1
// gives index 4, the largest. Taken by value because nth_element reorders; no values give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    auto at = values.begin() + std::ptrdiff_t(p * double(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

// typingSeconds runs from just before the text is sent to the last press read, and stays 0 when no
// press came.
struct Measured {
    std::vector<double> pongMs;
    uint64_t characters = 0;
    double typingSeconds = 0;
};

// One session; `text` empty: pings for `idle` with nothing typed.
Measured measure(const std::string& text, uint64_t characters, std::chrono::milliseconds idle) {
    // The records are not what is measured here: plain records on both ends.
    setenv(NullRecordCipher::environmentVariable, "1", 1);
    auto main = std::make_shared<ManualQueue>();
    auto [hostEnd, clientEnd] = FakeTransportStream::makePair("tablet", "host");
    auto hostConnection = std::make_shared<SessionConnection>(hostEnd, std::make_shared<NullRecordCipher>(),
                                                              Channel::Direction::clientToHost);
    auto client = std::make_shared<SessionConnection>(clientEnd, std::make_shared<NullRecordCipher>(),
                                                      Channel::Direction::hostToClient);
    // Guards pongMs, which the client's callback appends to while this function drives the
    // session.
    std::mutex lock;
    Measured measured;
    // Set before start() so that no early frame goes unseen.
    client->onFrame = [&](Frame frame) {
        if (frame.channel != Channel::control) return;
        auto message = ControlChannel::decodeClientBound(frame);
        if (!message || !std::holds_alternative<ControlChannel::ClockPong>(*message)) return;
        // The pong carries back the ping's own send time, so no list of open pings is needed. The
        // clock counts nanoseconds: 3,500,000 of them are 3.5 ms.
        const double ms =
            double(MonotonicClock::now() - std::get<ControlChannel::ClockPong>(*message).clientTime) / 1e6;
        std::lock_guard<std::mutex> guard(lock);
        measured.pongMs.push_back(ms);
    };
    client->start();

    HostSession::Environment environment;
    environment.main = main;
    environment.displays = X11DisplayServer::open();
    environment.capture = X11CaptureSystem::open();
    environment.windows = std::make_shared<NoWindows>();
    environment.poster = XTestEventPoster::open();
    environment.inputPermissions = std::make_shared<X11InputPermissionProbe>();
    auto session =
        HostSession::create(environment, hostConnection, SessionPeer{Bytes(32, 1), "ABCDEFGHJKMNP", "Bench iPad", true},
                            "Bench", "HOSTFINGERPRT", HostSession::Settings{VideoCodec::h264, 20'000'000, 60, false});
    std::atomic<bool> streaming{false}, ended{false};
    session->onStreaming = [&](bool on) { streaming = on; };
    session->onEnded = [&] { ended = true; };
    session->start();
    client->send(
        ControlChannel::hello(ControlChannel::Hello(1, 1, "bench", "Bench iPad",
                                                    {KestruneFeature::videoH264, KestruneFeature::clockSync,
                                                     KestruneFeature::inputAbsolute, KestruneFeature::inputKeyboard},
                                                    DisplayGeometry{1280, 960, 2, 60})));
    // The main thread is this one, its queue in step with real time; `each` runs every turn.
    auto last = std::chrono::steady_clock::now();
    // Returns alike when `done` holds and when the limit passes, so callers judge by what they
    // counted. `each` runs before the queue does, so a ping is already under way when that turn's
    // main-queue work begins. The sleep comes on top of that work, making 2 ms the least spacing
    // of pings.
    auto runMainUntil = [&](const std::function<bool()>& done, std::chrono::seconds limit,
                            const std::function<void()>& each = {}) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            if (each) each();
            const auto now = std::chrono::steady_clock::now();
            // `last` lives outside the lambda, so time spent between two calls is made up on the
            // next call's first turn.
            main->advance(now - last);
            last = now;
            main->runUntilIdle();
            std::this_thread::sleep_for(2ms);
        }
    };
    // Pings begin only after this wait, which keeps the session's start-up out of the round trips.
    runMainUntil([&] { return bool(streaming); }, 20s);

    {
        // The enclosing block ends the counter's thread and X connection before the session is
        // stopped.
        PressCounter counter;
        const uint64_t start = MonotonicClock::now();
        if (!text.empty()) client->send(InputCodec::encode(InputEvent{1, 1, InputMessage::Text{text}}));
        const auto until = std::chrono::steady_clock::now() + idle;
        // With text, the loop ends once every expected press has been read; without, after `idle`:
        // 3 s at 2 ms or more a turn is at most about 1,500 pings.
        runMainUntil(
            [&] { return text.empty() ? std::chrono::steady_clock::now() >= until : counter.presses() >= characters; },
            300s, [&] { client->send(ControlChannel::clockPing(MonotonicClock::now())); });
        std::this_thread::sleep_for(50ms); // the last pongs
        measured.characters = counter.presses();
        // last() is 0 if nothing was read; the unsigned subtraction would then wrap to a huge
        // time.
        if (counter.last() > start) measured.typingSeconds = double(counter.last() - start) / 1e9;
    }
    // Ending takes turns of the main queue, so it is run on until onEnded fires. The session's
    // callbacks refer to locals of this function.
    session->stop(GoodbyeReason::userQuit);
    runMainUntil([&] { return bool(ended); }, 10s);
    client->close();
    std::lock_guard<std::mutex> guard(lock);
    return measured;
}

// Holds the screen at 1920x1080 for as long as it lives. The exit codes are ignored and the output
// discarded, so where xrandr fails the run goes on at the size the screen has.
struct Mode {
    Mode() {
        std::system("xrandr --newmode kestrune-typing-1920x1080 0 1920 0 0 0 1080 0 0 0 >/dev/null 2>&1");
        std::system("xrandr --addmode screen kestrune-typing-1920x1080 >/dev/null 2>&1");
        std::system("xrandr --output screen --mode kestrune-typing-1920x1080 >/dev/null 2>&1");
    }
    ~Mode() {
        // Undone in reverse: the screen leaves the mode, the output drops it, and only then is it
        // deleted. X refuses to delete a mode an output still has.
        std::system("xrandr --output screen --mode 6000x2400 >/dev/null 2>&1");
        std::system("xrandr --delmode screen kestrune-typing-1920x1080 >/dev/null 2>&1");
        std::system("xrandr --rmmode kestrune-typing-1920x1080 >/dev/null 2>&1");
    }
};

// Sets `characters` to the number of key presses the text should cause, which measure() waits for.
std::string textOf(int kind, uint64_t& characters) {
    switch (kind) {
    case 0: // a character the layout has
        characters = InputCodec::maxTextBytes;
        return std::string(size_t(characters), 'a');
    case 1: { // a character typed on a lent key
        // Each of these characters is two bytes of UTF-8: 65,535 / 2 gives 32,767 of them in
        // 65,534 bytes, still within the limit.
        characters = InputCodec::maxTextBytes / 2;
        std::string text;
        for (uint64_t i = 0; i < characters; ++i)
            text += "\u00e9";
        return text;
    }
    default:
        characters = 0;
        return {};
    }
}

void BM_PongWhileTyping(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs an X display: run it under scripts/with-xvfb");
        for (auto _ : state) {
        }
        return;
    }
    // Made after the display check, and destroyed when the benchmark returns, after the session
    // has ended.
    Mode mode;
    uint64_t characters = 0;
    const std::string text = textOf(int(state.range(0)), characters);
    Measured measured;
    // Runs once per argument; a second round would replace the first one's figures. The
    // benchmark's own time includes session start and stop, so the counters are the result.
    for (auto _ : state)
        measured = measure(text, characters, 3s);
    state.counters["pong_p50_ms"] = percentile(measured.pongMs, 0.5);
    state.counters["pong_p99_ms"] = percentile(measured.pongMs, 0.99);
    state.counters["pong_max_ms"] = percentile(measured.pongMs, 1.0);
    state.counters["pongs"] = double(measured.pongMs.size());
    if (!text.empty()) {
        state.counters["characters"] = double(measured.characters);
        state.counters["chars_per_s"] =
            measured.typingSeconds > 0 ? double(measured.characters) / measured.typingSeconds : 0;
    }
}
// 0: 65,535 x "a"; 1: 32,767 x "é" (lent); 2: nothing typed, the anchor.
BENCHMARK(BM_PongWhileTyping)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
