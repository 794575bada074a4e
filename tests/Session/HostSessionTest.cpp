// The session against a client half over an in-memory stream, on simulated displays, scripted capture and a
// scripted encoder, with the main thread and the session queue as ManualQueues and time on a ManualClock.
#include "KestruneHost/Session/HostSession.hpp"
#include "Fakes/Kit/FakeEventPoster.hpp"
#include "Fakes/Kit/FakeTransportStream.hpp"
#include "Fakes/Kit/ManualQueue.hpp"
#include "Fakes/Platform/FakeCaptureSystem.hpp"
#include "Fakes/Platform/FakeDisplayServer.hpp"
#include "Fakes/Platform/FakeEncoderBackend.hpp"
#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneHost/Session/WindowSystem.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Transport/SessionConnection.hpp"
#include "KestruneKit/Wire/InputCodec.hpp"
#include "KestruneKit/Wire/VideoChannel.hpp"
#include "KestrunePlatform/Capture/CaptureFrame.hpp"
#include "KestrunePlatform/Encode/LibavEncoderBackend.hpp"
#include "TestSupport/TemporaryFolder.hpp"
#include "TestSupport/TestRecordCipher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

// The log file is chosen at its first write: point it at a folder of this run alone before anything in the process
// logs. One named after the process id could be an earlier run's, with that run's lines in it.
struct LogFolder {
    kestrune::testing::TemporaryFolder folder{"host-session-test"};
    // Runs while globals are constructed, so before gtest starts a test. The final 1 makes setenv
    // replace a value already in the environment, without which the log would land in the folder
    // of whoever runs the tests.
    LogFolder() { ::setenv("XDG_STATE_HOME", folder.path().c_str(), 1); }
} logFolder;

std::vector<std::string> logLines() {
    hostLogFlush();
    std::ifstream in(hostLogPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // "HH:mm:ss.SSS message"
        auto space = line.find(' ');
        lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return lines;
}

// Hands out windows that do no more than count themselves. A test reads *open to see how many are
// still up, and expects 0 after an ending.
class FakeWindows final : public WindowSystem {
public:
    struct Window final : SessionWindow {
        // The parameter hides the member of the same name and has been moved from by the time the
        // body runs, so it is null here. The count has to go through this->open.
        explicit Window(std::shared_ptr<int> open) : open(std::move(open)) { ++*this->open; }
        // A window that is dropped without close() counts as closed too. The flag keeps the count
        // right when both happen: close() takes one off and the destructor then takes nothing
        // more.
        ~Window() override {
            if (!closed) --*open;
        }
        void close() override {
            if (!closed) --*open;
            closed = true;
        }
        // Shared with FakeWindows, so a window can still take itself off the count whichever of
        // the two is destroyed first.
        std::shared_ptr<int> open;
        bool closed = false;
    };
    std::unique_ptr<SessionWindow> openTestPattern(uint32_t displayID) override {
        opened.push_back(displayID);
        return std::make_unique<Window>(open);
    }
    std::vector<uint32_t> opened;
    std::shared_ptr<int> open = std::make_shared<int>(0);
};

class GrantingProbe final : public InputPermissionProbe {
public:
    bool isTrustedForInjection(bool) override {
        // A hook into the middle of the set-up: a test can act at this exact point, before the
        // permission is answered and the session goes on.
        if (whenAsked) whenAsked();
        return true;
    }
    bool canMonitorInput() override { return true; }
    std::function<void()> whenAsked; // on the main thread, while the session sets up its input
};

// A stream whose writes can be held, so that the connection's queue backs up as on a slow network. Paced, a
// write instead lasts until the test's reader has taken all of it, and counts as queued until then, as a TCP
// stream's does.
class GatedStream final : public TransportStream {
public:
    // `changed` is told whenever a write starts or ends, on the writing thread.
    GatedStream(std::shared_ptr<TransportStream> inner, std::function<void()> changed)
        : inner_(std::move(inner)), told_(std::move(changed)) {}
    TransportCapabilities capabilities() const override { return inner_->capabilities(); }
    // Announces the write, blocks the sending thread until the gate is open and a paced write has
    // been read, and then passes the bytes on. The inner stream thus sees nothing of a held frame,
    // and the client cannot receive it early.
    void send(ByteView bytes) override {
        std::unique_lock<std::mutex> guard(lock_);
        // Counted even when the gate is open, for the short time the write is in here. A test that
        // waits for held() == 1 therefore closes the gate first.
        ++held_;
        // Unpaced writes leave both numbers at 0, so queuedByteCount() reports nothing for them
        // and the wait below depends on the gate alone.
        writing_ = paced_ ? int64_t(bytes.size()) : 0;
        unread_ = writing_;
        changed_.notify_all();
        // The callback runs with the lock free. What it wakes may call held() or read() straight
        // away, and this lock is not held while the inbox's is taken.
        guard.unlock();
        told_();
        guard.lock();
        // Both conditions must hold together: an open gate does not release a paced write that has
        // bytes unread, and a fully read write still waits at a closed gate.
        changed_.wait(guard, [&] { return open_ && unread_ == 0; });
        writing_ = 0;
        --held_;
        guard.unlock();
        // The inner stream is called without the lock, so the test's thread can use the gate while
        // the bytes are handed over.
        inner_->send(bytes);
        told_();
    }
    int64_t queuedByteCount() const override {
        std::lock_guard<std::mutex> guard(lock_);
        // The full length, not the unread rest: a paced write of 10,000 bytes still counts as
        // 10,000 when 9,999 of them have been read, and drops to 0 once the last one is taken.
        return writing_;
    }
    // Applies from the next send() on. A write already in progress keeps its unread bytes, so
    // whoever turns pacing off must also read the rest, or close the stream, to let it finish.
    void setPaced(bool paced) {
        std::lock_guard<std::mutex> guard(lock_);
        paced_ = paced;
    }
    // The reader takes up to `bytes` of the write in progress; returns what it took.
    int64_t read(int64_t bytes) {
        int64_t taken = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Cannot go below zero or read ahead: asking for 1,000 bytes with 300 left takes 300,
            // and asking with no paced write in progress takes 0.
            taken = std::min(bytes, unread_);
            unread_ -= taken;
        }
        changed_.notify_all();
        return taken;
    }
    // Waits up to a moment for a write to be in progress.
    bool awaitWrite() {
        std::unique_lock<std::mutex> guard(lock_);
        // The wait is kept to a millisecond because there may be no further write. Callers loop
        // and look at the connection's queued byte count in between to tell a gap between two
        // writes from the end of them.
        return changed_.wait_for(guard, 1ms, [&] { return unread_ > 0; });
    }
    std::optional<Bytes> receive() override { return inner_->receive(); }
    // Releases a sender blocked in send() before the inner stream closes. Without clearing the
    // unread bytes as well as opening the gate, a paced write would wait for a reader that is gone
    // and the connection's thread could not end.
    void close() override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            paced_ = false;
            unread_ = 0;
        }
        // Outside the block above because setOpen() takes the same mutex, which cannot be locked
        // twice by one thread.
        setOpen(true);
        inner_->close();
    }
    std::string remoteDescription() const override { return inner_->remoteDescription(); }
    // Writes waiting for the gate: the connection's send task has taken their frame off its queue.
    int held() {
        std::lock_guard<std::mutex> guard(lock_);
        return held_;
    }
    void setOpen(bool open) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            open_ = open;
        }
        changed_.notify_all();
    }

private:
    std::shared_ptr<TransportStream> inner_;
    const std::function<void()> told_;
    // Mutable so that the const queuedByteCount() can lock it.
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = true;
    int held_ = 0;
    bool paced_ = false;
    int64_t writing_ = 0; // the length of the write in progress, when paced
    int64_t unread_ = 0;  // what the reader has not taken of it
};

// The client's end of the stream, counting the writes its connection has made: one a frame.
class CountedStream final : public TransportStream {
public:
    // `changed` is told after each write, on the writing thread.
    CountedStream(std::shared_ptr<TransportStream> inner, std::function<void()> changed)
        : inner_(std::move(inner)), told_(std::move(changed)) {}
    TransportCapabilities capabilities() const override { return inner_->capabilities(); }
    // The count goes up after the inner stream has taken the bytes, and the callback comes last. A
    // test woken by it finds a count that covers frames already on the stream, in the order they
    // were written.
    void send(ByteView bytes) override {
        inner_->send(bytes);
        ++written_;
        told_();
    }
    int64_t queuedByteCount() const override { return inner_->queuedByteCount(); }
    std::optional<Bytes> receive() override { return inner_->receive(); }
    void close() override { inner_->close(); }
    std::string remoteDescription() const override { return inner_->remoteDescription(); }
    uint64_t written() const { return written_; }

private:
    std::shared_ptr<TransportStream> inner_;
    const std::function<void()> told_;
    // Written on the connection's thread and read on the test's, with no lock around either.
    std::atomic<uint64_t> written_{0};
};

// A ManualQueue standing in for the main thread or the session queue. Both run on the test's thread, so each
// counts as current only while one of its own tasks runs; a post from any thread tells `posted`, which wakes a
// test waiting for another thread.
class TestQueue final : public MainQueue {
public:
    explicit TestQueue(std::function<void()> posted) : posted_(std::move(posted)) {}
    void post(Task task) override {
        // Queued before posted_ is called, so that a waiting test, once woken, finds the task in
        // the queue. The other way round it could look too early and go back to sleep.
        queue_.post(confined(std::move(task)));
        posted_();
    }
    TimerId postAfter(std::chrono::nanoseconds delay, Task task) override {
        const TimerId id = queue_.postAfter(delay, confined(std::move(task)));
        posted_();
        return id;
    }
    bool cancel(TimerId id) override { return queue_.cancel(id); }
    // The inner queue alone could not tell the main thread from the session's, since both run on
    // the test's thread. The count adds whether a task of this queue is on the stack.
    bool isCurrent() const override { return running_ > 0 && queue_.isCurrent(); }

