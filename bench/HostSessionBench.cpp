// Captured -> sent latency of a whole session with scrolling text-like content: a paired client over loopback TCP
// says hello, the session captures its virtual display from the X server, encodes with libx264 and sends; each
// frame's sentTime - captureTime is measured where the client receives it (one host clock). Beside it, in the same
// run, the floor the pipeline stands on: the bare XShmGetImage of the same area showing the same content, and raw
// libx264 through libavcodec encoding pictures the session handed its encoder, one a frame period as the session
// gets them (and back to back, for comparison).
// "captured -> submitted" is the capture's own read and conversion and the hop to the session; "captured ->
// encoded" adds the encoder.
//
//   HostSessionBench [WIDTHxHEIGHT ...]          the sizes to measure (default 1280x720 1920x1080 2752x2064)
//   HostSessionBench --sessions=N [WIDTHxHEIGHT] N sessions one after another in one process (default 25 at
//                                                2752x2064), the resident memory after each once it is idle
//
// Needs an X display: run it under scripts/with-xvfb. Without one it says so and exits cleanly.
#include "Fakes/Kit/FakeServiceRegistry.hpp"
#include "Fakes/Kit/ManualQueue.hpp"
#include "KestruneHost/Session/HostSession.hpp"
#include "KestruneHost/Session/WindowSystem.hpp"
#include "KestruneKit/Lan/LANDialer.hpp"
#include "KestruneKit/Lan/LANListener.hpp"
#include "KestruneKit/Secure/InMemoryPairingStore.hpp"
#include "KestruneKit/Secure/SecureSessionClient.hpp"
#include "KestruneKit/Secure/SecureSessionHost.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Transport/SessionConnection.hpp"
#include "KestruneKit/Wire/VideoChannel.hpp"
#include "KestrunePlatform/Capture/X11CaptureSystem.hpp"
#include "KestrunePlatform/Display/X11DisplayServer.hpp"
#include "KestrunePlatform/Encode/LibavEncoderBackend.hpp"
#include "KestrunePlatform/Events/XTestEventPoster.hpp"
#include "RawLibx264.hpp"
#include "tests/TestSupport/RunCommand.hpp"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

// The session's settings and the raw encoder share this rate, so both encode under the same
// budget: 40,000,000 / 60 is about 667,000 bits, or 83 kB, a frame.
constexpr int64_t bitsPerSecond = 40'000'000;
constexpr int framesPerSecond = 60;
// Applied separately in three places: to the pictures reaching the wrapped encoder, to the frames
// the client receives when there is no wrapper, and to the bare reads.
constexpr size_t warmUpFrames = 30;
constexpr size_t measuredFrames = 300;
// At 2752x2064 the copies add up to about 767 MB, so they are cleared as soon as the raw encodes
// are done with them.
constexpr size_t keptPictures = 90;      // 8.5 MB each at 2752x2064
constexpr size_t memoryProbeFrames = 60; // a session of the memory probe

struct Size {
    int64_t width = 0, height = 0;
    std::string text() const { return std::to_string(width) + "x" + std::to_string(height); }
};

std::string run(const std::string& command) {
    return testing::runCommand(command);
}

// Takes its values by copy because it sorts them, then picks the nearest rank without
// interpolating. With 300 values, p = 0.95 gives 0.95 * 299 + 0.5 = 284.55, so index 284. An empty
// list gives 0, which the printed table relies on when a measurement is missing.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

