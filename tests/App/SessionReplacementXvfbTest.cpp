// A tablet that reconnects while its session streams, for real: the host model with its LAN listener and real
// sessions on Xvfb (virtual display, capture, libx264), the kit's client half dialling over loopback TCP. Each new
// connection replaces the streaming session; the new session must stream within a second of its welcome, every
// time, and the host must never take its own displays for the desktop's.
#include "App/HostModelFixture.hpp"
#include "KestruneHost/App/DisplayServerHostDisplays.hpp"
#include "KestruneHost/Session/HostSession.hpp"
#include "KestruneKit/Lan/LANDialer.hpp"
#include "KestruneKit/Secure/SecureSessionClient.hpp"
#include "KestruneKit/Wire/VideoChannel.hpp"
#include "KestrunePlatform/Capture/X11CaptureSystem.hpp"
#include "KestrunePlatform/Desktop/X11PermissionProbe.hpp"
#include "KestrunePlatform/Display/X11DisplayServer.hpp"
#include "KestrunePlatform/Events/X11InputPermissionProbe.hpp"
#include "KestrunePlatform/Events/XTestEventPoster.hpp"
#include "TestSupport/RunCommand.hpp"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <future>

using namespace kestrune;
using namespace kestrune::testing;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

std::string run(const std::string& command) {
    return kestrune::testing::runCommand(command);
}

// One tablet connection as the tablet sees it: when the welcome and the first video frame came, and the goodbye.
struct Tablet {
    // Written by the connection's callbacks and read by the test, hence the lock. The callbacks
    // hold it through their own shared_ptr, so one that runs late still finds it after the Tablet
    // is gone.
    struct Box {
        std::mutex lock;
        std::optional<ControlChannel::Welcome> welcome;
        std::optional<Clock::time_point> welcomedAt;
        std::optional<Clock::time_point> firstFrameAt;
        std::vector<std::string> goodbyes;
        bool closed = false;
    };
    std::shared_ptr<TransportStream> stream;
    std::shared_ptr<SessionConnection> connection;
    std::shared_ptr<Box> box = std::make_shared<Box>();

    // Either pointer can be null when connect() throws halfway, for example when the handshake
    // fails with only the stream open.
    ~Tablet() {
        if (connection) connection->close();
        if (stream) stream->close();
    }
    // Copies one field under the lock. Two calls are two separate moments, so fields that must
    // agree have to be written together under one lock, as welcome and welcomedAt are.
    template <typename T> T read(T Box::*field) {
        std::lock_guard guard(box->lock);
        return (*box).*field;
    }
};

class SessionReplacementXvfbTest : public HostModelFixture {
protected:
    static constexpr const char* modeName = "kestrune-replace-1920x1080";

    void SetUp() override {
        HostModelFixture::SetUp();
        // GoogleTest still calls TearDown after a skip, which is why TearDown copes with a null
        // model and leaves xrandr alone without a display.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under scripts/with-xvfb)";
        // Creates a mode of 1920x1080 with all timings zero, attaches it to the output and selects
        // it. Just the last command is asserted, since it cannot succeed unless the mode exists
        // and is attached.
        run(std::string("xrandr --newmode ") + modeName + " 0 1920 0 0 0 1080 0 0 0");
        run(std::string("xrandr --addmode screen ") + modeName);
        ASSERT_EQ(run(std::string("xrandr --output screen --mode ") + modeName), "");
        x11 = X11DisplayServer::open();
        // These fixture members are set before dependencies() is called and the model starts, so
        // both work with the real listener, the threads and this store.
        realListener = true;
        threaded = true;
        pairings = store;
        // Saved before the model exists, so the tablet's key is already paired and each connection
        // is a reconnection.
        store->save(PairingRecord(ipad.publicKey(), "Anna's iPad", WallDate::now(), WallDate::now()));

        HostSession::Environment environment;
        // Sessions share the queue that pump() runs; their main queue work advances only while the
        // test is pumping.
        environment.main = queue;
        environment.displays = x11;
        environment.capture = X11CaptureSystem::open();
        auto permission = std::make_shared<X11PermissionProbe>();
        // Owns the probe and asks it again at each call, so the answer is not frozen at setup.
        environment.screenCaptureAccess = [permission] { return permission->probe().screenRecording; };
        environment.poster = XTestEventPoster::open();
        environment.inputPermissions = std::make_shared<X11InputPermissionProbe>();
        auto d = dependencies();
        // The model and its sessions get the same display server object.
        d.displays = std::make_shared<DisplayServerHostDisplays>(x11);
        d.makeSession = HostSession::factory(environment);
        model = HostModel::create(d);
        model->start();
        // connect() needs the port of a listener that is already up, so setup waits for the status
        // text instead of assuming that start() has finished.
        ASSERT_TRUE(pump([&] { return model->listenerStatus().starts_with("Listening on port "); }, 10s));
    }
    // Works from the outside in: tablets close, the session ends, the model goes, and the
    // background work drains before the base fixture and the X connection are released. The waits
    // must pump, as the session ends through the main queue.
    void TearDown() override {
        tablets.clear();
        if (model) model->disconnect();
        pump([&] { return !model || !model->session(); }, 10s);
        model.reset();
        pump([&] { return runner.running() == 0; }, 10s);
        HostModelFixture::TearDown();
        x11.reset();
        if (!std::getenv("DISPLAY")) return;
        // Undoes SetUp in reverse: the output has to leave the mode before the mode can be
        // detached and then destroyed.
        run("xrandr --output screen --mode 6000x2400");
        run(std::string("xrandr --delmode screen ") + modeName);
        run(std::string("xrandr --rmmode ") + modeName);
    }