    size_t runUntilIdle() { return queue_.runUntilIdle(); }
    size_t runDue(size_t limit) { return queue_.runDue(limit); }
    size_t advance(std::chrono::nanoseconds by) { return queue_.advance(by); }
    size_t pendingCount() const { return queue_.pendingCount(); }
    void close() { queue_.close(); }

private:
    // Wraps a task so that isCurrent() holds while it runs. A count rather than a flag, so that a
    // task that runs its queue again from within stays current after the inner task has ended. The
    // wrapper keeps a plain pointer to the queue, which must outlive it.
    Task confined(Task task) {
        return [this, task = std::move(task)] {
            ++running_;
            task();
            --running_;
        };
    }

    ManualQueue queue_;
    const std::function<void()> posted_;
    std::atomic<int> running_{0};
};

// 4096 in decimal, which is how it appears in the log lines and display requests the tests compare
// with, such as "remove 4096".
constexpr uint32_t virtualID = 0x1000;
constexpr uint32_t builtinID = 7;
// Pixels, scale and refresh rate. At scale 2 these 2048x1536 pixels are the 1024x768 points that
// the session logs for the virtual display.
const DisplayGeometry tablet{2048, 1536, 2, 60};

// The defaults make a hello the session accepts: version 1 alone, both codecs, and a geometry it
// can show. A test passes just the part it wants different.
ControlChannel::Hello hello(std::vector<std::string> features = {"clock/sync", "input/absolute", "input/keyboard",
                                                                 "input/scroll", "video/h264", "video/hevc"},
                            DisplayGeometry display = tablet, int64_t versionMin = 1, int64_t versionMax = 1) {
    ControlChannel::Hello message;
    message.versionMin = versionMin;
    message.versionMax = versionMax;
    message.deviceID = "device";
    message.clientName = "Anna's iPad";
    message.features = std::move(features);
    message.display = display;
    return message;
}

// One pool of 16 pictures for each size, kept for the whole process and shared between fixtures.
// The scripted encoder keeps what it is given, so tests that capture long runs bring pools of
// their own instead of drawing on this one. The map has no lock: call this on the test's thread.
std::shared_ptr<CaptureFrame> picture(int64_t width, int64_t height) {
    static std::map<std::pair<int64_t, int64_t>, std::shared_ptr<CaptureFramePool>> pools;
    auto& pool = pools[{width, height}];
    if (!pool) pool = std::make_shared<CaptureFramePool>(width, height, 16);
    return pool->acquire();
}

class HostSessionTest : public ::testing::Test {
public:
    // Builds both ends of the connection and starts the client's. The callbacks take a copy of the
    // inbox pointer and not the fixture, because the connection's threads can still call them
    // while the fixture is being destroyed.
    HostSessionTest() {
        auto [hostCipher, clientCipher] = kestrune::testing::TestRecordCipher::makePair();
        auto [hostEnd, clientEnd] = FakeTransportStream::makePair("tablet", "host");
        // The gate sits under the host's connection, so holding it makes the frames the session
        // sends pile up there while the client's own frames still get through.
        gate = std::make_shared<GatedStream>(hostEnd, [inbox = inbox] { inbox->poke(); });
        hostConnection = std::make_shared<SessionConnection>(gate, hostCipher, Channel::Direction::clientToHost);
        clientStream = std::make_shared<CountedStream>(clientEnd, [inbox = inbox] { inbox->poke(); });
        client = std::make_shared<SessionConnection>(clientStream, clientCipher, Channel::Direction::hostToClient);
        // The frame and the change count are updated under one lock, so await() cannot see the new
        // count without the frame behind it. The notification comes after the lock is released, so
        // the woken test can take it at once.
        client->onFrame = [inbox = inbox](Frame frame) {
            {
                std::lock_guard<std::mutex> guard(inbox->lock);
                inbox->received.push_back(std::move(frame));
                ++inbox->changes;
            }
            inbox->changed.notify_all();
        };
        client->onClose = [inbox = inbox](std::exception_ptr) {
            {
                std::lock_guard<std::mutex> guard(inbox->lock);
                inbox->closed = true;
                ++inbox->changes;
            }
            inbox->changed.notify_all();
        };
        // Started after both callbacks are set, so no frame and no closing can arrive without one
        // to receive it.
        client->start();
        // The virtual display is already on offer to capture before the session has made it, so
        // the lookup succeeds at the first try. Tests of a late or absent display replace this
        // list before the hello.
        capture->setDisplays({CaptureDisplay{virtualID, {0, 0, 2048, 1536}}, CaptureDisplay{builtinID, {0, 0, 1, 1}}});
        // The fixtures of a process share one log file. The running number gives each a marker
        // line of its own, and newLog() starts reading behind it.
        static int fixtures = 0;
        marker = "test: fixture " + std::to_string(++fixtures);
        hostLog(marker);
    }

    // Ends in an order that lets the threads finish: first the session with its queues still
    // running, then both connections, and the queues last. If a test has ended its session
    // already, ended is above zero and the wait returns at once.
    ~HostSessionTest() override {
        if (session) {
            session->stop(GoodbyeReason::userQuit);
            until([&] { return ended > 0; });
        }
        client->close();
        hostConnection->close();
        settle();
        // What the connection's threads still post as they end holds the session, which holds the queues.
        main->close();
        // Closing the queues breaks the loop of ownership in which a queued task holds the session
        // and the session holds the queue.
        sessionQueue->close();
    }

    void makeSession(HostSession::Settings settings = {}, std::string hostName = "Studio",
                     SessionPeer peer = SessionPeer{Bytes(32, 1), "ABCDEFGHJKMNP", "Anna's iPad", true}) {
        makeSessionWith(encoder, settings, std::move(hostName), std::move(peer));
    }
    // Wires the session to the fakes and starts it. Anything a test wants different from the
    // start, such as captureGranted, display failures or the list of capturable displays, has to
    // be set before the step that reads it, in most tests before this call.
    void makeSessionWith(std::shared_ptr<EncoderBackend> encoderBackend, HostSession::Settings settings = {},
                         std::string hostName = "Studio",
                         SessionPeer peer = SessionPeer{Bytes(32, 1), "ABCDEFGHJKMNP", "Anna's iPad", true}) {
        HostSession::Environment environment;
        environment.main = main;
        environment.displays = displays;
        environment.capture = capture;
        // Read at the moment the session asks, through the fixture. The same holds for the
        // explainer count below, so the fixture must outlive the session's use of them.
        environment.screenCaptureAccess = [this] { return captureGranted; };
        environment.presentScreenRecordingExplainer = [this] { ++explainers; };
        environment.windows = windows;
        environment.poster = poster;
        environment.inputPermissions = permissions;
        environment.encoderBackend = std::move(encoderBackend);
        environment.sessionQueue = sessionQueue;
        session = HostSession::create(environment, hostConnection, std::move(peer), std::move(hostName),
                                      "HOSTFINGERPRT", settings);
        // The callbacks may come from the session's queue: they hold the inbox, not the fixture.
        session->onStatus = [inbox = inbox](std::string status) { inbox->record("status " + status); };
        session->onReport = [inbox = inbox](LatencyReport) { inbox->record("report"); };
        session->onStreaming = [inbox = inbox](bool streaming) {
            inbox->record(streaming ? "streaming" : "not streaming");
        };
        session->onDegraded = [inbox = inbox](std::string notice) { inbox->record("degraded " + notice); };
        // Checks at the moment of the callback that the virtual display is already gone. A list
        // with no requests also passes, since a session refused before its set-up had no display
        // to remove. Otherwise the event gets a different text, and tests that count "ended" fail.
        session->onEnded = [inbox = inbox, displays = displays] {
            bool removed = false;
            for (const auto& request : displays->requests())
                removed = removed || request == "remove 4096";
            inbox->record(removed || displays->requests().empty() ? "ended" : "ended with the display still there");
            // Raised after the event is recorded, so a test that has seen ended above zero also
            // finds the event.
            ++inbox->ended;
        };
        // Last, so that every callback above is in place before the session can make its first
        // report.
        session->start();
    }

    std::vector<std::string> eventsSoFar() {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }

    // Runs the main thread's and the session's tasks until neither has one left that is due.
    void settle() {
        // The sum runs both queues in every round, where || would skip the session's after a busy
        // main queue. A task on one can post to the other, so the rounds go on until one passes in
        // which neither ran anything.
        while (main->runUntilIdle() + sessionQueue->runUntilIdle() > 0) {
        }
    }
    // Runs one task that is due, the main thread's first; false when neither queue has one.
    bool runOne() { return main->runDue(1) > 0 || sessionQueue->runDue(1) > 0; }
    // Waits, running neither queue, until `happened` holds, each time another thread (the connection's, the
    // capturer's, the encoder's) has handed something over; false only when nothing makes it hold for 10 s.
    bool await(const std::function<bool()>& happened) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            uint64_t seen = 0;
            {
                std::lock_guard<std::mutex> guard(lock);
                // Read before the condition is tested. If the count is 7 here and a frame makes it
                // 8 while happened() runs, the wait below sees 8 != 7 and returns at once; read
                // afterwards, that change would be missed and the test would sleep to the
                // deadline.
                seen = inbox->changes;
            }
            if (happened()) return true;
            std::unique_lock<std::mutex> guard(lock);
            if (!changed.wait_until(guard, deadline, [&] { return inbox->changes != seen; })) {
                // happened() often takes this same lock, through receivedCount() for example, so
                // it must be free before the last look after the timeout.
                guard.unlock();
                return happened();
            }
        }
    }
    // Settles until `done` holds, waiting for the other threads in between.
    bool until(const std::function<bool()>& done) {
        // The queues run on each look, on the test's thread. Work that another thread posts wakes
        // await(), and the next look carries it out before asking again.
        return await([&] {
            settle();
            return done();
        });
    }
    // The host's connection has written everything the session gave it. Its count drops after the stream took the
    // bytes, which nothing announces: this alone looks again every millisecond.
    bool untilAllSent() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (hostConnection->queuedByteCount() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        // Handing over the last bytes may have posted tasks. They run here, so the caller goes on
        // with idle queues as well as an empty connection.
        settle();
        return hostConnection->queuedByteCount() == 0;
    }

    // Moves the clock and the main thread's timers on together, in steps of at most 10 ms, as real time would.
    void advance(std::chrono::nanoseconds by) {
        // An advance of 25 ms goes as 10, 10 and 5 ms. The session's tasks run after each step, so
        // a timer that sets another sees times close to the real ones and not one jump over both.
        for (auto done = std::chrono::nanoseconds(0); done < by;) {
            const auto step = std::min<std::chrono::nanoseconds>(10ms, by - done);
            // The clock moves before the timers, so a timer's task that asks for the time gets the
            // one at which it is due. Timers of the session queue are not moved here.
            clock.advance(uint64_t(step.count()));
            main->advance(step);
            settle();
            done += step;
        }
    }

    size_t receivedCount() {
        std::lock_guard<std::mutex> guard(lock);
        return received.size();
    }
    // A copy, since the connection's thread may append to the vector while the test walks through
    // it.
    std::vector<Frame> receivedFrames() {
        std::lock_guard<std::mutex> guard(lock);
        return received;
    }
    Frame waitForFrame(size_t index) {
        EXPECT_TRUE(until([&] { return receivedCount() > index; })) << "no frame " << index;
        auto frames = receivedFrames();
        return index < frames.size() ? frames[index] : Frame{};
    }
    // The first welcome received, accepted or refusing. Empty means that none has come yet, so it
    // also serves as a condition to wait for. Frames of other channels are passed over before
    // decoding, as their type numbers mean something else there.
    std::optional<ControlChannel::Welcome> welcome() {
        for (const auto& frame : receivedFrames()) {
            if (frame.channel != Channel::control) continue;
            auto message = ControlChannel::decodeClientBound(frame);
            if (message && std::holds_alternative<ControlChannel::Welcome>(*message))
                return std::get<ControlChannel::Welcome>(*message);
        }
        return std::nullopt;
    }
    std::vector<std::string> goodbyes() {
        std::vector<std::string> reasons;
        for (const auto& frame : receivedFrames()) {
            if (frame.channel != Channel::control) continue;
            auto message = ControlChannel::decodeClientBound(frame);
            if (message && std::holds_alternative<ControlChannel::Goodbye>(*message))
                reasons.push_back(std::get<ControlChannel::Goodbye>(*message).reason);
        }
        return reasons;
    }
    // The pictures alone: the format message shares the channel but has no frame in it and is
    // passed over. Counts from here are therefore lower than those from receivedFrames().
    std::vector<VideoFrame> videoFrames() {
        std::vector<VideoFrame> frames;
        for (const auto& frame : receivedFrames()) {
            if (frame.channel != Channel::video) continue;
            auto message = VideoChannel::decodeClientBound(frame);
            if (message && message->frame()) frames.push_back(*message->frame());
        }
        return frames;
    }
    // The lines written since this fixture was made. The marker is compared as a whole line, so
    // "test: fixture 1" does not match "test: fixture 12". Without a marker in the file the result
    // is empty.
    std::vector<std::string> newLog() {
        auto lines = logLines();
        auto start = std::find(lines.begin(), lines.end(), marker);
        return std::vector<std::string>(start == lines.end() ? lines.end() : start + 1, lines.end());
    }
    bool logged(const std::string& line) {
        auto lines = newLog();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool loggedStartingWith(const std::string& prefix) {
        for (const auto& line : newLog())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }

    // Counts before sending, so said is never behind what the stream may already have written.
    // Frames sent past this method would make roundTrip() ping too early.
    void say(const Frame& frame) {
        ++said;
        client->send(frame);
    }
    // A ping behind what was said: once its pong is back, the session has handled everything before it. It goes
    // out once the rest is on the stream: beside a frame of a later channel still waiting, it would go first.
    void roundTrip() {
        // An ASSERT in a helper leaves the helper alone: the test that called it goes on with a
        // failure recorded.
        ASSERT_TRUE(await([&] { return clientStream->written() >= said; }));
        // Each ping has a token of its own, and the search below goes by it. An older pong among
        // the received frames therefore cannot end the wait.
        const uint64_t token = ++pings;
        say(ControlChannel::clockPing(token));
        ASSERT_TRUE(until([&] {
            for (const auto& frame : receivedFrames()) {
                if (frame.channel != Channel::control) continue;
                auto message = ControlChannel::decodeClientBound(frame);
                if (message && std::holds_alternative<ControlChannel::ClockPong>(*message) &&
                    std::get<ControlChannel::ClockPong>(*message).clientTime == token)
                    return true;
            }
            return false;
        }));
    }
    void sayHello(const ControlChannel::Hello& message = hello()) { say(ControlChannel::hello(message)); }

    // Hello, welcome, injector, encoder and video format, capture running.
    void startStreaming(HostSession::Settings settings = {}) {
        makeSession(settings);
        sayHello();
        // Waits for the capture as well as for the welcome, because the two become true on
        // different paths and a picture can be delivered only to a running capture.
        ASSERT_TRUE(until([&] { return capture->running() && welcome(); }));
    }
    // A captured picture reaches the encoder.
    void capturePicture(uint64_t at, std::shared_ptr<CaptureFrame> frame = picture(2048, 1536)) {
        CaptureSample sample;
        sample.status = CaptureSample::Status::complete;
        sample.frame = std::move(frame);
        // Writes into the frame that was passed in. A caller that hands over one frame twice
        // changes the time of the first capture as well.
        sample.frame->captureNanoseconds = at;
        sample.presentationNanoseconds = at;
        // A false return means the capture did not take the picture. Checking it here keeps a test
        // from waiting for an encoder submission that cannot come.
        ASSERT_TRUE(capture->deliver(std::move(sample)));
        capture->drain(); // the capturer's thread has handed the picture to the session queue
        settle();
    }
    // Plays the encoder's answer to a submitted picture. Status 0 with a sample is a finished
    // frame, and a nonzero status without one is a failure inside the encoder. The session has
    // dealt with it when this returns.
    void deliverEncoded(int32_t status, std::optional<EncodedSample> sample) {
        encoder->deliver(status, std::move(sample));
        settle();
    }
    // The two short parameter sets travel with the sample's format. A test can count them in the
    // frame the client receives to see that they came across.
    static EncodedSample keyframe(size_t bytes = 100) {
        auto format = std::make_shared<FormatDescription>();
        format->parameterSets = {Bytes{0x67, 1}, Bytes{0x68, 2}};
        return FakeEncoderBackend::keyframe(Bytes(bytes, 0x11), format);
    }

    // What the client reports on its connection's threads, and the session's callbacks on the test's.
    struct Inbox {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<Frame> received;
        std::atomic<bool> closed{false};
        std::vector<std::string> events;
        std::atomic<int> ended{0};
        // Compared for inequality alone, so any number of changes between two looks counts as one
        // reason to look again.
        uint64_t changes = 0; // what other threads have done, counted for a test waiting on them
        // Leaves the change count as it is: these callbacks run inside tasks that the test's
        // thread is working through, and that thread looks at its condition again by itself
        // afterwards.
        void record(std::string event) {
            std::lock_guard<std::mutex> guard(lock);
            events.push_back(std::move(event));
        }
        void poke() {
            {
                std::lock_guard<std::mutex> guard(lock);
                ++changes;
            }
            changed.notify_all();
        }
    };
    // Must stay the first of these members. Members are initialised in the order they are
    // declared, and the references below, as well as the callbacks of both queues, are made from
    // it.
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    std::mutex& lock = inbox->lock;
    std::condition_variable& changed = inbox->changed;
    std::vector<Frame>& received = inbox->received;
    std::atomic<bool>& clientClosed = inbox->closed;
    std::vector<std::string>& events = inbox->events;
    std::atomic<int>& ended = inbox->ended;
    ManualClock clock;
    std::shared_ptr<TestQueue> main = std::make_shared<TestQueue>([inbox = inbox] { inbox->poke(); });
    std::shared_ptr<TestQueue> sessionQueue = std::make_shared<TestQueue>([inbox = inbox] { inbox->poke(); });
    std::shared_ptr<FakeDisplayServer> displays = FakeDisplayServer::make();
    std::shared_ptr<FakeCaptureSystem> capture = std::make_shared<FakeCaptureSystem>();
    std::shared_ptr<FakeEncoderBackend> encoder = std::make_shared<FakeEncoderBackend>();
    std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
    std::shared_ptr<FakeEventPoster> poster = std::make_shared<FakeEventPoster>();
    std::shared_ptr<GrantingProbe> permissions = std::make_shared<GrantingProbe>();
    bool captureGranted = true;
    int explainers = 0;

    std::shared_ptr<GatedStream> gate;
    std::shared_ptr<CountedStream> clientStream;
    uint64_t said = 0; // frames the client was given to send
    std::shared_ptr<SessionConnection> hostConnection;
    std::shared_ptr<SessionConnection> client;
    std::shared_ptr<HostSession> session;

    // Far from the small numbers that tests write into pings by hand, so the tokens of roundTrip()
    // do not meet them.
    uint64_t pings = 1'000'000;
    std::string marker;
};

// A second session's world inside one test.
struct Fresh : HostSessionTest {
    // gtest leaves the body of a test abstract. An empty one makes the fixture a type that can be
    // created as a local variable, whose destructor ends its session at the end of the scope.
    void TestBody() override {}
};

// Hello