// Reads the second number of statm, the resident pages, and scales it by the page size: 25,600
// pages of 4096 bytes are 100 MB. A file that cannot be opened or parsed gives 0.
double residentMegabytes() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The machine's encoder, keeping copies of the pictures the session hands it (after the warm-up) for the raw run.
// The copies are 8.5 MB each at 2752x2064: frames are measured only once they are all made, so that the copying
// does not take the memory bandwidth from the session it measures.
class KeepingBackend final : public EncoderBackend {
public:
    // Shared by the backend, the encoder sessions it wraps and runSession. The lock guards every
    // field but copiedAt, which is atomic because the client's frame callback reads it without
    // taking this lock.
    struct Kept {
        std::mutex lock;
        std::condition_variable wake;
        size_t seen = 0;
        bool done = false;
        // The initial maximum lies later than a real capture time, so no frame counts as measured
        // until the copier has stored the last picture and put the current time here.
        std::atomic<uint64_t> copiedAt{std::numeric_limits<uint64_t>::max()}; // when the last copy was made
        std::deque<SharedPixelBuffer> toCopy;                                 // still the capturer's pooled buffers
        std::vector<SharedPixelBuffer> pictures;
        std::vector<double> capturedToSubmittedMs;
        // Copies off the frame road: the pictures borrow the capturer's pool of four, which must not run dry.
        std::thread copier{[this] {
            // This thread starts while Kept is still being constructed. Members are initialised in
            // declaration order, so the fields it uses must stay declared above it.
            std::unique_lock<std::mutex> guard(lock);
            for (;;) {
                // Being done does not end the loop while pictures are queued: the thread wakes,
                // drains the queue and returns only once it is empty.
                wake.wait(guard, [this] { return done || !toCopy.empty(); });
                if (toCopy.empty()) return;
                SharedPixelBuffer borrowed = std::move(toCopy.front());
                toCopy.pop_front();
                // The copy runs without the lock. Otherwise encode(), which takes the same lock
                // for each frame, would wait for megabytes of copying and the measured latency
                // would include it.
                guard.unlock();
                auto owned = std::make_shared<PixelBuffer>();
                owned->width = borrowed->width;
                owned->height = borrowed->height;
                // The strides go over unchanged because the planes are copied whole, row padding
                // included.
                owned->lumaStride = borrowed->lumaStride;
                owned->chromaStride = borrowed->chromaStride;
                owned->captureTime = borrowed->captureTime;
                owned->luma.assign(borrowed->lumaData(), borrowed->lumaData() + borrowed->lumaSize());
                owned->chroma.assign(borrowed->chromaData(), borrowed->chromaData() + borrowed->chromaSize());
                // Lets go of the capturer's buffer before waiting for the lock, so that it is not
                // held longer than the copy needs.
                borrowed.reset();
                guard.lock();
                pictures.push_back(std::move(owned));
                if (pictures.size() == keptPictures) copiedAt = MonotonicClock::now();
            }
        }};
        // Covers a Kept whose copied() was not called: destroying a thread that is still joinable
        // would terminate the process. Setting done under the lock keeps the copier from missing
        // the wake between testing its condition and going to sleep.
        ~Kept() {
            {
                std::lock_guard<std::mutex> guard(lock);
                done = true;
            }
            wake.notify_all();
            if (copier.joinable()) copier.join();
        }
        // Ends the copier, which first finishes what is queued, and hands the pictures over by
        // move. The lock must be free during the join, since the copier needs it to store its last
        // picture. Nothing is copied afterwards, so call it once the session has ended.
        std::vector<SharedPixelBuffer> copied() {
            std::unique_lock<std::mutex> guard(lock);
            done = true;
            wake.notify_all();
            guard.unlock();
            if (copier.joinable()) copier.join();
            guard.lock();
            return std::move(pictures);
        }
    };

    Created createSession(VideoCodec codec, int32_t width, int32_t height, const EncoderRequirements& requirements,
                          const EncoderSettings& settings) override {
        Created created = inner_.createSession(codec, width, height, requirements, settings);
        // A failed creation passes through unchanged. A wrapped session holds its own reference to
        // the shared record, so it may outlive the backend.
        if (created.session) created.session = std::make_unique<Session>(std::move(created.session), kept);
        return created;
    }

    std::shared_ptr<Kept> kept = std::make_shared<Kept>();

private:
    class Session final : public EncoderSession {
    public:
        Session(std::unique_ptr<EncoderSession> inner, std::shared_ptr<Kept> kept)
            : inner_(std::move(inner)), kept_(std::move(kept)) {}
        int32_t setAverageBitRate(int64_t bits) override { return inner_->setAverageBitRate(bits); }
        // Stands between the session and the real encoder. It queues a reference to the picture
        // for copying, notes how long the picture took to get here, and passes the call on with
        // the same arguments.
        void encode(SharedPixelBuffer picture, int64_t presentationTime, bool forceKeyframe,
                    FrameHandler handler) override {
            {
                std::lock_guard<std::mutex> guard(kept_->lock);
                // The count rises before the test, so pictures 1 to 30 are skipped and the 31st is
                // the first to be kept. Pictures already copied and those still waiting both count
                // towards the 90.
                if (++kept_->seen > warmUpFrames && kept_->pictures.size() + kept_->toCopy.size() < keptPictures) {
                    kept_->toCopy.push_back(picture);
                    kept_->wake.notify_one();
                }
                // The same condition the client applies to received frames, so both series begin
                // with pictures captured after the copying ended. The time is taken before the
                // encoder is called, which leaves its work out of the figure.
                if (picture->captureTime >= kept_->copiedAt && kept_->capturedToSubmittedMs.size() < measuredFrames)
                    kept_->capturedToSubmittedMs.push_back(double(MonotonicClock::now() - picture->captureTime) / 1e6);
            }
            // Called after the lock is released, so the copier is not held up by the encoder. The
            // picture is moved away here, so its capture time has to be read above.
            inner_->encode(std::move(picture), presentationTime, forceKeyframe, std::move(handler));
        }

