// The session for real, under Xvfb: the kit's client half pairs over loopback TCP, says hello and gets the welcome,
// the video format and frames captured from the X server and encoded by libx264, which libavcodec decodes back
// into the pattern the window system put on the display. Input lands in the X server; teardown leaves nothing.
#include "Fakes/Kit/ManualQueue.hpp"
#include "KestruneHost/Session/HostSession.hpp"
#include "KestruneHost/Session/WindowSystem.hpp"
#include "KestruneKit/Secure/InMemoryPairingStore.hpp"
#include "KestruneKit/Secure/SecureSessionClient.hpp"
#include "KestruneKit/Secure/SecureSessionHost.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Transport/SessionConnection.hpp"
#include "KestruneKit/Wire/FrameCodec.hpp"
#include "KestruneKit/Wire/InputCodec.hpp"
#include "KestruneKit/Wire/RecordLayer.hpp"
#include "KestruneKit/Wire/VideoChannel.hpp"
#include "KestrunePlatform/Capture/X11CaptureSystem.hpp"
#include "KestrunePlatform/Desktop/X11PermissionProbe.hpp"
#include "KestrunePlatform/Display/X11DisplayServer.hpp"
#include "KestrunePlatform/Events/X11InputPermissionProbe.hpp"
#include "KestrunePlatform/Events/XTestEventPoster.hpp"
#include "TestSupport/LoopbackStreams.hpp"

#include "TestSupport/RunCommand.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <xcb/xcb.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <future>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

std::string run(const std::string& command) {
    return kestrune::testing::runCommand(command);
}