TEST_F(HostSessionTest, TheVersionWindowAcceptsOverlapsWithVersionOneOnly) {
    struct Case {
        int64_t min, max;
        std::optional<std::string> rejection;
    };
    // The host speaks version 1 alone. A window of 2 to 3 does not reach it, while 0 to 1 does
    // with its upper end, although the client also names a version the host does not have.
    const Case cases[] = {
        {2, 3, "client speaks v2\u2013v3, host speaks v1\u2013v1"},
        {0, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.min) + "-" + std::to_string(c.max));
        Fresh fresh;
        fresh.makeSession();
        fresh.sayHello(hello({"video/hevc"}, tablet, c.min, c.max));
        ASSERT_TRUE(fresh.until([&] { return fresh.welcome().has_value(); }));
        auto answer = *fresh.welcome();
        EXPECT_EQ(answer.accepted, !c.rejection);
        if (c.rejection) {
            EXPECT_EQ(answer.reason, "version");
            EXPECT_TRUE(fresh.logged("session: rejected (version) — " + *c.rejection));
        }
    }
}

TEST_F(HostSessionTest, AnUnpairedPeerGetsABareRejectionAndTheConnectionFinishes) {
    // The false at the end marks the peer as not paired. The rest of the test expects an answer
    // that gives away no more than the host's name, the version and the reason.
    makeSession({}, "Studio", SessionPeer{Bytes(32, 2), "ZZZZZZZZZZZZZ", "Guest", false});
    sayHello();
    ASSERT_TRUE(until([&] { return clientClosed && ended > 0; }));
    auto answer = welcome();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->accepted);
    EXPECT_EQ(answer->version, 1);
    EXPECT_TRUE(answer->features.empty());
    EXPECT_FALSE(answer->display);
    EXPECT_EQ(answer->reason, "unpaired");
    EXPECT_EQ(answer->hostName, "Studio");
    EXPECT_TRUE(logged("session: rejected (unpaired) — no pairing record for ZZZZZZZZZZZZZ"));
    // The refusing welcome is the last word. The connection closes behind it without a goodbye.
    EXPECT_TRUE(goodbyes().empty());
    EXPECT_TRUE(displays->requests().empty());
}

TEST_F(HostSessionTest, GeometryThatCannotBeShownOrStreamedIsRejectedBeforeAnyDisplayIsMade) {
    const std::string unsupported = "unsupported display geometry";
    auto odd = [](const std::string& size) {
        return "display size " + size + " cannot be streamed: width and height must be even";
    };
    // The first seven each have one value out of range. The last three are in range and fail on
    // parity: an odd width, an odd height, and then both. Those get the second message, which
    // names the size.
    const std::pair<DisplayGeometry, std::string> bad[] = {
        {{0, 1536, 2, 60}, unsupported},       {{16'385, 1536, 2, 60}, unsupported},
        {{2048, -1, 2, 60}, unsupported},      {{2048, 1536, 0, 60}, unsupported},
        {{2048, 1536, 5, 60}, unsupported},    {{2048, 1536, 2, 0}, unsupported},
        {{2048, 1536, 2, 241}, unsupported},   {{1281, 960, 1, 60}, odd("1281x960")},
        {{1280, 961, 1, 60}, odd("1280x961")}, {{2731, 2047, 2, 120}, odd("2731x2047")},
    };
    for (const auto& [geometry, detail] : bad) {
        SCOPED_TRACE(std::to_string(geometry.pixelWidth) + "x" + std::to_string(geometry.pixelHeight) + "@" +
                     std::to_string(geometry.scale) + " " + std::to_string(geometry.refreshRate));
        Fresh fresh;
        fresh.makeSession();
        fresh.sayHello(hello({"video/hevc"}, geometry));
        ASSERT_TRUE(fresh.until([&] { return fresh.clientClosed && fresh.ended > 0; }));
        auto answer = fresh.welcome();
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->accepted);
        // The client is told no more than "internal". The detail that tells the cases apart goes
        // to the host's log, checked next.
        EXPECT_EQ(answer->reason, "internal");
        EXPECT_TRUE(fresh.logged("session: rejected (internal) — " + detail));
        EXPECT_TRUE(fresh.goodbyes().empty());
        EXPECT_TRUE(fresh.displays->requests().empty());
        EXPECT_TRUE(fresh.encoder->createdCodecs().empty());
        // Not even a search for the display was begun, so the refusal comes before the whole
        // set-up and not in the middle of it.
        EXPECT_EQ(fresh.capture->lookupCount(), 0);
    }
}

TEST_F(HostSessionTest, NegotiationKeepsKnownFeaturesLogsTheRestAndAsksForTheOnlyOfferedCodec) {
    // The settings prefer HEVC while the hello below offers H.264 alone, so the offer has to win
    // over the preference.
    makeSession(HostSession::Settings{VideoCodec::hevc, 40'000'000, 60, false});
    // The second feature carries a line break, and what follows it looks like a log line of the
    // session. The log must show the break as the two characters \n, leaving one line that cannot
    // be taken for two.
    sayHello(hello({"video/h264", "x/new\nsession: forged"}));
    ASSERT_TRUE(until([&] { return capture->running() && welcome(); }));
    EXPECT_EQ(welcome()->features, std::vector<std::string>{"video/h264"});
    EXPECT_TRUE(logged("session: client offered features this build does not know: x/new\\nsession: forged"));
    EXPECT_TRUE(logged("session: negotiated set is missing clock/sync, input/absolute, input/keyboard, video/hevc"));
    EXPECT_FALSE(loggedStartingWith("session: forged"));
    EXPECT_EQ(encoder->createdCodecs(), std::vector<VideoCodec>{VideoCodec::h264});
    EXPECT_TRUE(logged("session: videoFormat h264 2048x1536@2x"));

    // The rule on its own: one offered codec is taken whatever the preference, the preference
    // decides between two, and with none offered the preference stands.
    EXPECT_EQ(HostSession::codecFor({KestruneFeature::videoHEVC}, VideoCodec::h264), VideoCodec::hevc);
    EXPECT_EQ(HostSession::codecFor({KestruneFeature::videoHEVC, KestruneFeature::videoH264}, VideoCodec::h264),
              VideoCodec::h264);
    EXPECT_EQ(HostSession::codecFor({}, VideoCodec::hevc), VideoCodec::hevc);
}

TEST_F(HostSessionTest, ASecondHelloIsOnlyLogged) {
    startStreaming();
    sayHello();
    ASSERT_TRUE(until([&] { return logged("session: second hello ignored"); }));
    int creates = 0;
    // Each comparison adds 1 for a request that starts with "create" and 0 for another, so a
    // second hello that built a second display would give 2.
    for (const auto& request : displays->requests())
        creates += request.rfind("create", 0) == 0;
    EXPECT_EQ(creates, 1);
}

TEST_F(HostSessionTest, APeerChosenNameCannotForgeALogLine) {
    makeSession();
    auto message = hello();
    // Behind the line break stands exactly the line the session writes at its end. Written raw, it
    // would appear in the log while the session is still streaming.
    message.clientName = "iPad\nsession: ended, virtual display removed";
    sayHello(message);
    ASSERT_TRUE(until([&] { return capture->running(); }));
    EXPECT_TRUE(logged("session: ABCDEFGHJKMNP connected as \"iPad\\nsession: ended, virtual display removed\", "
                       "wants 2048x1536@2x"));
    ControlChannel::Goodbye forged;
    forged.reason = "idle\r\nlatency: 0";
    say(ControlChannel::goodbye(forged));
    ASSERT_TRUE(until([&] { return clientClosed && ended > 0; }));
    EXPECT_TRUE(logged("session: client goodbye (idle\\r\\nlatency: 0)"));
    int endings = 0;
    for (const auto& line : newLog())
        endings += line == "session: ended, virtual display removed";
    // The genuine ending is there once. A name that got through unescaped would make it two.
    EXPECT_EQ(endings, 1);
}

TEST_F(HostSessionTest, NoHelloWithinTenSecondsEndsWithAProtocolError) {
    makeSession();
    // No hello is sent. The two advances stop at 9.9 s and at 10.1 s, on either side of the limit,
    // so the test fails both for a timer that fires early and for one that does not fire.
    advance(9'900ms);
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(goodbyes().empty());
    advance(200ms);
    ASSERT_TRUE(until([&] { return clientClosed && ended > 0; }));
    EXPECT_EQ(goodbyes(), std::vector<std::string>{"protocol-error"});
}

// Display set-up

TEST_F(HostSessionTest, WithNothingToMirrorTheVirtualDisplayIsTheDesktopAndFramesFollowTheFormat) {
    startStreaming();
    EXPECT_TRUE(logged("session: virtual display 4096 1024x768 pt"));
    EXPECT_TRUE(logged("session: no physical display to mirror; display 4096 is the desktop"));
    EXPECT_TRUE(logged("session: pointer maps onto (0.0, 0.0, 2048.0, 1536.0) @2.0x"));
    EXPECT_TRUE(logged("session: capturing display 4096"));
    EXPECT_EQ(windows->opened, std::vector<uint32_t>{virtualID});
    auto answer = welcome();
    ASSERT_TRUE(answer && answer->accepted);
    EXPECT_EQ(answer->display, tablet);
    EXPECT_EQ(answer->hostFingerprint, "HOSTFINGERPRT");
    EXPECT_EQ(capture->started().at(0).configuration.width, 2048);

    // The capture time is followed to the client: 5,000 goes in with the picture and must come out
    // in the frame's captureTime below.
    capturePicture(5'000);
    ASSERT_EQ(encoder->submissions().size(), 1u);
    EXPECT_TRUE(encoder->submissions()[0].forceKeyframe);
    deliverEncoded(0, keyframe());
    ASSERT_TRUE(until([&] { return videoFrames().size() == 1; }));
    auto frames = receivedFrames();
    // Welcome, format and frame, in this order: the client needs the format before it can decode
    // the frame.
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].type, uint8_t(ControlChannel::MessageType::welcome));
    EXPECT_EQ(frames[1].channel, Channel::video);
    EXPECT_EQ(frames[1].type, uint8_t(VideoChannel::MessageType::format));
    auto first = videoFrames()[0];
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_TRUE(first.isKeyframe);
    EXPECT_EQ(first.captureTime, 5'000u);
    EXPECT_FALSE(first.followsDrop);
    EXPECT_EQ(first.parameterSets.size(), 2u);
    auto seen = eventsSoFar();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "status Streaming to Anna's iPad"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "streaming"), seen.end());
}