    private:
        std::unique_ptr<EncoderSession> inner_;
        std::shared_ptr<Kept> kept_;
    };
    LibavEncoderBackend inner_;
};

// Scrolls a page of text-like lines through an area, a few rows a frame time, as a reader scrolling a document
// would: the whole area changes at every frame, in fine high-contrast detail.
class Scroller {
public:
    // Opens an X connection of its own. Constructor, scrolling thread and destructor use it one
    // after another and never at once: the thread starts when the setup is done and is joined
    // before anything is freed.
    explicit Scroller(Rect area) : display_(XOpenDisplay(nullptr)), area_(area) {
        const int width = int(area.width), height = int(area.height);
        const Window root = DefaultRootWindow(display_);
        const int screen = DefaultScreen(display_);
        XSetWindowAttributes attributes{};
        // Keeps a window manager from moving or decorating the window, which has to cover exactly
        // the given area.
        attributes.override_redirect = True;
        attributes.background_pixel = 0xffffff;
        window_ =
            XCreateWindow(display_, root, int(area.x), int(area.y), unsigned(width), unsigned(height), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        // The page twice over, so that scrolling wraps without a seam.
        page_ = XCreatePixmap(display_, root, unsigned(width), unsigned(2 * height),
                              unsigned(DefaultDepth(display_, screen)));
        gc_ = XCreateGC(display_, page_, 0, nullptr);
        std::vector<uint32_t> pixels(size_t(width) * size_t(height), 0xffffff);
        paintText(pixels, width, height);
        XImage* image =
            XCreateImage(display_, DefaultVisual(display_, screen), unsigned(DefaultDepth(display_, screen)), ZPixmap,
                         0, reinterpret_cast<char*>(pixels.data()), unsigned(width), unsigned(height), 32, width * 4);
        XPutImage(display_, page_, gc_, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
        XPutImage(display_, page_, gc_, image, 0, 0, 0, height, unsigned(width), unsigned(height));
        // XDestroyImage frees the data pointer along with the image, and this memory belongs to
        // the vector.
        image->data = nullptr; // the vector's
        XDestroyImage(image);
        XMapRaised(display_, window_);
        XSync(display_, False);
        thread_ = std::thread([this, width, height] {
            for (int i = 0; !done_; ++i) {
                // The offset moves 6 rows a step and wraps at the page height. At 720 rows, step
                // 119 copies from row 714 down to row 1433, still inside the 1440-row pixmap, and
                // step 120 is back at row 0, which looks the same as row 720 would.
                XCopyArea(display_, page_, window_, gc_, 0, (i * 6) % height, unsigned(width), unsigned(height), 0, 0);
                // Waits until the server has done the copy, so requests cannot pile up behind a
                // slow server and the content keeps pace with the loop.
                XSync(display_, False);
                std::this_thread::sleep_for(16ms);
            }
        });
    }
    // The thread must be joined first, since it draws with the very resources that are freed next.
    ~Scroller() {
        done_ = true;
        thread_.join();
        XFreeGC(display_, gc_);
        XFreePixmap(display_, page_);
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

private:
    // Dark glyphs of 7x11 cells on white in lines of 18 rows, words of 2 to 9 glyphs, ragged right.
    static void paintText(std::vector<uint32_t>& pixels, int width, int height) {
        // The fixed seed paints the same page each time for a given size, so the floor is measured
        // under the same content the session captured.
        std::mt19937 random(26);
        // A glyph is 11 rows of 7 bits, with bit 0 the leftmost column.
        std::array<std::array<uint16_t, 11>, 64> glyphs{};
        for (auto& glyph : glyphs)
            for (int stroke = 0; stroke < 4; ++stroke) {
                bool vertical = random() % 2;
                // A stroke lies in one column or one row, begins at cell 0 to 4 and is 4 to 10
                // cells long, clipped to the glyph. A horizontal one starting at 4 with length 10
                // sets columns 4 to 6 only.
                int at = int(random() % (vertical ? 7 : 11)), from = int(random() % 5), length = 4 + int(random() % 7);
                for (int k = from; k < std::min(from + length, vertical ? 11 : 7); ++k) {
                    if (vertical)
                        glyph[size_t(k)] |= uint16_t(1u << at);
                    else
                        glyph[size_t(at)] |= uint16_t(1u << k);
                }
            }
        // Only whole lines are painted. A height of 720 gives 40 lines; the last has its glyphs in
        // rows 706 to 716, so the pixel index below stays within the page.
        for (int line = 0; (line + 1) * 18 <= height; ++line) {
            // The right margin is 24 pixels plus up to a third of the width: at 1280 the line ends
            // somewhere from 831 to 1256. The max keeps the modulus from being zero for tiny
            // widths.
            int end = width - 24 - int(random() % uint32_t(std::max(1, width / 3)));
            for (int x = 24; x + 8 < end;) {
                int word = 2 + int(random() % 8);
                // The bound is tested again for each glyph, so a word is cut short at the line's
                // end and does not run past it.
                for (int g = 0; g < word && x + 8 < end; ++g, x += 8) {
                    const auto& glyph = glyphs[random() % glyphs.size()];
                    for (int row = 0; row < 11; ++row)
                        for (int column = 0; column < 7; ++column)
                            if (glyph[size_t(row)] & (1u << column))
                                pixels[size_t(line * 18 + 4 + row) * size_t(width) + size_t(x + column)] = 0x202020;
                }
                // One empty cell separates the words.
                x += 8;
            }
        }
    }

    Display* display_;
    Rect area_;
    Window window_ = 0;
    Pixmap page_ = 0;
    GC gc_ = nullptr;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// XShmGetImage of an area of the root window at the capture's pace, nothing else.
std::vector<double> bareReads(Rect area, size_t count) {
    Display* display = XOpenDisplay(nullptr);
    const int screen = DefaultScreen(display);
    XShmSegmentInfo segment{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                                    ZPixmap, nullptr, &segment, unsigned(area.width), unsigned(area.height));
    segment.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(area.height), IPC_CREAT | 0600);
    segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    // The server writes the pixels into this segment, so it has to be attached writable.
    segment.readOnly = False;
    XShmAttach(display, &segment);
    // The server must have attached before the segment is marked for removal. Once marked, it
    // disappears when both sides have detached, even if the process dies before its own cleanup.
    XSync(display, False);
    shmctl(segment.shmid, IPC_RMID, nullptr);
    std::vector<double> times;
    for (size_t i = 0; i < warmUpFrames + count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        XShmGetImage(display, DefaultRootWindow(display), image, int(area.x), int(area.y), AllPlanes);
        if (i >= warmUpFrames)
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // Outside the timed span. It spaces the reads roughly a frame apart, as the capture does
        // them, where a tight loop would measure a different load.
        std::this_thread::sleep_for(16ms);
    }
    XShmDetach(display, &segment);
    // For an image made by XShmCreateImage this frees only the structure and not the pixels, so
    // the segment is detached separately, through the address kept in its own record.
    XDestroyImage(image);
    shmdt(segment.shmaddr);
    XCloseDisplay(display);
    return times;
}

class NoWindows final : public WindowSystem {
public:
    std::unique_ptr<SessionWindow> openTestPattern(uint32_t) override { return nullptr; }
};

// What the host opens once and keeps for all its sessions, with its main loop: this thread, following real time.
struct Desktop {
    std::shared_ptr<X11DisplayServer> displays = X11DisplayServer::open();
    std::shared_ptr<X11CaptureSystem> capture = X11CaptureSystem::open();
    std::shared_ptr<XTestEventPoster> poster = XTestEventPoster::open();
    std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>();
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

    // Moves the queue's clock on by the real time since the last turn, then runs what is due. Work
    // queued on main proceeds only while somebody calls this, so each waiting loop in a session
    // has to keep calling it.
    void turn() {
        auto now = std::chrono::steady_clock::now();
        main->advance(now - last);
        last = now;
        main->runUntilIdle();
    }
    // Between sessions the main loop goes on: what is still queued runs, timers set for later included.
    void idle(std::chrono::seconds span) {
        for (auto until = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < until;) {
            turn();
            std::this_thread::sleep_for(5ms);
        }
        main->advance(span);
        main->runUntilIdle();
    }
};

struct SessionFigures {
    std::vector<double> capturedToSentMs, capturedToEncodedMs, capturedToSubmittedMs;
    std::vector<SharedPixelBuffer> pictures; // copies of what the session encoded, when kept
    // Stays empty when no online display had the requested size; the floor is then not measured.
    std::optional<Rect> area;                // where the tablet's display was
};

// One session from the handshake to its end, measuring `frames` frames after the warm-up. `keep` keeps copies of
// the encoded pictures (through a wrapper around the machine's encoder); without it the session runs with the
// machine's encoders as the host does.
SessionFigures runSession(Desktop& desktop, Size size, size_t frames, bool keep) {
    SessionFigures figures;
    auto& main = desktop.main;
    std::shared_ptr<KeepingBackend> backend = keep ? std::make_shared<KeepingBackend>() : nullptr;

    // A paired connection over loopback TCP.
    auto registry = std::make_shared<FakeServiceRegistry>();
    auto listener = std::make_shared<LANListener>(
        std::nullopt, LANListener::Advertisement("bench", "0123456789abc", false), registry);
    // The callback holds a copy of this object and the wait below uses the original: both refer to
    // one result.
    Completion<std::shared_ptr<TransportStream>> accepted;
    listener->setOnConnection(
        [accepted](std::shared_ptr<TransportStream> stream) mutable { accepted.resume(std::move(stream)); });
    // The listener has to be started before its port is read for the dialer.
    listener->start();
    auto clientStream = LANDialer(registry).connect(TransportEndpoint{
        TransportEndpoint::HostPort{"127.0.0.1", *listener->port()}, "bench", std::nullopt, TransportPathKind::lan});
    auto serverStream = accepted.wait();
    DeviceIdentity hostIdentity{X25519PrivateKey::generate()}, clientIdentity{X25519PrivateKey::generate()};
    auto gate = std::make_shared<PairingGate>(PairingGate::Configuration{180, 10, 5, 60});
    // The pairing store starts empty, so this client is new to the host; the gate is opened before
    // either side begins its handshake.
    gate->openWindow(MonotonicClock::now());
    // The two handshakes wait for each other's messages, so the host's side runs on a thread of
    // its own while the client's runs here. The get() below joins them and rethrows a failure of
    // the host's side.
    auto hosted = std::async(std::launch::async, [&] {
        return SecureSessionHost::handshake(
            serverStream, hostIdentity, "Bench", serverStream->remoteDescription(),
            std::make_shared<InMemoryPairingStore>(), gate,
            [](const PairingRequest&) {
                Completion<PairingDecision> decision;
                // Resolved before it is returned, so the pairing is accepted at once with nobody
                // to ask.
                decision.resume(PairingDecision::accepted);
                return decision;
            },
            30s);
    });
    SecureSession clientSide = SecureSessionClient::handshake(
        clientStream, clientIdentity, "Bench iPad", std::nullopt, "Bench", nullptr,
        [](const std::string&, const Bytes&) {}, 30s);
    SecureSession hostSide = hosted.get();

    // Guards the figures and the count of received frames, which the client's callback writes
    // while the loop below reads them.
    std::mutex lock;
    std::condition_variable changed;
    size_t received = 0;
    auto client = std::make_shared<SessionConnection>(clientStream, clientSide.cipher, Channel::Direction::hostToClient,
                                                      clientSide.leftover);
    // Set before the client is started, so no frame arrives without a handler. It refers to locals
    // of this function, so the client has to be closed before they go.
    client->onFrame = [&](Frame frame) {
        if (frame.channel != Channel::video) return;
        auto message = VideoChannel::decodeClientBound(frame);
        if (!message || !message->frame()) return;
        const VideoFrame& video = *message->frame();
        std::lock_guard<std::mutex> guard(lock);
        // With the wrapper, a frame counts if it was captured once the copying was over. Without
        // it, frames are simply counted and the first 30 dropped, so the memory probe's 60
        // measured frames take 90 received ones.
        const bool measured = backend ? video.captureTime >= backend->kept->copiedAt : ++received > warmUpFrames;
        if (measured && figures.capturedToSentMs.size() < frames) {
            // All these times are stamped by the host in nanoseconds and only carried to the
            // client, so the network's delivery time is not in the difference.
            figures.capturedToSentMs.push_back(double(video.sentTime - video.captureTime) / 1e6);
            figures.capturedToEncodedMs.push_back(double(video.encodedTime - video.captureTime) / 1e6);
        }
        changed.notify_all();
    };
    client->start();

    HostSession::Environment environment;
    environment.main = main;
    environment.displays = desktop.displays;
    environment.capture = desktop.capture;
    environment.windows = std::make_shared<NoWindows>();
    environment.poster = desktop.poster;
    environment.encoderBackend = backend;
    // The size announced in the hello is the one looked for among the online displays below.
    const DisplayGeometry tablet{size.width, size.height, 2, framesPerSecond};
    auto session =
        HostSession::create(environment,
                            std::make_shared<SessionConnection>(serverStream, hostSide.cipher,
                                                                Channel::Direction::clientToHost, hostSide.leftover),
                            hostSide.peer, "Bench", hostIdentity.fingerprint(),
                            HostSession::Settings{VideoCodec::h264, bitsPerSecond, framesPerSecond, false});
    std::atomic<bool> streaming{false}, ended{false};
    session->onStreaming = [&](bool on) { streaming = on; };
    session->onEnded = [&] { ended = true; };
    session->start();
    client->send(
        ControlChannel::hello(ControlChannel::Hello(1, 1, "bench", "Bench iPad",
                                                    {KestruneFeature::videoH264, KestruneFeature::clockSync,
                                                     KestruneFeature::inputAbsolute, KestruneFeature::inputKeyboard},
                                                    tablet)));

    auto turn = [&] { desktop.turn(); };
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // If streaming has not begun after 20 s the function goes on regardless, and ends with few
    // figures or none.
    while (!streaming && std::chrono::steady_clock::now() < deadline) {
        turn();
        std::this_thread::sleep_for(2ms);
    }
    std::optional<Scroller> scroller;
    for (uint32_t id : desktop.displays->onlineDisplays())
        if (!scroller && desktop.displays->bounds(id).width == size.width &&
            desktop.displays->bounds(id).height == size.height) {
            figures.area = desktop.displays->bounds(id);
            scroller.emplace(*figures.area);
        }
    // Bounds a run whose frames stop coming: after 60 s the figures gathered so far are returned,
    // possibly fewer than asked for.
    deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        turn();
        // Taken only after the turn, so the client's callback is not blocked while the session's
        // work runs. The wait gives up after 5 ms even with no new frame, because the session
        // needs its main queue turned to produce one.
        std::unique_lock<std::mutex> guard(lock);
        if (figures.capturedToSentMs.size() >= frames) break;
        changed.wait_for(guard, 5ms);
    }
    scroller.reset();
    // Stopping needs the main loop too, so the queue is turned until the session reports its end
    // or the time is up.
    session->stop(GoodbyeReason::userQuit);
    while (!ended && std::chrono::steady_clock::now() < deadline + 5s) {
        turn();
        std::this_thread::sleep_for(2ms);
    }
    client->close();
    listener->stop();
    if (backend) {
        // Must come before the guard on the next line: copied() takes the same lock itself and
        // joins the copier, so holding it here would deadlock.
        figures.pictures = backend->kept->copied();
        std::lock_guard<std::mutex> guard(backend->kept->lock);
        figures.capturedToSubmittedMs = backend->kept->capturedToSubmittedMs;
    }
    std::lock_guard<std::mutex> guard(lock);
    return figures;
}

struct SizeFigures {
    SessionFigures session;
    std::vector<double> bareReadMs, rawEncodeMs, rawBackToBackMs;
};
// One entry per measured size, in the order run. They are printed after the library's own report
// so that the table stays in one piece.
std::vector<std::pair<Size, SizeFigures>> results;

// The tablet's area again, on a screen grown for it, showing the same content while `measure` runs: the floor's
// parts measured with the desktop as busy drawing as it was under the session.
template <typename Measure> void whileScrolling(Rect area, Measure measure) {
    const int64_t width = std::max<int64_t>(1920, area.x + area.width),
                  height = std::max<int64_t>(1080, area.y + area.height);
    run("xrandr --fb " + std::to_string(width) + "x" + std::to_string(height));
    {
        // The inner block destroys the window before the framebuffer shrinks again.
        Scroller scroller(area);
        measure();
    }
    run("xrandr --fb 1920x1080");
}

// One picture a frame period, as the session gets them: an encoder fed back to back keeps its slice threads awake
// and measured 10-20 % faster here than the same encoder woken for each frame, a speed no 60 fps stream can have.
// `paced` false gives that back-to-back figure beside it.
std::vector<double> rawEncodes(const std::vector<SharedPixelBuffer>& pictures, bool paced) {
    std::vector<double> times;
    if (pictures.empty()) return times;
    bench::RawLibx264 encoder(pictures[0]->width, pictures[0]->height, bitsPerSecond, framesPerSecond);
    if (!encoder.opened()) return times;
    int64_t pts = 0;
    const auto period = std::chrono::nanoseconds(1'000'000'000 / framesPerSecond);
    auto tick = std::chrono::steady_clock::now();
    for (const auto& picture : pictures) {
        // The wake-up times form a fixed schedule 16,666,666 ns apart, so the time spent encoding
        // one picture does not push back the following ones.
        if (paced) std::this_thread::sleep_until(tick += period);
        const auto start = std::chrono::steady_clock::now();
        // The last argument is true for the first picture only, and the presentation time counts
        // in frames.
        encoder.encode(picture, pts, pts == 0);
        ++pts;
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return times;
}

bool haveDisplay(benchmark::State& state) {
    if (std::getenv("DISPLAY")) return true;
    state.SkipWithError("needs an X display: run it under scripts/with-xvfb");
    // The state is already marked as skipped, so this loop ends without running its body; the
    // caller then only has to return.
    for (auto _ : state) {
    }
    return false;
}

// The session has to run first: it yields both the area for the bare reads and the pictures for
// the raw encodes. The three floor measurements then run one after another, so they do not compete
// with each other.
void BM_HostSessionCapturedToSent(benchmark::State& state, Size size) {
    if (!haveDisplay(state)) return;
    SizeFigures figures;
    for (auto _ : state) {
        Desktop desktop;
        figures.session = runSession(desktop, size, measuredFrames, true);
        if (figures.session.area)
            whileScrolling(*figures.session.area, [&] {
                figures.bareReadMs = bareReads(*figures.session.area, measuredFrames);
                figures.rawEncodeMs = rawEncodes(figures.session.pictures, true);
                figures.rawBackToBackMs = rawEncodes(figures.session.pictures, false);
            });
        // The figures are kept until the end of the program, and the pictures would otherwise hold
        // hundreds of megabytes while the next size is measured.
        figures.session.pictures.clear();
    }
    state.counters["captured_to_sent_p50_ms"] = percentile(figures.session.capturedToSentMs, 0.5);
    state.counters["captured_to_sent_p95_ms"] = percentile(figures.session.capturedToSentMs, 0.95);
    state.counters["bare_read_p50_ms"] = percentile(figures.bareReadMs, 0.5);
    state.counters["raw_encode_p50_ms"] = percentile(figures.rawEncodeMs, 0.5);
    state.counters["raw_back_to_back_p50_ms"] = percentile(figures.rawBackToBackMs, 0.5);
    results.emplace_back(size, std::move(figures));
}

struct MemoryFigures {
    std::vector<double> idleMegabytes; // after each session
    double beforeMegabytes = 0;
};
std::optional<MemoryFigures> memory;

void BM_HostIdleMemoryAfterSessions(benchmark::State& state, Size size, int sessions) {
    if (!haveDisplay(state)) return;
    MemoryFigures figures;
    for (auto _ : state) {
        Desktop desktop;
        // Read once the desktop is open, so the cost of its X connections is not taken for memory
        // left by a session.
        figures.beforeMegabytes = residentMegabytes();
        for (int i = 0; i < sessions; ++i) {
            // Only the memory matters here, so the figures are dropped. No pictures are kept
            // either, as their copies would blur the reading.
            runSession(desktop, size, memoryProbeFrames, false);
            desktop.idle(30s);
            figures.idleMegabytes.push_back(residentMegabytes());
        }
    }
    if (!figures.idleMegabytes.empty()) {
        state.counters["rss_after_first_mb"] = figures.idleMegabytes.front();
        state.counters["rss_after_last_mb"] = figures.idleMegabytes.back();
        // Counted from the first session and not from the start, which leaves out what the process
        // allocates once and then reuses.
        state.counters["growth_mb"] = figures.idleMegabytes.back() - figures.idleMegabytes.front();
    }
    memory = std::move(figures);
}

std::optional<Size> parseSize(const char* text) {
    long width = 0, height = 0;
    char x = 0, rest = 0;
    // The fourth conversion catches trailing text: "1280x720" fills three fields and is accepted,
    // "1280x720p" fills four and is refused, and "1280" fills only one.
    if (std::sscanf(text, "%ld%c%ld%c", &width, &x, &height, &rest) != 3 || x != 'x') return std::nullopt;
    // The upper limits match the 6000x2400 mode the screen output is returned to at the end.
    if (width < 2 || height < 2 || width > 6000 || height > 2400 || width % 2 || height % 2) return std::nullopt;
    return Size{width, height};
}

void printSizes() {
    if (results.empty()) return;
    std::printf("\n%zu frames sent once %zu pictures after %zu of warm-up were kept; those re-encoded raw at %d fps "
                "and back to back; p50 / p95 ms\n",
                measuredFrames, keptPictures, warmUpFrames, framesPerSecond);
    std::printf("%-10s %15s %15s %15s %15s %15s %15s %15s %8s %s\n", "size", "captured->sent", "->submitted",
                "->encoded", "bare read", "raw libx264", "back to back", "bare+raw (p50)", "ratio",
                "(captured->sent p50 / bare+raw p50, goal <= 1.15)");
    for (const auto& [size, f] : results) {
        auto pair = [](const std::vector<double>& v) {
            char text[32];
            std::snprintf(text, sizeof text, "%6.2f /%6.2f", percentile(v, 0.5), percentile(v, 0.95));
            return std::string(text);
        };
        // The floor adds two medians: a read of 3 ms and an encode of 7 ms give 10, and a session
        // median of 11.2 then shows as 1.12. When both are missing the floor is 0, and the ratio
        // is printed as 0 to avoid the division.
        const double floor = percentile(f.bareReadMs, 0.5) + percentile(f.rawEncodeMs, 0.5);
        const double p50 = percentile(f.session.capturedToSentMs, 0.5);
        std::printf("%-10s %15s %15s %15s %15s %15s %15s %15.2f %8.2f\n", size.text().c_str(),
                    pair(f.session.capturedToSentMs).c_str(), pair(f.session.capturedToSubmittedMs).c_str(),
                    pair(f.session.capturedToEncodedMs).c_str(), pair(f.bareReadMs).c_str(),
                    pair(f.rawEncodeMs).c_str(), pair(f.rawBackToBackMs).c_str(), floor, floor > 0 ? p50 / floor : 0.0);
    }
}

void printMemory(Size size) {
    if (!memory || memory->idleMegabytes.empty()) return;
    std::printf("\nidle resident memory, %s, before the first session %.1f MB; after session:\n", size.text().c_str(),
                memory->beforeMegabytes);
    // Five sessions to a row.
    for (size_t i = 0; i < memory->idleMegabytes.size(); ++i)
        std::printf("  %2zu %7.1f MB%s", i + 1, memory->idleMegabytes[i], (i + 1) % 5 == 0 ? "\n" : "");
    std::printf("\ngrowth from the first session to the last %.1f MB (goal <= 20 MB)\n",
                memory->idleMegabytes.back() - memory->idleMegabytes.front());
}

} // namespace

int main(int argc, char** argv) {
    std::vector<Size> sizes;
    int sessions = 0;
    // The benchmark library expects the program name first; arguments not understood here are
    // passed on to it.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--sessions=", 11) == 0) {
            // The prefix is 11 characters long. Text that is not a number reads as 0 and becomes
            // 1, so giving the option at all selects the memory probe.
            sessions = std::max(1, std::atoi(argv[i] + 11));
        } else if (auto size = parseSize(argv[i])) {
            // Sizes are tried before the digit test below, so an argument starting with a digit
            // gets there only if it is malformed or out of range. It is then reported here and not
            // left to the library.
            sizes.push_back(*size);
        } else if (std::isdigit(static_cast<unsigned char>(argv[i][0]))) {
            std::fprintf(stderr, "HostSessionBench: %s is not an even WIDTHxHEIGHT within 6000x2400\n", argv[i]);
            return 2;
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = int(rest.size());
    benchmark::Initialize(&restCount, rest.data());

    const bool display = std::getenv("DISPLAY") != nullptr;
    // The screen output at 1920x1080 leaves the framebuffer room for the tablet's display right of it.
    const std::string mode = "kestrune-bench-1920x1080";
    if (display) {
        // The order matters: a mode has to exist before it can be added to the output, and be
        // added before it can be selected.
        run("xrandr --newmode " + mode + " 0 1920 0 0 0 1080 0 0 0");
        run("xrandr --addmode screen " + mode);
        run("xrandr --output screen --mode " + mode);
    }
    Size memorySize{2752, 2064};
    if (sessions > 0) {
        // The probe measures a single size, so further ones on the command line are ignored.
        if (!sizes.empty()) memorySize = sizes.front();
        benchmark::RegisterBenchmark(
            ("BM_HostIdleMemoryAfterSessions/" + memorySize.text() + "/" + std::to_string(sessions)).c_str(),
            BM_HostIdleMemoryAfterSessions, memorySize, sessions)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    } else {
        if (sizes.empty()) sizes = {{1280, 720}, {1920, 1080}, {2752, 2064}};
        for (const Size& size : sizes)
            benchmark::RegisterBenchmark(("BM_HostSessionCapturedToSent/" + size.text()).c_str(),
                                         BM_HostSessionCapturedToSent, size)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (display) {
        // Undoes the setup in reverse: the output has to leave the mode before it can be taken
        // off, and only then can the mode be removed.
        run("xrandr --output screen --mode 6000x2400");
        run("xrandr --delmode screen " + mode);
        run("xrandr --rmmode " + mode);
    }
    // Only one kind of benchmark is registered per run, so at most one of these two prints
    // anything; each returns at once when it has no figures.
    printSizes();
    printMemory(memorySize);
    return 0;
}