// Each live thread of this process has one entry in /proc/self/task. Names that begin with a dot
// are skipped, or "." and ".." would add two to the count. If the folder can't be opened the
// result is 0.
size_t threadCount() {
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (auto* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
}

// The pattern, drawn by an X client of its own: the display's left half white, the right half black.
class PatternWindows final : public WindowSystem {
public:
    explicit PatternWindows(std::shared_ptr<DisplayServer> displays) : displays_(std::move(displays)) {}

    // Holds an X connection of its own until close(). The count in `open` belongs to the
    // PatternWindows that made it, so that object must outlive its windows. The tests read the
    // count to see whether the session closed what it opened.
    struct Window final : SessionWindow {
        Window(xcb_connection_t* c, Rect area, std::atomic<int>& open) : c(c), open(open) {
            xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
            // The values must stand in the order of the mask bits: background pixel first, then
            // override-redirect. With the 1 a window manager leaves the window alone, so it stays
            // exactly on the display's area.
            uint32_t values[] = {screen->black_pixel, 1};
            window = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, int16_t(area.x), int16_t(area.y),
                              uint16_t(area.width), uint16_t(area.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
            uint32_t white[] = {screen->white_pixel};
            xcb_window_t half = xcb_generate_id(c);
            // The child sits at 0,0 of its parent. On a display 1280 wide it covers x 0 to 639 in
            // white, and the parent's black background shows from 640 on.
            xcb_create_window(c, XCB_COPY_FROM_PARENT, half, window, 0, 0, uint16_t(area.width / 2),
                              uint16_t(area.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                              XCB_CW_BACK_PIXEL, white);
            // A mapped child becomes visible only with its parent, so mapping it first makes both
            // halves appear together.
            xcb_map_window(c, half);
            xcb_map_window(c, window);
            // The server answers requests in order, so waiting for this reply means that the
            // windows exist and are mapped. The reply itself is of no interest, but it is
            // allocated and has to be freed.
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            ++open;
        }
        ~Window() override { close(); }
        void close() override {
            // A null connection marks a closed window. The destructor calls close() again after an
            // explicit one, and without this check the count would drop twice.
            if (!c) return;
            xcb_destroy_window(c, window);
            // Another round trip: the destroy has been handled by the server before the connection
            // and the count go.
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            xcb_disconnect(c);
            c = nullptr;
            --open;
        }
        xcb_connection_t* c;
        xcb_window_t window = 0;
        std::atomic<int>& open;
    };

    std::unique_ptr<SessionWindow> openTestPattern(uint32_t displayID) override {
        Rect area = displays_->bounds(displayID);
        // A display without a positive width gets no window, and the caller receives null.
        if (area.width <= 0) return nullptr;
        return std::make_unique<Window>(xcb_connect(nullptr, nullptr), area, open);
    }

    std::atomic<int> open{0};

private:
    std::shared_ptr<DisplayServer> displays_;
};

// H.264 as the tablet decodes it: parameter sets and length-prefixed units back into Annex B.
class Decoder {
public:
    // The decoder is opened without extradata, so it takes its input as Annex B and must learn the
    // picture size from the parameter sets in the stream. decode() therefore writes them into the
    // packet.
    Decoder() {
        context_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        avcodec_open2(context_, avcodec_find_decoder(AV_CODEC_ID_H264), nullptr);
        packet_ = av_packet_alloc();
        picture_ = av_frame_alloc();
    }
    ~Decoder() {
        av_frame_free(&picture_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }

    // The luma of the decoded picture, when this frame gave one.
    bool decode(const VideoFrame& frame) {
        Bytes annexB;
        const uint8_t startCode[] = {0, 0, 0, 1};
        // Parameter sets go ahead of the picture's units, because the decoder can't read a slice
        // before it knows the sets the slice refers to.
        for (const auto& set : frame.parameterSets) {
            annexB.insert(annexB.end(), startCode, startCode + 4);
            annexB.insert(annexB.end(), set.begin(), set.end());
        }
        // Each unit has a four-byte big-endian length before it. The bytes 0 0 1 4 mean 256 + 4 =
        // 260, so 260 bytes are copied behind a start code and `at` moves on by 264. Fewer than
        // four bytes left over end the loop.
        for (size_t at = 0; at + 4 <= frame.sampleData.size();) {
            const auto* p = frame.sampleData.data() + at;
            size_t length = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
            // A length that runs past the data ends the call before anything beyond the buffer is
            // read. The width, height and luma of the last good picture stay as they were.
            if (at + 4 + length > frame.sampleData.size()) return false;
            annexB.insert(annexB.end(), startCode, startCode + 4);
            annexB.insert(annexB.end(), p + 4, p + 4 + length);
            at += 4 + length;
        }
        // av_new_packet adds the zeroed padding behind the data that libavcodec's readers need; a
        // plain pointer into annexB would lack it.
        if (av_new_packet(packet_, int(annexB.size())) < 0) return false;
        std::copy(annexB.begin(), annexB.end(), packet_->data);
        int sent = avcodec_send_packet(context_, packet_);
        // The decoder holds its own reference to the data by now, so the packet can be emptied for
        // the next call whether or not the send succeeded.
        av_packet_unref(packet_);
        if (sent < 0) return false;
        // A decoder that wants more input before it gives a picture also returns a negative code
        // here, so false means "no picture from this frame" and need not be an error.
        if (avcodec_receive_frame(context_, picture_) < 0) return false;
        width = picture_->width;
        height = picture_->height;
        luma.assign(size_t(width) * size_t(height), 0);
        // Rows are copied one at a time because linesize can be larger than the width: libavcodec
        // pads rows for alignment. In luma they lie without gaps, which at() relies on.
        for (int row = 0; row < height; ++row)
            std::copy_n(picture_->data[0] + row * picture_->linesize[0], width, luma.begin() + row * width);
        return true;
    }
    // Both coordinates must lie inside the last decoded picture, as there is no range check.
    uint8_t at(int x, int y) const { return luma[size_t(y) * size_t(width) + size_t(x)]; }

    int width = 0, height = 0;
    std::vector<uint8_t> luma;

private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* picture_ = nullptr;
};

// Xvfb's one output covers its whole framebuffer at first; a smaller mode leaves room for the virtual display.
struct HostSessionXvfbTest : ::testing::Test {
    static constexpr const char* modeName = "kestrune-session-1920x1080";
    // Sent in the hello and expected back unchanged in the welcome. The positions that the tests
    // compute for pixels and the pointer follow from its 1280 by 960.
    static constexpr DisplayGeometry tablet{1280, 960, 2, 60};

    void SetUp() override {
        // googletest still calls TearDown() after a skip, with everything that is opened below
        // still null.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under scripts/with-xvfb)";
        // Only the sizes 1920 and 1080 are given; the clock and sync timings are zero, as Xvfb
        // drives no monitor. The mode has to be created, then added to the output, before the
        // output can switch to it. Only the result of the switch is checked.
        run(std::string("xrandr --newmode ") + modeName + " 0 1920 0 0 0 1080 0 0 0");
        run(std::string("xrandr --addmode screen ") + modeName);
        ASSERT_EQ(run(std::string("xrandr --output screen --mode ") + modeName), "");
        displays = X11DisplayServer::open();
        capture = X11CaptureSystem::open();
        poster = XTestEventPoster::open();
        windows = std::make_shared<PatternWindows>(displays);
        // The client is unknown to the empty host store, so the handshake in connect() has to pair
        // it. The gate given to that handshake is opened here, ahead of it.
        gate->openWindow(MonotonicClock::now());
        x = xcb_connect(nullptr, nullptr);
        root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
        // The pointer starts in a known corner, far from the places where the tests later expect
        // it, so a match there can come only from posted input. XCB buffers requests, hence the
        // flush.
        xcb_warp_pointer(x, XCB_NONE, root, 0, 0, 0, 0, 5, 5);
        xcb_flush(x);
    }
    void TearDown() override {
        if (x) xcb_disconnect(x);
        poster.reset();
        capture.reset();
        displays.reset();
        // Without a display SetUp() skipped before it added the mode, so there is nothing to take
        // back.
        if (!std::getenv("DISPLAY")) return;
        // The steps of SetUp() in reverse: the output must leave the mode before the mode can be
        // taken off it, and the mode can be destroyed only when no output lists it.
        run("xrandr --output screen --mode 6000x2400");
        run(std::string("xrandr --delmode screen ") + modeName);
        run(std::string("xrandr --rmmode ") + modeName);
    }

    // One paired connection, both halves secured, and a session on the host half.
    struct Link {
        std::unique_ptr<kestrune::testing::LoopbackStreams> streams;
        // The same cipher that the client connection uses, kept so that a test can seal records by
        // hand in step with it.
        std::shared_ptr<RecordCipher> clientCipher;
        std::shared_ptr<SessionConnection> client;
        std::shared_ptr<HostSessionControl> session;
        // What the callbacks fill in; they may outlive the link on the connection's threads.
        struct Box {
            // The callbacks hold this lock while they write the fields below. Only a frame or a
            // close signals `changed`; pump() notices `ended` and new events through its short
            // timed wait.
            std::mutex lock;
            std::condition_variable changed;
            std::vector<Frame> received;
            bool closed = false;
            bool ended = false;
            std::vector<std::string> events;
        };
        std::shared_ptr<Box> box = std::make_shared<Box>();
        // After this body the members go in reverse order: the session before the client
        // connection, the streams last.
        ~Link() {
            if (client) client->close();
        }
    };

    std::unique_ptr<Link> connect() {
        auto link = std::make_unique<Link>();
        link->streams = std::make_unique<kestrune::testing::LoopbackStreams>();
        auto server = link->streams->server;
        // The two handshakes wait for each other's messages, so the host's runs on a second
        // thread; one after the other on this thread, the first would wait for an answer that
        // can't come. If the client half throws, the future's destructor waits for the task, which
        // keeps its captured references valid.
        auto hosted = std::async(std::launch::async, [&, server] {
            return SecureSessionHost::handshake(
                server, hostIdentity, "Studio", server->remoteDescription(), hostStore, gate,
                [](const PairingRequest&) {
                    Completion<PairingDecision> decision;
                    // The decision is already made when it is returned, so the pairing is accepted
                    // without anyone being asked.
                    decision.resume(PairingDecision::accepted);
                    return decision;
                },
                30s);
        });
        SecureSession clientSide = SecureSessionClient::handshake(
            link->streams->client, clientIdentity, "Anna's iPad", std::nullopt, "Studio", clientStore,
            [](const std::string&, const Bytes&) {}, 30s);
        SecureSession hostSide = hosted.get();
        EXPECT_TRUE(hostSide.peer.isPaired);

        // The direction names what a connection receives: the host half takes clientToHost, the
        // client half hostToClient. Each half gets the cipher and the leftover from its own
        // handshake; mixing up the two sides would break the connection.
        auto hostConnection = std::make_shared<SessionConnection>(link->streams->server, hostSide.cipher,
                                                                  Channel::Direction::clientToHost, hostSide.leftover);
        link->clientCipher = clientSide.cipher;
        link->client = std::make_shared<SessionConnection>(link->streams->client, clientSide.cipher,
                                                           Channel::Direction::hostToClient, clientSide.leftover);
        auto l = link->box;
        // The callback holds the box itself, not the link, so a late frame still finds live
        // memory. It signals after releasing the lock, so the woken thread doesn't run straight
        // into it.
        link->client->onFrame = [l](Frame frame) {
            {
                std::lock_guard<std::mutex> guard(l->lock);
                l->received.push_back(std::move(frame));
            }
            l->changed.notify_all();
        };
        link->client->onClose = [l](std::exception_ptr) {
            {
                std::lock_guard<std::mutex> guard(l->lock);
                l->closed = true;
            }
            l->changed.notify_all();
        };
        // Started only once both callbacks are set, so no early frame or close goes unseen.
        link->client->start();

        HostSession::Environment environment;
        // The session's main queue is the fixture's ManualQueue. Work put there runs only while a
        // test is inside pump(), on the test's own thread.
        environment.main = main;
        environment.displays = displays;
        environment.capture = capture;
        auto probe = std::make_shared<X11PermissionProbe>();
        // The probe is shared into the function and asked afresh at each call, so the answer isn't
        // frozen when the environment is built.
        environment.screenCaptureAccess = [probe] { return probe->probe().screenRecording; };
        environment.windows = windows;
        environment.poster = poster;
        environment.inputPermissions = std::make_shared<X11InputPermissionProbe>();
        // As the host model makes its sessions.
        link->session =
            HostSession::factory(environment)(hostConnection, hostSide.peer, "Studio", hostIdentity.fingerprint(),
                                              HostSession::Settings{VideoCodec::hevc, 20'000'000, 60, true});
        link->session->onStreaming = [l](bool streaming) {
            std::lock_guard<std::mutex> guard(l->lock);
            l->events.push_back(streaming ? "streaming" : "not streaming");
        };
        link->session->onEnded = [l] {
            std::lock_guard<std::mutex> guard(l->lock);
            l->ended = true;
        };
        // As with the client, the callbacks are in place before the start, so the events list is
        // complete from the first change.
        link->session->start();
        return link;
    }

    // Runs the main queue on this thread, in step with real time, until `done` holds.
    bool pump(Link& link, const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto last = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline) {
            auto now = std::chrono::steady_clock::now();
            // The queue's clock moves by the real time since the last pass. If the wait below took
            // 5 ms, timers on the queue come 5 ms nearer, so a timer of one second still takes
            // about a second.
            main->advance(now - last);
            last = now;
            main->runUntilIdle();
            // Called without the box's lock. The conditions take that lock themselves, directly or
            // through frames(), and the mutex isn't recursive, so holding it here would deadlock.
            if (done()) return true;
            std::unique_lock<std::mutex> guard(link.box->lock);
            // A frame or a close ends the wait early; otherwise 5 ms is the longest that queued
            // work stays waiting. A spurious wake only costs one more pass.
            link.box->changed.wait_for(guard, 5ms);
        }
        (void)link;
        // One last look after the deadline, for a condition that came true during the final wait.
        return done();
    }

    // Gives a copy made under the lock, so callers can decode at leisure while the connection's
    // thread goes on adding frames.
    std::vector<Frame> frames(Link& link) {
        std::lock_guard<std::mutex> guard(link.box->lock);
        return link.box->received;
    }
    // Goes through the whole history at each call and keeps the order of arrival. A frame
    // therefore has the same index in every later result, which the keyframe check in the first
    // test depends on. Messages that can't be decoded or carry no picture, such as the format, are
    // left out.
    std::vector<VideoFrame> videoFrames(Link& link) {
        std::vector<VideoFrame> out;
        for (const auto& frame : frames(link)) {
            if (frame.channel != Channel::video) continue;
            auto message = VideoChannel::decodeClientBound(frame);
            if (message && message->frame()) out.push_back(*message->frame());
        }
        return out;
    }
    // Picks the control messages of one type, in order of arrival, and passes over the other types
    // and whatever can't be decoded.
    template <typename Message> std::vector<Message> control(Link& link) {
        std::vector<Message> out;
        for (const auto& frame : frames(link)) {
            if (frame.channel != Channel::control) continue;
            auto message = ControlChannel::decodeClientBound(frame);
            if (message && std::holds_alternative<Message>(*message)) out.push_back(std::get<Message>(*message));
        }
        return out;
    }

    std::pair<int, int> pointer() {
        // This value remains if the query fails. It matches no position that a test waits for.
        std::pair<int, int> at{-1, -1};
        if (auto* reply = xcb_query_pointer_reply(x, xcb_query_pointer(x, root), nullptr)) {
            at = {reply->root_x, reply->root_y};
            std::free(reply);
        }
        return at;
    }
    bool anyKeyDown() {
        bool down = false;
        if (auto* reply = xcb_query_keymap_reply(x, xcb_query_keymap(x), nullptr)) {
            // The server reports one bit for each keycode, so a byte other than zero means at
            // least one key is down.
            for (uint8_t byte : reply->keys)
                down = down || byte != 0;
            std::free(reply);
        }
        return down;
    }

    // Offers both codecs, so H.264 is still something the client can take when the host doesn't
    // send HEVC.
    static ControlChannel::Hello hello() {
        return ControlChannel::Hello(1, 1, "tablet", "Anna's iPad",
                                     {KestruneFeature::videoHEVC, KestruneFeature::videoH264,
                                      KestruneFeature::clockSync, KestruneFeature::inputAbsolute,
                                      KestruneFeature::inputScroll, KestruneFeature::inputKeyboard},
                                     tablet);
    }
    // The position is a fraction of the picture: 0.5 of 1280 is 640. The time grows with the
    // sequence number, 2 giving 2,000,000. The ull suffix makes the product 64 bits wide; in 32
    // bits it would overflow from 4295 on.
    static InputEvent move(uint32_t seq, float px, float py) {
        return InputEvent{seq, seq * 1'000'000ull, InputMessage(InputMessage::PointerMove{px, py})};
    }

    // Declared first and so destroyed last among the fixture's members, after the others that
    // might still refer to it.
    std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>();
    std::shared_ptr<X11DisplayServer> displays;
    std::shared_ptr<X11CaptureSystem> capture;
    std::shared_ptr<XTestEventPoster> poster;
    std::shared_ptr<PatternWindows> windows;
    // Both identities are new for each test and the stores below live in memory, so no test finds
    // a pairing left by another.
    DeviceIdentity hostIdentity{X25519PrivateKey::generate()};
    DeviceIdentity clientIdentity{X25519PrivateKey::generate()};
    std::shared_ptr<InMemoryPairingStore> hostStore = std::make_shared<InMemoryPairingStore>();
    std::shared_ptr<InMemoryPairingStore> clientStore = std::make_shared<InMemoryPairingStore>();
    std::shared_ptr<PairingGate> gate = std::make_shared<PairingGate>(PairingGate::Configuration{180, 10, 5, 60});
    xcb_connection_t* x = nullptr;
    xcb_window_t root = 0;
};

TEST_F(HostSessionXvfbTest, StreamsTheCapturedPatternTakesInputAndLeavesNothingBehind) {
    auto link = connect();
    // Taken after connect(), so the threads of the connections are already in the number and what
    // the hello adds stands out at the end.
    const size_t threadsBefore = threadCount();
    link->client->send(ControlChannel::hello(hello()));
    ASSERT_TRUE(pump(
        *link, [&] { return videoFrames(*link).size() >= 1; }, 20s))
        << "no video frame";

    // welcome, then the format, then frames.
    auto received = frames(*link);
    // Guards the fixed indexes 0 and 1 below, and stops the test if the order can't be checked.
    ASSERT_GE(received.size(), 3u);
    auto welcome = ControlChannel::decodeClientBound(received[0]);
    ASSERT_TRUE(welcome && std::holds_alternative<ControlChannel::Welcome>(*welcome));
    EXPECT_TRUE(std::get<ControlChannel::Welcome>(*welcome).accepted);
    EXPECT_EQ(std::get<ControlChannel::Welcome>(*welcome).display, tablet);
    auto format = VideoChannel::decodeClientBound(received[1]);
    ASSERT_TRUE(format && format->format());
    EXPECT_EQ(format->format()->codec, "h264"); // no HEVC encoder here: the encoder's fallback
    EXPECT_EQ(format->format()->pixelWidth, 1280);
    auto first = videoFrames(*link).at(0);
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_TRUE(first.isKeyframe);
    // The three times must follow the frame's way through the host: captured, encoded, sent. Equal
    // times pass.
    EXPECT_LE(first.captureTime, first.encodedTime);
    EXPECT_LE(first.encodedTime, first.sentTime);

    // The decoded picture shows the pattern: white on the left, black on the right.
    Decoder decoder;
    // Each pass decodes the history again from the first frame. That works with one decoder
    // because the first frame is a keyframe, so decoding can start afresh there. Early pictures
    // may lack the pattern, so the search goes on until one shows it.
    ASSERT_TRUE(pump(*link, [&] {
        for (const auto& frame : videoFrames(*link)) {
            if (!decoder.decode(frame)) continue;
            // The two points are the centres of the halves: 320 lies midway in 0 to 639, 960
            // midway in 640 to 1279. The limits leave room for coding loss and for limited-range
            // luma, where white is 235 and black 16.
            if (decoder.at(320, 480) > 200 && decoder.at(960, 480) < 40) return true;
        }
        return false;
    })) << "the pattern never showed";
    EXPECT_EQ(decoder.width, 1280);
    EXPECT_EQ(decoder.height, 960);
    EXPECT_EQ(windows->open, 1);

    // Ping, pong.
    link->client->send(ControlChannel::clockPing(77));
    // The pong carries the ping's own number back, which ties the answer to this request.
    ASSERT_TRUE(pump(*link, [&] {
        for (const auto& pong : control<ControlChannel::ClockPong>(*link))
            if (pong.clientTime == 77) return true;
        return false;
    }));

    // Input lands where the tablet's picture is: the virtual display right of the 1920-pixel screen.
    link->client->send(InputCodec::encode(move(1, 0.5f, 0.5f)));
    // Half of 1280 is 640, added to the 1920 pixels of the screen on its left, gives x 2560; half
    // of 960 gives y 480.
    ASSERT_TRUE(pump(*link,
                     [&] {
                         return pointer() == std::pair<int, int>{1920 + 640, 480};
                     }))
        << pointer().first << "," << pointer().second;

    // A rekey notice and input behind it in one write: the input still lands.
    {
        RecordLayer records(link->clientCipher);
        // The order matters. The notice is sealed with the old key, which the host still uses, and
        // only then does the sending side move to the new one for the input. Sealed the other way
        // round, the notice would need the very key that it announces.
        Bytes write = records.seal(FrameCodec::encode(ControlChannel::rekey(1)));
        records.rekeySending();
        appendBytes(write, records.seal(FrameCodec::encode(InputCodec::encode(move(2, 0.25f, 0.25f)))));
        // Goes past the client connection straight to the stream, so both records leave in a
        // single write. The cipher is shared with the connection, so its later sends carry on with
        // the new key.
        link->streams->client->send(write);
    }
    ASSERT_TRUE(pump(*link,
                     [&] {
                         return pointer() == std::pair<int, int>{1920 + 320, 240};
                     }))
        << pointer().first << "," << pointer().second;

    // A keyframe request on this still screen still brings a keyframe.
    const size_t sent = videoFrames(*link).size();
    link->client->send(VideoChannel::requestKeyframe());
    ASSERT_TRUE(pump(*link, [&] {
        auto all = videoFrames(*link);
        for (size_t i = sent; i < all.size(); ++i)
            if (all[i].isKeyframe) return true;
        return false;
    })) << "no keyframe after the request";

    // A key held when the client says goodbye is let go; no goodbye comes back.
    InputEvent key{3, 3'000'000, InputMessage(InputMessage::Key{0, true, {}, 0})};
    link->client->send(InputCodec::encode(key));
    // The goodbye waits until the X server reports the key as down; without this, finding no key
    // down afterwards would prove nothing.
    ASSERT_TRUE(pump(*link, [&] { return anyKeyDown(); }));
    link->client->send(ControlChannel::goodbye(ControlChannel::Goodbye(GoodbyeReason::idle)));
    // Waits for both ends: the session's own report that it ended and the close seen by the
    // client.
    ASSERT_TRUE(pump(*link, [&] {
        std::lock_guard<std::mutex> guard(link->box->lock);
        return link->box->ended && link->box->closed;
    }));
    EXPECT_TRUE(control<ControlChannel::Goodbye>(*link).empty());
    EXPECT_FALSE(anyKeyDown());
    EXPECT_EQ(windows->open, 0);
    // The one display left is Xvfb's own output, so the virtual display is gone.
    EXPECT_EQ(displays->onlineDisplays().size(), 1u);
    EXPECT_EQ(link->box->events, (std::vector<std::string>{"streaming", "not streaming"}));

    link->session.reset();
    link->client->close();
    // Threads may take a moment to finish, so the count is polled. It may fall below the earlier
    // number, as the connections' own threads can end too.
    ASSERT_TRUE(pump(
        *link, [&] { return threadCount() <= threadsBefore; }, 5s))
        << threadCount() << " threads, " << threadsBefore << " before the hello";
}

TEST_F(HostSessionXvfbTest, PingsAreAnsweredWhileALongTextIsTypedAndTheWholeTextArrives) {
    // An application with the focus, counting the key presses it is sent.
    xcb_window_t reader = xcb_generate_id(x);
    uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(x, XCB_COPY_FROM_PARENT, reader, root, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(x, reader);
    // The server refuses the focus to a window that isn't viewable, so the map request has to come
    // first. Override-redirect lets it take effect without a window manager.
    xcb_set_input_focus(x, XCB_INPUT_FOCUS_POINTER_ROOT, reader, XCB_CURRENT_TIME);
    xcb_flush(x);
    size_t presses = 0;
    auto countPresses = [&] {
        while (xcb_generic_event_t* event = xcb_poll_for_event(x)) {
            // The mask removes the top bit, which marks events sent by another client. The poll
            // never blocks, and the total is kept from call to call.
            presses += (event->response_type & 0x7f) == XCB_KEY_PRESS;
            std::free(event);
        }
        return presses;
    };

    auto link = connect();
    link->client->send(ControlChannel::hello(hello()));
    ASSERT_TRUE(pump(
        *link, [&] { return videoFrames(*link).size() >= 1; }, 20s));
    // The longest text the codec allows. Each character is one byte and needs no shift key on
    // usual layouts, so `length` is also the number of key presses to expect.
    const size_t length = InputCodec::maxTextBytes;
    link->client->send(InputCodec::encode(InputEvent{1, 1, InputMessage::Text{std::string(length, 'a')}}));
    // Sent behind the text on the same connection. A host that typed the whole text before reading
    // on would answer only after the last key press.
    link->client->send(ControlChannel::clockPing(99));
    ASSERT_TRUE(pump(*link, [&] {
        for (const auto& pong : control<ControlChannel::ClockPong>(*link))
            if (pong.clientTime == 99) return true;
        return false;
    }));
    // Some presses must still be missing when the pong is here. If all had arrived, the typing
    // would have held it up.
    EXPECT_LT(countPresses(), length) << "the pong waited for the typing";
    ASSERT_TRUE(pump(
        *link, [&] { return countPresses() >= length; }, 120s))
        << presses << " of " << length << " characters arrived";
    xcb_destroy_window(x, reader);
    xcb_flush(x);
}

TEST_F(HostSessionXvfbTest, TheHostsGoodbyeReachesTheClient) {
    auto link = connect();
    link->client->send(ControlChannel::hello(hello()));
    ASSERT_TRUE(pump(
        *link, [&] { return videoFrames(*link).size() >= 1; }, 20s));
    // Called between two pumps on the thread that also runs the main queue, so no queued work runs
    // at the same moment.
    link->session->stop(GoodbyeReason::userQuit);
    // Waiting for the close means that the goodbye has to reach the client ahead of it, or the
    // count below is zero.
    ASSERT_TRUE(pump(*link, [&] {
        std::lock_guard<std::mutex> guard(link->box->lock);
        return link->box->ended && link->box->closed;
    }));
    auto goodbyes = control<ControlChannel::Goodbye>(*link);
    ASSERT_EQ(goodbyes.size(), 1u);
    // The reason travels as text, so userQuit arrives as "user-quit".
    EXPECT_EQ(goodbyes[0].reason, "user-quit");
    EXPECT_EQ(displays->onlineDisplays().size(), 1u);
}

} // namespace