TEST_F(HostSessionTest, WithoutScreenRecordingTheClientIsRefusedAndTheExplainerShown) {
    captureGranted = false;
    makeSession();
    sayHello();
    ASSERT_TRUE(until([&] { return clientClosed && ended > 0; }));
    ASSERT_TRUE(welcome());
    EXPECT_EQ(welcome()->reason, "internal");
    EXPECT_TRUE(
        logged("session: rejected (internal) — this computer has not granted Kestrune permission to capture the "
               "screen"));
    EXPECT_TRUE(logged("session: refusing — no Screen Recording permission"));
    // The user sees one explanation although the client's refusal and the log line speak of the
    // same cause.
    EXPECT_EQ(explainers, 1);
    EXPECT_TRUE(displays->requests().empty());
}

TEST_F(HostSessionTest, AVirtualDisplayThatCannotBeMadeIsRefused) {
    // The failure is set before the session exists, so it meets the first attempt to create the
    // display.
    FakeDisplayServer::Failures failures;
    failures.createVirtual = true;
    displays->setFailures(failures);
    makeSession();
    sayHello();
    ASSERT_TRUE(until([&] { return clientClosed && ended > 0; }));
    EXPECT_TRUE(logged("session: could not create virtual display"));
    EXPECT_TRUE(logged("session: rejected (internal) — no virtual display"));
}

TEST_F(HostSessionTest, APhysicalDisplayIsMirroredAndRestoredAtTheEnd) {
    displays->plug({builtinID, 0x0610, true, true, "Built-in Display", Rect{0, 0, 1440, 900},
                    DisplayServer::Mode{1440, 900, 2880, 1800, 60}, 0});
    startStreaming();
    EXPECT_FALSE(loggedStartingWith("session: no physical display"));
    session->stop(GoodbyeReason::userQuit);
    ASSERT_TRUE(until([&] { return clientClosed && ended > 0; }));
    auto requests = displays->requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "mirror 7 of 4096"), requests.end());
    auto restore = std::find(requests.begin(), requests.end(), "restore");
    auto removal = std::find(requests.begin(), requests.end(), "remove 4096");
    ASSERT_NE(restore, requests.end());
    // Both positions are in one list, so the smaller one came first. The physical display has to
    // stop mirroring the virtual one before that is taken away.
    EXPECT_LT(restore, removal);
    EXPECT_EQ(goodbyes(), std::vector<std::string>{"user-quit"});
}

TEST_F(HostSessionTest, FailedMirroringFallsBackToTheBuiltInDisplayScaled) {
    displays->plug({builtinID, 0x0610, true, true, "Built-in Display", Rect{0, 0, 1440, 900},
                    DisplayServer::Mode{1440, 900, 2880, 1800, 60}, 0});
    FakeDisplayServer::Failures failures;
    // The virtual display can be made but not mirrored, which sends the set-up down its second
    // path: the built-in display is captured and the virtual one is removed again.
    failures.mirror[builtinID] = DisplayServer::configurationRefused;
    displays->setFailures(failures);
    startStreaming();
    EXPECT_TRUE(loggedStartingWith("session: mirroring failed: "));
    // The client's picture is 4:3 and this display 1440x900 points. At the full width of 1440 a
    // 4:3 rectangle is 1080 high, 180 more than the display, and centring it puts its top at (900
    // - 1080) / 2 = -90. The scale of 2 is 2880 pixels over 1440 points.
    EXPECT_TRUE(logged("session: scaled capture of display 7 (Built-in Display) 1440x900 pt (2880x1800 px, 60 Hz) "
                       "into 2048x1536 px"));
    // 4:3 over 16:10: the rectangle is as wide as needed at the display's full height... covering it.
    EXPECT_TRUE(logged("session: pointer maps onto (0.0, -90.0, 1440.0, 1080.0) @2.0x"));
    EXPECT_TRUE(logged("session: capturing display 7 (scaled)"));
    auto requests = displays->requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "remove 4096"), requests.end());
    EXPECT_EQ(capture->started().at(0).display.displayID, builtinID);
    EXPECT_EQ(capture->started().at(0).configuration.width, 2048);
    EXPECT_EQ(welcome()->display, tablet);
    auto seen = eventsSoFar();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "degraded mirroring refused; showing this computer's display scaled"),
              seen.end());
}

TEST_F(HostSessionTest, ADisplayThatNeverAppearsForCaptureEndsWithDisplayLost) {
    capture->setDisplays({});
    makeSession();
    sayHello();
    ASSERT_TRUE(until([&] { return welcome().has_value(); }));
    // The welcome has already gone out when the search for the display starts, so giving up ends
    // the session with a goodbye and not with a refusal. The 3.2 s are enough for the search to
    // run out.
    advance(3'200ms);
    ASSERT_TRUE(until([&] { return clientClosed && ended > 0; }));
    EXPECT_EQ(goodbyes(), std::vector<std::string>{"display-lost"});
    auto seen = eventsSoFar();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "degraded capture failed: display 4096 not available for capture"),
              seen.end());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "streaming"), seen.end());
    EXPECT_EQ(*windows->open, 0);
}

TEST_F(HostSessionTest, ASessionEndedWhileStreamingStartsLeavesNoCaptureNoWindowAndReportsNoStreaming) {
    capture->setDisplays({});
    makeSession();
    sayHello();
    ASSERT_TRUE(until([&] { return welcome().has_value(); }));
    // Leaves the search waiting between two tries, so that a timer is still pending when the
    // session is stopped.
    advance(500ms);
    // The display turns up just as the session ends: the lookup's next try finds it after the teardown.
    capture->setDisplays({CaptureDisplay{virtualID, {0, 0, 2048, 1536}}});
    session->stop(GoodbyeReason::userQuit);
    settle();
    // Lets that pending try come due after the teardown. It finds the display, and starting a
    // capture then would leave it running with nobody to stop it.
    advance(500ms);
    ASSERT_TRUE(until([&] { return clientClosed && ended > 0; }));
    EXPECT_FALSE(capture->running());
    EXPECT_EQ(*windows->open, 0);
    auto seen = eventsSoFar();
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "streaming"), seen.end());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "not streaming"), 1);
}

TEST_F(HostSessionTest, AStopAtAnyStepOfTheSetUpStopsCaptureBeforeTheDisplayGoesAndLeavesNoWindow) {
    // Stops the session after 0, 1, 2 and more tasks until the set-up runs out of them. With a
    // set-up of twelve tasks, rounds 0 to 12 stop at each point of it and round 13 finds too few
    // and is the last.
    for (int steps = 0;; ++steps) {
        SCOPED_TRACE(std::to_string(steps) + " steps of the set-up before the stop");
        Fresh fresh;
        fresh.makeSession();
        // Keeps the fixture's own callback and runs it after the added check, so the events and
        // the ended count stay as in other tests. The local name hides the fixture's counter of
        // the same name.
        auto ended = fresh.session->onEnded;
        fresh.session->onEnded = [&, ended] {
            EXPECT_FALSE(fresh.capture->running()) << "the display went while it was being captured";
            ended();
        };
        fresh.sayHello();
        // await() and not until(), which would run the queues: the hello's first task must still
        // be waiting when the steps are counted.
        ASSERT_TRUE(fresh.await([&] { return fresh.sessionQueue->pendingCount() > 0; }));
        int ran = 0;
        while (ran < steps && fresh.runOne())
            ++ran;
        fresh.session->stop(GoodbyeReason::userQuit);
        ASSERT_TRUE(fresh.until([&] { return fresh.ended > 0; }));
        EXPECT_FALSE(fresh.capture->running());
        EXPECT_EQ(*fresh.windows->open, 0);
        auto seen = fresh.eventsSoFar();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "ended"), 1);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "not streaming"), 1);
        // The start of streaming may or may not have been reported, depending on the step. The end
        // of it is reported once in either case.
        EXPECT_LE(std::count(seen.begin(), seen.end(), "streaming"), 1);
        if (ran < steps) break; // the set-up had ended before the stop
    }
}

TEST_F(HostSessionTest, AWelcomeThatCannotBeEncodedClosesTheConnection) {
    // The byte 0xff cannot occur in UTF-8, so a host name with it cannot be put into the message.
    makeSession({}, "Studio \xff");
    sayHello();
    ASSERT_TRUE(until([&] { return clientClosed && ended > 0; }));
    EXPECT_TRUE(logged("session: could not encode welcome"));
    EXPECT_FALSE(welcome());
    EXPECT_FALSE(capture->running());
}

// Control