    // Runs the main queue, its virtual time in step with real time, until `done` holds.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        auto last = Clock::now();
        while (Clock::now() < deadline) {
            auto now = Clock::now();
            // Advances by the time really elapsed, not by a fixed step: if a 1 ms sleep takes 3
            // ms, the queue moves 3 ms, so timers do not fall behind the wall clock.
            queue->advance(now - last);
            last = now;
            queue->runUntilIdle();
            if (done()) return true;
            // Gives the network, capture and encoder threads a chance to run between rounds.
            std::this_thread::sleep_for(1ms);
        }
        // One last look, for a condition that became true during the final sleep.
        return done();
    }

    // Dials, runs the reconnection handshake while the main queue runs, and says hello.
    Tablet& connect(const DisplayGeometry& geometry) {
        // Held by pointer so that the returned reference stays valid when the vector grows;
        // replaceRepeatedly keeps one across the next connect().
        auto tablet = std::make_unique<Tablet>();
        tablet->stream = LANDialer(registry).connect(
            TransportEndpoint{TransportEndpoint::HostPort{"127.0.0.1", *realListeners.back()->port()}, "loopback",
                              std::nullopt, TransportPathKind::lan});
        auto stream = tablet->stream;
        auto pin = model->identity()->publicKey();
        // The handshake blocks its thread. It runs on another one so that this thread can keep
        // serving the main queue, on which the host may depend to answer.
        auto secured = std::async(std::launch::async, [stream, pin, this] {
            return SecureSessionClient::handshake(
                stream, ipad, "Anna's iPad", pin, "Studio", nullptr, [](const std::string&, const Bytes&) {}, 30s);
        });
        pump([&] { return secured.wait_for(0s) == std::future_status::ready; }, 10s);
        // Rethrows a failed handshake here, which fails the test before a connection is built on
        // it.
        SecureSession session = secured.get();
        tablet->connection = std::make_shared<SessionConnection>(tablet->stream, session.cipher,
                                                                 Channel::Direction::hostToClient, session.leftover);
        auto box = tablet->box;
        // Captures the box and not the Tablet, which may be destroyed first. Just the first
        // welcome and the first video frame are kept, so later ones cannot shift the measured
        // times.
        tablet->connection->onFrame = [box](Frame frame) {
            std::lock_guard guard(box->lock);
            if (frame.channel == Channel::control) {
                auto message = ControlChannel::decodeClientBound(frame);
                if (message && std::holds_alternative<ControlChannel::Welcome>(*message) && !box->welcome) {
                    box->welcome = std::get<ControlChannel::Welcome>(*message);
                    box->welcomedAt = Clock::now();
                }
                if (message && std::holds_alternative<ControlChannel::Goodbye>(*message))
                    box->goodbyes.push_back(std::get<ControlChannel::Goodbye>(*message).reason);
            } else if (frame.channel == Channel::video && !box->firstFrameAt) {
                auto message = VideoChannel::decodeClientBound(frame);
                // Other messages on the video channel do not count; the clock stops at one that
                // carries a frame.
                if (message && message->frame()) box->firstFrameAt = Clock::now();
            }
        };
        tablet->connection->onClose = [box](std::exception_ptr) {
            std::lock_guard guard(box->lock);
            box->closed = true;
        };
        // Started once both callbacks are in place, so an early frame or close cannot slip past
        // unseen.
        tablet->connection->start();
        // The geometry sent here is what the welcome must echo back. Both codecs are offered,
        // which leaves the choice to the host.
        tablet->connection->send(ControlChannel::hello(ControlChannel::Hello(
            1, 1, "tablet", "Anna's iPad",
            {KestruneFeature::videoHEVC, KestruneFeature::videoH264, KestruneFeature::clockSync,
             KestruneFeature::inputAbsolute, KestruneFeature::inputScroll, KestruneFeature::inputKeyboard},
            geometry)));
        tablets.push_back(std::move(tablet));
        return *tablets.back();
    }

    // Whether the tablet was welcomed with its geometry and got a frame within a second of the welcome; `why`
    // says what went wrong otherwise.
    bool streamsWithinASecond(Tablet& tablet, const DisplayGeometry& geometry, std::string& why) {
        // Waits well beyond the one second allowed, so that a late frame is reported with its
        // delay instead of as missing. A closed connection ends the wait early.
        pump([&] { return tablet.read(&Tablet::Box::firstFrameAt) || tablet.read(&Tablet::Box::closed); }, 5s);
        auto welcome = tablet.read(&Tablet::Box::welcome);
        if (!welcome || !welcome->accepted || welcome->display != geometry) {
            why = welcome ? "rejected or another geometry" : "no welcome";
            return false;
        }
        // Safe to dereference: it is set under the same lock as the welcome checked above.
        auto welcomed = *tablet.read(&Tablet::Box::welcomedAt);
        auto frame = tablet.read(&Tablet::Box::firstFrameAt);
        if (!frame) {
            why = "no frame";
            return false;
        }
        // Cut to whole milliseconds before the comparison, so 1000.9 ms still passes and 1001 ms
        // is the first failure.
        auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*frame - welcomed);
        if (after > 1s) {
            why = "first frame " + std::to_string(after.count()) + " ms after the welcome";
            return false;
        }
        return true;
    }

    // Drops lines with other prefixes, which keeps failure messages and the text checks to what
    // the host and its sessions reported.
    std::vector<std::string> hostLines(size_t mark) {
        std::vector<std::string> kept;
        for (const auto& line : logSince(mark))
            if (line.starts_with("session:") || line.starts_with("host:")) kept.push_back(line);
        return kept;
    }

    // Replaces the streaming session `times` times and expects every new session to stream; the host's own
    // display is never mirrored, captured scaled or reported as gone.
    void replaceRepeatedly(const DisplayGeometry& geometry, int times) {
        std::string why;
        // The first connection replaces nothing, so it is not counted; without a streaming session
        // the loop would have nothing to replace.
        ASSERT_TRUE(streamsWithinASecond(connect(geometry), geometry, why)) << why;
        int streamed = 0;
        std::vector<std::string> failures;
        // Taken after the first session streams, so the log checks cover the replacements alone.
        const size_t mark = logMark();
        for (int i = 0; i < times; ++i) {
            // Must be fetched before connect() appends the new tablet and changes what back()
            // means.
            Tablet& previous = *tablets.back();
            Tablet& next = connect(geometry);
            if (streamsWithinASecond(next, geometry, why))
                ++streamed;
            else
                failures.push_back("replacement " + std::to_string(i + 1) + ": " + why);
            // The old tablet is given time to close before its goodbyes are read. The exact
            // comparison then demands a single goodbye, not merely one among several.
            pump([&] { return previous.read(&Tablet::Box::closed); }, 5s);
            EXPECT_EQ(previous.read(&Tablet::Box::goodbyes), std::vector<std::string>{"user-quit"});
            // Destroys the replaced tablet, so `previous` must not be used after this.
            tablets.erase(tablets.begin(), tablets.end() - 1); // keep the streaming one only
        }
        std::string lines;
        for (const auto& line : hostLines(mark))
            lines += "\n  " + line;
        // Failures are collected instead of stopping the loop, so one run shows how many
        // replacements failed, which ones, and the host's log around them.
        EXPECT_EQ(streamed, times) << ::testing::PrintToString(failures) << lines;
        for (const auto& line : hostLines(mark)) {
            EXPECT_EQ(line.find("mirroring"), std::string::npos) << line;
            EXPECT_EQ(line.find("scaled capture"), std::string::npos) << line;
            EXPECT_EQ(line.find("went away"), std::string::npos) << line;
        }
        EXPECT_FALSE(model->coexistenceNotice());
    }

    std::shared_ptr<X11DisplayServer> x11;
    std::shared_ptr<InMemoryPairingStore> store = std::make_shared<InMemoryPairingStore>();
    // One key pair for the whole test: each connection comes from the same paired device.
    DeviceIdentity ipad{X25519PrivateKey::generate()};
    std::vector<std::unique_ptr<Tablet>> tablets;
};

// In a row beside the desktop they would need 1920 + 2 * 2752 = 7424 pixels, more than the 6000 of
// the mode that TearDown restores. The old display therefore has to make room for the new one.
TEST_F(SessionReplacementXvfbTest, EveryReplacementAtTheTabletsFullSizeStreams) {
    // Two displays of this size do not fit the screen at once.
    replaceRepeatedly(DisplayGeometry{2752, 2064, 2, 60}, 20);
}

// Here the same sum is 1920 + 2 * 1600 = 5120, within 6000, so lack of room cannot hide a mix-up
// between the old display and the new one.
TEST_F(SessionReplacementXvfbTest, EveryReplacementAtASizeWhereBothWouldFitStreams) {
    replaceRepeatedly(DisplayGeometry{1600, 1200, 1, 60}, 20);
}

} // namespace