TEST_F(HostSessionTest, KeyframeRequestsAreThrottledTo100Milliseconds) {
    struct Case {
        std::chrono::milliseconds apart;
        int forced;
    };
    // Two requests 50 ms apart give one keyframe, as the second falls within 100 ms of the first.
    // At 150 ms apart both are granted.
    for (const Case& c : {Case{50ms, 1}, Case{150ms, 2}}) {
        SCOPED_TRACE(c.apart.count());
        Fresh fresh;
        fresh.startStreaming();
        fresh.capturePicture(1); // the session's first keyframe
        fresh.deliverEncoded(0, keyframe());
        int forced = 0;
        for (int request = 0; request < 2; ++request) {
            // Moves the clock alone. The main queue's timers stand still, so none of them can add
            // a submission between the two requests.
            if (request) fresh.clock.advance(uint64_t(std::chrono::nanoseconds(c.apart).count()));
            fresh.say(VideoChannel::requestKeyframe());
            // The request has to reach the session before the next picture does, or that picture
            // would be submitted without it.
            fresh.roundTrip();
            fresh.capturePicture(uint64_t(10 + request));
            const bool force = fresh.encoder->submissions().back().forceKeyframe;
            forced += force;
            fresh.deliverEncoded(0, force ? keyframe() : FakeEncoderBackend::deltaFrame(Bytes(10, 1)));
        }
        EXPECT_EQ(forced, c.forced);
    }
}

TEST_F(HostSessionTest, AKeyframeRequestOnAStillScreenEncodesTheLastPictureAgain) {
    startStreaming();
    capturePicture(1);
    deliverEncoded(0, keyframe());
    capturePicture(2);
    deliverEncoded(0, FakeEncoderBackend::deltaFrame(Bytes(10, 1)));
    ASSERT_EQ(encoder->submissions().size(), 2u);
    // Puts 200 ms between the first keyframe and the request, so the throttle cannot be what holds
    // the request back.
    clock.advance(200'000'000);
    say(VideoChannel::requestKeyframe());
    roundTrip();
    advance(40ms);
    ASSERT_EQ(encoder->submissions().size(), 3u);
    EXPECT_TRUE(encoder->submissions()[2].forceKeyframe);
    // The same buffer as the second submission: with no new picture captured, the session has kept
    // the last one and hands it in again.
    EXPECT_EQ(encoder->submissions()[2].pixelBuffer, encoder->submissions()[1].pixelBuffer);
}

TEST_F(HostSessionTest, AFrameLostInTheEncoderOrTheCodecMarksTheNextAsFollowingADropAndForcesAKeyframe) {
    startStreaming();
    capturePicture(1);
    deliverEncoded(0, keyframe());
    capturePicture(2);
    deliverEncoded(-1, std::nullopt); // failed inside the encoder: nothing comes back
    capturePicture(3);                // the encoder may still be at work on it
    // Still two: the failed frame has left the session unsure of the encoder, and the third
    // picture is passed over. After another 300 ms on the clock the fourth goes in, as a keyframe.
    EXPECT_EQ(encoder->submissions().size(), 2u);
    clock.advance(300'000'000);
    capturePicture(4);
    ASSERT_EQ(encoder->submissions().size(), 3u);
    EXPECT_TRUE(encoder->submissions().back().forceKeyframe);
    deliverEncoded(0, keyframe());
    ASSERT_TRUE(until([&] { return videoFrames().size() == 2; }));
    EXPECT_FALSE(videoFrames()[0].followsDrop);
    EXPECT_TRUE(videoFrames()[1].followsDrop);
    EXPECT_TRUE(videoFrames()[1].isKeyframe);

    // A parameter set longer than the message can carry: that frame is not sent, and the next one says so.
    capturePicture(5);
    auto format = std::make_shared<FormatDescription>();
    // Encoding this frame's message fails after its number has been given out. Frames 1 and 2 were
    // sent, this one would have been 3, and the next one the client sees is therefore 4.
    format->parameterSets = {Bytes(70'000, 0x67)};
    deliverEncoded(0, FakeEncoderBackend::keyframe(Bytes(10, 1), format));
    EXPECT_TRUE(until([&] { return logged("session: could not encode frame 3"); }));
    capturePicture(6);
    EXPECT_TRUE(encoder->submissions().back().forceKeyframe);
    deliverEncoded(0, keyframe());
    ASSERT_TRUE(until([&] { return videoFrames().size() == 3; }));
    EXPECT_EQ(videoFrames()[2].sequence, 4u);
    EXPECT_TRUE(videoFrames()[2].followsDrop);
}

TEST_F(HostSessionTest, MicAudioAndClipboardAreIgnoredAndSystemAudioEndsTheSession) {
    makeSession();
    say(Frame{Channel::micAudio, 1, Bytes{1, 2}});
    say(Frame{Channel::clipboard, 1, Bytes{3}});
    say(ControlChannel::clockPing(42));
    // One frame has come back, the pong, so the two ignored channels produced no answer. It also
    // shows that a ping is answered before any hello.
    ASSERT_TRUE(until([&] { return receivedCount() == 1; }));
    auto pong = ControlChannel::decodeClientBound(receivedFrames()[0]);
    ASSERT_TRUE(pong && std::holds_alternative<ControlChannel::ClockPong>(*pong));
    EXPECT_EQ(std::get<ControlChannel::ClockPong>(*pong).clientTime, 42u);
    // Exact equality works because the clock stands still unless a test moves it.
    EXPECT_EQ(std::get<ControlChannel::ClockPong>(*pong).hostTime, clock.now());

    // The connection's own frame check refuses a client frame on this host-to-client channel first.
    say(Frame{Channel::systemAudio, 1, Bytes{}});
    ASSERT_TRUE(until([&] { return clientClosed && ended > 0; }));
    EXPECT_TRUE(loggedStartingWith("session: connection closed ("));
}

TEST_F(HostSessionTest, InputBeforeTheDisplayExistsIsDroppedAndLaterInputIsInjected) {
    makeSession();
    // The same event is sent twice, before the hello and after the set-up, so its content cannot
    // be the reason for the different outcomes.
    InputEvent move{1, 1, InputMessage(InputMessage::PointerMove{0.5f, 0.5f})};
    say(InputCodec::encode(move));
    ASSERT_TRUE(until([&] { return logged("session: input frame before the display exists, dropped"); }));
    sayHello();
    ASSERT_TRUE(until([&] { return capture->running(); }));
    say(InputCodec::encode(move));
    ASSERT_TRUE(until([&] { return !poster->events().empty(); }));
}

TEST_F(HostSessionTest, InputSentOnceThePointerMappingIsLoggedIsTakenAndTheEndGivesThePosterBack) {
    InputEvent move{1, 1, InputMessage(InputMessage::PointerMove{0.5f, 0.5f})};
    bool sentEarly = false;
    // A client that acts on the line the moment it is written, while the set-up goes on.
    permissions->whenAsked = [&] {
        // The set-up may ask more than once, and the first time may come before the line is
        // written. The frame is sent once, at the first question after it.
        if (sentEarly || !loggedStartingWith("session: pointer maps onto")) return;
        sentEarly = true;
        const size_t pending = sessionQueue->pendingCount();
        say(InputCodec::encode(move));
        // The frame crosses the connection's own thread; the session queue takes it here, mid-set-up.
        ASSERT_TRUE(await([&] { return sessionQueue->pendingCount() > pending; }));
        // Runs session tasks inside a task of the main queue, as two real threads would overlap.
        // This is the reason that each TestQueue keeps its own idea of which task is current.
        sessionQueue->runUntilIdle();
    };
    makeSession();
    sayHello();
    ASSERT_TRUE(until([&] { return capture->running(); }));
    EXPECT_TRUE(loggedStartingWith("session: pointer maps onto"));
    EXPECT_FALSE(logged("session: input frame before the display exists, dropped"));
    EXPECT_EQ(poster->endsOfInput(), 0);

    session->stop(GoodbyeReason::userQuit);
    ASSERT_TRUE(until([&] { return ended > 0; }));
    EXPECT_EQ(poster->endsOfInput(), 1);
}

TEST_F(HostSessionTest, QualityHintsCapTheEncoderBelowTheSendQueueRateWithoutOverflow) {
    makeSession();
    ControlChannel::QualityHint early;
    early.maxBitrateKbps = 5000;
    say(ControlChannel::qualityHint(early));
    ASSERT_TRUE(until([&] { return logged("session: client asked for at most 5000 kbps"); }));
    sayHello();
    ASSERT_TRUE(until([&] { return capture->running(); }));
    // The early hint was logged but is not passed to the encoder that is made later, so the count
    // of bitrates starts from zero for the cases below.
    EXPECT_TRUE(encoder->bitrates().empty());

    struct Case {
        int64_t kbps;
        int64_t expected;
    };
    // A hint of 5,000 kbps becomes 5,000,000 bit/s. The largest value stops at the limit instead
    // of wrapping when multiplied by 1,000, and is then capped at the 40,000,000 of the setting.
    // The smallest stays at the lower limit for the same reason, and 0 passes as 0.
    const Case cases[] = {{5000, 5'000'000},
                          {std::numeric_limits<int64_t>::max(), 40'000'000},
                          {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
                          {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kbps);
        ControlChannel::QualityHint hint;
        hint.maxBitrateKbps = c.kbps;
        hint.maxFPS = 30;
        // Taken before the hint goes out, so the wait is for one further entry and cannot end on
        // that of an earlier case.
        size_t before = encoder->bitrates().size();
        say(ControlChannel::qualityHint(hint));
        ASSERT_TRUE(until([&] { return encoder->bitrates().size() == before + 1; }));
        EXPECT_EQ(encoder->bitrates().back(), c.expected);
    }
    EXPECT_TRUE(logged("session: client asked for at most 30 fps"));
}

// Send queue

TEST_F(HostSessionTest, TheSendQueueResetsSkipsAndStepsTheBitrate) {
    startStreaming();
    // Compares the start and the end of the line and leaves out the byte count between them, which
    // includes what the connection adds to each frame.
    auto bitrateLine = [&](const std::string& megabits) {
        const std::string suffix = " B, bitrate -> " + megabits + " Mbps";
        for (const auto& line : newLog())
            if (line.rfind("session: send queue ", 0) == 0 && line.size() > suffix.size() &&
                line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        return false;
    };
    capturePicture(1);
    deliverEncoded(0, keyframe());
    ASSERT_TRUE(until([&] { return videoFrames().size() == 1; }));

    // The network stalls: one frame in flight and three behind it, 440 kB in all.
    gate->setOpen(false);
    for (auto [at, bytes] : {std::pair<uint64_t, size_t>{2, 200'000}, {3, 20'000}, {4, 20'000}, {5, 200'000}}) {
        capturePicture(at);
        deliverEncoded(0, FakeEncoderBackend::deltaFrame(Bytes(bytes, 0x33)));
        // The first of the four must have left the queue for the stream before the others come. A
        // reset cannot take it back then, which makes the number it drops exactly three.
        if (at == 2) {
            ASSERT_TRUE(until([&] { return gate->held() == 1; }));
        }
    }
    // At 40 Mbit/s and 60 frames a second one frame's budget is 83,333 bytes, and five of them are
    // 416,665. Above that the next picture causes a reset. The count includes the frame held at
    // the gate.
    ASSERT_TRUE(until([&] { return hostConnection->queuedByteCount() > 416'665; }));
    clock.advance(600'000'000);
    capturePicture(6);
    EXPECT_TRUE(logged("session: queue reset, dropped 3 encoded frames, forcing an IDR"));
    // Three quarters of 40 Mbit/s. The 600 ms on the clock before this picture give the step room,
    // and the next one comes after another 600 ms.
    EXPECT_TRUE(bitrateLine("30"));
    EXPECT_EQ(encoder->bitrates(), std::vector<int64_t>{30'000'000});
    EXPECT_TRUE(encoder->submissions().back().forceKeyframe);
    deliverEncoded(0, keyframe());

    // Behind the same stalled frame, now over three budgets of the lower rate but under five: skip.
    size_t submitted = encoder->submissions().size();
    // At 30 Mbit/s a budget is 62,500 bytes, so three are 187,500 and five are 312,500. The
    // stalled 200,000 bytes and the small keyframe lie between the two: the picture is skipped,
    // and nothing is dropped from the queue.
    capturePicture(7);
    EXPECT_EQ(encoder->submissions().size(), submitted);
    clock.advance(600'000'000);
    capturePicture(8);
    EXPECT_EQ(encoder->submissions().size(), submitted);
    EXPECT_TRUE(bitrateLine("22")); // 22,500,000 bit/s, the fraction dropped
    // Three quarters of 30 Mbit/s. The encoder gets the exact value, while the log line shows
    // whole megabits.
    EXPECT_EQ(encoder->bitrates().back(), 22'500'000);

    gate->setOpen(true);
    ASSERT_TRUE(until([&] { return videoFrames().size() == 3; }));
    // Picture 9 must find an empty queue. If the count still included the stalled frame, the
    // picture would be skipped like the two before it.
    ASSERT_TRUE(untilAllSent());
    capturePicture(9);
    deliverEncoded(0, FakeEncoderBackend::deltaFrame(Bytes(100, 0x33)));
    ASSERT_TRUE(until([&] { return videoFrames().size() == 4; }));
    auto frames = videoFrames();
    EXPECT_EQ(frames[1].sequence, 2u);
    EXPECT_TRUE(frames[2].isKeyframe);
    EXPECT_TRUE(frames[2].followsDrop);
    EXPECT_FALSE(frames[3].followsDrop);

    // Three dropped by the reset and two skips, then nothing.
    say(ControlChannel::latencyReport(LatencyReport{}));
    say(ControlChannel::latencyReport(LatencyReport{}));
    ASSERT_TRUE(until([&] {
        auto seen = eventsSoFar();
        return std::count(seen.begin(), seen.end(), "report") == 2;
    }));
    std::vector<std::string> reports;
    for (const auto& line : newLog())
        if (line.rfind("latency: ", 0) == 0) reports.push_back(line.substr(line.rfind(" skipped ")));
    // The second report shows 0, so a report hands over what has gathered since the last one and
    // starts again.
    EXPECT_EQ(reports, (std::vector<std::string>{" skipped 5", " skipped 0"}));
}

TEST_F(HostSessionTest, AResetWithNothingQueuedForcesAKeyframeButNoDrop) {
    startStreaming();
    capturePicture(1);
    deliverEncoded(0, keyframe());
    ASSERT_TRUE(until([&] { return videoFrames().size() == 1; }));
    gate->setOpen(false);
    capturePicture(2);
    // One frame of 500,000 bytes is over the five budgets of 416,665 by itself. Once it is at the
    // gate, no encoded frame stands behind it that a reset could drop.
    deliverEncoded(0, FakeEncoderBackend::deltaFrame(Bytes(500'000, 0x44)));
    ASSERT_TRUE(until([&] { return gate->held() == 1; }));
    capturePicture(3);
    EXPECT_TRUE(encoder->submissions().back().forceKeyframe);
    EXPECT_FALSE(loggedStartingWith("session: queue reset"));
    deliverEncoded(0, keyframe());
    gate->setOpen(true);
    ASSERT_TRUE(until([&] { return videoFrames().size() == 3; }));
    // A keyframe is forced, but the client has missed nothing: its frames are without a gap, so
    // the mark for a drop stays off and the log has no reset line.
    EXPECT_FALSE(videoFrames()[2].followsDrop);
}

// Ending

TEST_F(HostSessionTest, StopTwiceSendsOneGoodbyeAndAClientGoodbyeGetsNone) {
    startStreaming();
    session->stop(GoodbyeReason::userQuit);
    session->stop(GoodbyeReason::unpaired);
    ASSERT_TRUE(until([&] { return clientClosed && ended > 0; }));
    // The reason of the first stop stands, and the second one neither replaces it nor sends
    // another.
    EXPECT_EQ(goodbyes(), std::vector<std::string>{"user-quit"});
    EXPECT_FALSE(capture->running());
    EXPECT_EQ(*windows->open, 0);

    Fresh other;
    other.startStreaming();
    other.say(ControlChannel::goodbye(ControlChannel::Goodbye(GoodbyeReason::idle)));
    ASSERT_TRUE(other.until([&] { return other.clientClosed && other.ended > 0; }));
    other.session->stop(GoodbyeReason::userQuit);
    other.settle();
    EXPECT_TRUE(other.goodbyes().empty());
    EXPECT_TRUE(other.logged("session: client goodbye (idle)"));
}

TEST_F(HostSessionTest, AConnectionClosedWithoutErrorTearsDownOnceAfterTheDisplayIsRemoved) {
    startStreaming();
    client->close();
    ASSERT_TRUE(until([&] { return clientClosed && ended > 0; }));
    settle();
    EXPECT_EQ(ended, 1);
    // Nothing follows the word "closed" but its space, as a closing without an error has no
    // description to add.
    EXPECT_TRUE(logged("session: connection closed "));
    EXPECT_TRUE(logged("session: ended, virtual display removed"));
    auto seen = eventsSoFar();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "ended"), 1);
    // The ending is the last thing reported. A callback after it would reach an owner that may
    // already have let the session go.
    EXPECT_EQ(seen.back(), "ended");
    EXPECT_FALSE(capture->running());
}

} // namespace

TEST_F(HostSessionTest, PingsFromAClientThatStoppedReadingLeaveOnePongWaiting) {
    makeSession();
    roundTrip();
    gate->setOpen(false); // the client's end stops taking bytes
    // The round trip above has used a token already. Its pong is left out by counting from this
    // one.
    const uint64_t first = pings + 1;
    const int flood = 5000;
    for (int i = 0; i < flood; ++i)
        say(ControlChannel::clockPing(++pings));
    say(ControlChannel::latencyReport(LatencyReport{})); // behind every ping
    ASSERT_TRUE(until([&] {
        auto seen = eventsSoFar();
        return std::count(seen.begin(), seen.end(), "report") == 1;
    }));
    // The pong being written and the newest one behind it.
    ASSERT_TRUE(until([&] { return gate->held() == 1; }));
    // A pong takes 22 bytes in this count. Two are there after 5,000 pings: the one held in the
    // stream, which cannot be changed any more, and a waiting one that each later pong replaces.
    EXPECT_EQ(hostConnection->queuedByteCount(), 2 * 22);

    gate->setOpen(true);
    std::vector<uint64_t> answered;
    ASSERT_TRUE(until([&] {
        // The condition runs several times over the full list of frames, so it has to start from
        // nothing each time.
        answered.clear();
        for (const auto& frame : receivedFrames()) {
            auto message = ControlChannel::decodeClientBound(frame);
            if (message && std::holds_alternative<ControlChannel::ClockPong>(*message) &&
                std::get<ControlChannel::ClockPong>(*message).clientTime >= first)
                answered.push_back(std::get<ControlChannel::ClockPong>(*message).clientTime);
        }
        return !answered.empty() && answered.back() == pings;
    }));
    // Which pong the gate caught depends on when the send task woke; the rest folded into the newest.
    EXPECT_EQ(answered.size(), 2u);
}

// Plays a link frame by frame: five seconds at 10 Mbit/s, then up to ten at whatever speed the
// host writes. The bitrate has to fall below half its setting in the first part and be back at it
// in the second.
TEST_F(HostSessionTest, TheBitrateStepsDownForASlowReaderAndComesBackOnceItReadsAtLineRate) {
    startStreaming();
    gate->setPaced(true);
    const int64_t setting = HostSession::Settings{}.bitsPerSecond;
    const auto tick = std::chrono::nanoseconds(1'000'000'000 / 60);
    // The last bitrate given to the encoder. Before the first change there is none, and the
    // setting is what the encoder was made with.
    auto rate = [&] {
        auto accepted = encoder->bitrates();
        return accepted.empty() ? setting : accepted.back();
    };
    // The reader takes up to `bytes` in this frame time; it cannot read ahead of what is being written.
    auto readFor = [&](int64_t bytes) {
        while (bytes > 0) {
            // No write within a millisecond has two meanings. With nothing queued the host has no
            // more to send and the reader is done, and otherwise the connection's thread is
            // between two writes and the reader tries again.
            if (!gate->awaitWrite()) {
                if (hostConnection->queuedByteCount() == 0) return; // nothing more to write
                continue;
            }
            bytes -= gate->read(bytes);
        }
    };
    const int64_t everything = std::numeric_limits<int64_t>::max();
    int64_t lowest = setting;
    std::optional<int> backAt;
    uint64_t at = 1;
    for (int frame = 0; frame < 60 * 15 && !backAt; ++frame) {
        const bool slow = frame < 60 * 5;
        advance(tick);
        // 10,000,000 / 8 / 60 gives 20,833 bytes a frame time, against about 75,000 that a frame
        // has at the full rate, so the backlog grows until the bitrate comes down.
        readFor(slow ? 10'000'000 / 8 / 60 : everything); // 10 Mbit/s, then whatever is there
        // The picture captured a frame time ago comes out of the encoder at about one budget of the current rate
        // and is being written when the next picture is captured: on a link that keeps up that is all it sees.
        if (encoder->pendingFrames() > 0) {
            // At 40 Mbit/s this is 83,333 * 9 / 10 = 74,999 bytes. It follows the current rate, so
            // a lower bitrate really makes smaller frames, as it would with a working encoder.
            const auto bytes = size_t(rate() / 8 / 60 * 9 / 10);
            deliverEncoded(0, at == 1 ? keyframe(bytes) : FakeEncoderBackend::deltaFrame(Bytes(bytes, 0x44)));
            // Waits for the connection's thread to begin writing, or to have nothing left, so that
            // the next capture sees the same state of the queue however the threads are scheduled.
            while (!gate->awaitWrite() && hostConnection->queuedByteCount() > 0) {
            }
        }
        // A picture of its own (the scripted encoder keeps every one), small, since only its timing matters.
        capturePicture(at++, std::make_shared<CaptureFramePool>(2, 2, 1)->acquire());
        lowest = std::min(lowest, rate());
        if (!slow && rate() == setting) backAt = frame - 60 * 5;
    }
    gate->setPaced(false);
    // With pacing off, later writes pass, but one in progress still waits for its unread bytes.
    // Taking them lets it finish.
    gate->read(everything);
    EXPECT_LT(lowest, setting / 2) << "the slow reader never pushed the bitrate down";
    ASSERT_TRUE(backAt) << "still at " << rate() << " bit/s 10 s after the reader caught up";
    EXPECT_LE(*backAt, 60 * 10);
}

// Encoders that hold frames

namespace {

// The latency report's skipped count, once the session has handled everything before it.
std::string skippedInNextReport(HostSessionTest& test) {
    test.say(ControlChannel::latencyReport(LatencyReport{}));
    EXPECT_TRUE(test.until([&] {
        auto seen = test.eventsSoFar();
        return std::count(seen.begin(), seen.end(), "report") == 1;
    }));
    for (const auto& line : test.newLog())
        if (line.rfind("latency: ", 0) == 0) return line.substr(line.rfind(" skipped ") + 9);
    return "no report";
}

// Relies on tests that number their capture times from 1 as the session numbers its frames. A
// missing frame shifts the sequence, and one that was captured but not sent shifts the capture
// time.
void expectEveryFrameInOrderWithNoDrop(const std::vector<VideoFrame>& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        EXPECT_EQ(frames[i].sequence, i + 1);
        EXPECT_EQ(frames[i].captureTime, i + 1);
        EXPECT_FALSE(frames[i].followsDrop);
    }
}

constexpr auto frameTime = std::chrono::nanoseconds(1'000'000'000 / 60);

// Streaming into a scripted encoder that returns frame N once N + delay has gone in.
void startStreamingLate(HostSessionTest& test, size_t delay) {
    // The pipeline depth counts the frame that is going in as well: a delay of 1 is a depth of 2.
    test.encoder->setPipelineDepth(int(delay) + 1);
    test.startStreaming();
}
// Returns at most one frame, and none while the encoder may still hold them. With a delay of 2,
// nothing comes after pictures 1 and 2, and picture 3 brings out frame 1. That is the moment when
// the submissions number delay + 1, so the sample is the keyframe.
void deliverDue(HostSessionTest& test, size_t delay) {
    if (test.encoder->pendingFrames() <= delay) return;
    const bool first = test.encoder->submissions().size() == delay + 1;
    test.deliverEncoded(0, first ? HostSessionTest::keyframe() : FakeEncoderBackend::deltaFrame(Bytes(50, 3)));
}
// One frame time later, a picture of its own (the scripted encoder keeps every one), small since only its timing
// matters.
void captureNext(HostSessionTest& test, uint64_t at) {
    test.advance(frameTime);
    test.capturePicture(at, std::make_shared<CaptureFramePool>(2, 2, 1)->acquire());
}

} // namespace

TEST_F(HostSessionTest, AnEncoderThatReturnsEachFrameOneOrTwoFramesLateGetsEveryPictureAndLosesNone) {
    for (const size_t delay : {1u, 2u}) {
        SCOPED_TRACE("returned " + std::to_string(delay) + " frame(s) late");
        Fresh fresh;
        startStreamingLate(fresh, delay);
        // Long enough for a session that mistakes a late frame for a lost one, or for a full
        // encoder, to show it as a missing submission or a second forced keyframe.
        const size_t captures = 120; // two seconds at the capture rate
        for (size_t i = 1; i <= captures; ++i) {
            captureNext(fresh, i);
            deliverDue(fresh, delay);
        }
        const auto submitted = fresh.encoder->submissions();
        ASSERT_EQ(submitted.size(), captures);
        EXPECT_TRUE(submitted.front().forceKeyframe);
        EXPECT_EQ(std::count_if(submitted.begin(), submitted.end(), [](auto& s) { return s.forceKeyframe; }), 1);
        // The last pictures are still inside: with a delay of 2, 118 of the 120 have come out.
        ASSERT_TRUE(fresh.until([&] { return fresh.videoFrames().size() == captures - delay; }));
        expectEveryFrameInOrderWithNoDrop(fresh.videoFrames());
        EXPECT_EQ(skippedInNextReport(fresh), "0");
    }
}

TEST_F(HostSessionTest, Libx264WithOneFrameOfDelayStreamsEveryPictureAndLosesNone) {
    makeSessionWith(std::make_shared<LibavEncoderBackend>(1));
    // Small, because a real encoder works on every picture here. H.264 is the single codec
    // offered, so the session has to ask for it whatever its settings prefer.
    sayHello(hello({"video/h264"}, DisplayGeometry{320, 240, 1, 60}));
    ASSERT_TRUE(until([&] { return capture->running() && welcome(); }));
    settle();
    // Pictures of the full negotiated size, unlike the 2x2 ones given to the scripted encoder:
    // this encoder reads their pixels.
    auto pool = std::make_shared<CaptureFramePool>(320, 240, 8);
    const size_t captures = 60;
    for (size_t i = 1; i <= captures; ++i) {
        advance(frameTime);
        capturePicture(i, pool->acquire());
        // Frame N comes back once N + 1 is in: nothing is skipped while the encoder holds it.
        ASSERT_TRUE(until([&] { return videoFrames().size() >= i - 1; })) << "no frame " << i - 1;
    }
    // The screen then stands still, and the picture the encoder still holds comes out behind a repeat of it.
    advance(40ms);
    ASSERT_TRUE(until([&] { return videoFrames().size() == captures; }));
    auto frames = videoFrames();
    EXPECT_TRUE(frames.front().isKeyframe);
    expectEveryFrameInOrderWithNoDrop(frames);
    EXPECT_EQ(skippedInNextReport(*this), "0");
}

TEST_F(HostSessionTest, OnAStillScreenTheLastPictureIsRepeatedUntilTheEncoderHasReturnedEveryFrame) {
    for (const size_t delay : {1u, 2u}) {
        SCOPED_TRACE("returned " + std::to_string(delay) + " frame(s) late");
        Fresh fresh;
        startStreamingLate(fresh, delay);
        // With a delay of 2, three of the five have come back when the captures stop. Two repeats
        // are then needed to push out the other two, which is why the loop below runs delay times.
        const size_t captures = 5;
        for (size_t i = 1; i <= captures; ++i) {
            captureNext(fresh, i);
            deliverDue(fresh, delay);
        }
        // The screen stands still: nothing more is captured.
        for (size_t filler = 1; filler <= delay; ++filler) {
            fresh.advance(40ms);
            auto submitted = fresh.encoder->submissions();
            ASSERT_EQ(submitted.size(), captures + filler);
            // A repeat is the last captured buffer again, and it goes in as an ordinary frame. It
            // is there to move the encoder on, and a forced keyframe would cost bandwidth for a
            // picture that has not changed.
            EXPECT_EQ(submitted.back().pixelBuffer, submitted[captures - 1].pixelBuffer);
            EXPECT_FALSE(submitted.back().forceKeyframe);
            deliverDue(fresh, delay);
        }
        ASSERT_TRUE(fresh.until([&] { return fresh.videoFrames().size() == captures; }));
        expectEveryFrameInOrderWithNoDrop(fresh.videoFrames());
        // Only the repeats are left inside; they are neither repeated again nor counted as lost.
        fresh.advance(400ms);
        // 400 ms is longer than the 300 ms after which a frame that failed in the encoder was
        // given up in an earlier test. The repeats inside must not set that off.
        EXPECT_EQ(fresh.encoder->submissions().size(), captures + delay);
        fresh.capturePicture(captures + 1, std::make_shared<CaptureFramePool>(2, 2, 1)->acquire());
        // The next real picture follows the earlier ones as an ordinary frame, which it could not
        // do if the repeats had been taken for lost frames.
        EXPECT_FALSE(fresh.encoder->submissions().back().forceKeyframe);
        EXPECT_EQ(skippedInNextReport(fresh), "0");
    }
}
