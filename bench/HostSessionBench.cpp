// Captured -> sent latency of a whole session at 2752x2064 with changing content: a paired client over loopback TCP
// says hello, the session captures its virtual display from the X server, encodes with libx264 and sends; each
// frame's sentTime - captureTime is measured where the client receives it (one host clock). Beside it, raw
// libx264 through libavcodec encodes the very pictures the session handed its encoder, in the same run.
// "captured -> submitted" is the capture's own read and conversion, the hop to the session and its copy of the
// picture; "captured -> encoded" adds the encoder.
// Needs an X display: run it under scripts/with-xvfb. Without one it says so and exits cleanly.
#include "KestruneHost/Session/HostSession.hpp"
#include "KestruneHost/Session/WindowSystem.hpp"
#include "KestruneKit/Discovery/InMemoryServiceRegistry.hpp"
#include "KestruneKit/Secure/InMemoryPairingStore.hpp"
#include "KestruneKit/Secure/SecureSessionClient.hpp"
#include "KestruneKit/Secure/SecureSessionHost.hpp"
#include "KestruneKit/Support/ManualQueue.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Lan/LANDialer.hpp"
#include "KestruneKit/Lan/LANListener.hpp"
#include "KestruneKit/Transport/SessionConnection.hpp"
#include "KestruneKit/Wire/VideoChannel.hpp"
#include "KestrunePlatform/Capture/X11CaptureSystem.hpp"
#include "KestrunePlatform/Display/X11DisplayServer.hpp"
#include "KestrunePlatform/Encode/LibavEncoderBackend.hpp"
#include "KestrunePlatform/Events/XTestEventPoster.hpp"
#include "RawLibx264.hpp"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

constexpr DisplayGeometry tablet{2752, 2064, 2, 60};
constexpr int64_t bitsPerSecond = 40'000'000;
constexpr int framesPerSecond = 60;
constexpr size_t warmUpFrames = 30;
constexpr size_t measuredFrames = 300;
constexpr size_t keptPictures = 90; // about 8.5 MB each

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        std::array<char, 512> buffer;
        while (fgets(buffer.data(), int(buffer.size()), pipe))
            out += buffer.data();
        pclose(pipe);
    }
    return out;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

// The machine's encoder, keeping the pictures the session hands it (after the warm-up) for the raw run.
class KeepingBackend final : public EncoderBackend {
public:
    struct Kept {
        std::mutex lock;
        std::condition_variable wake;
        size_t seen = 0;
        bool done = false;
        std::deque<SharedPixelBuffer> toCopy; // still the capturer's pooled buffers
        std::vector<SharedPixelBuffer> pictures;
        std::vector<double> capturedToSubmittedMs;
        // Copies off the frame road: the pictures borrow the capturer's pool of four, which must not run dry.
        std::thread copier{[this] {
            std::unique_lock<std::mutex> guard(lock);
            for (;;) {
                wake.wait(guard, [this] { return done || !toCopy.empty(); });
                if (toCopy.empty()) return;
                SharedPixelBuffer borrowed = std::move(toCopy.front());
                toCopy.pop_front();
                guard.unlock();
                auto owned = std::make_shared<PixelBuffer>();
                owned->width = borrowed->width;
                owned->height = borrowed->height;
                owned->lumaStride = borrowed->lumaStride;
                owned->chromaStride = borrowed->chromaStride;
                owned->captureTime = borrowed->captureTime;
                owned->luma.assign(borrowed->lumaData(), borrowed->lumaData() + borrowed->lumaSize());
                owned->chroma.assign(borrowed->chromaData(), borrowed->chromaData() + borrowed->chromaSize());
                borrowed.reset();
                guard.lock();
                pictures.push_back(std::move(owned));
            }
        }};
        ~Kept() {
            {
                std::lock_guard<std::mutex> guard(lock);
                done = true;
            }
            wake.notify_all();
            if (copier.joinable()) copier.join();
        }
        std::vector<SharedPixelBuffer> copied() {
            std::unique_lock<std::mutex> guard(lock);
            done = true;
            wake.notify_all();
            guard.unlock();
            if (copier.joinable()) copier.join();
            guard.lock();
            return pictures;
        }
    };

    Created createSession(VideoCodec codec, int32_t width, int32_t height, const EncoderSpecification& requirements,
                          const EncoderSettings& settings) override {
        Created created = inner_.createSession(codec, width, height, requirements, settings);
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
        void encode(SharedPixelBuffer picture, int64_t presentationTime, bool forceKeyframe,
                    FrameHandler handler) override {
            {
                std::lock_guard<std::mutex> guard(kept_->lock);
                if (++kept_->seen > warmUpFrames && kept_->pictures.size() + kept_->toCopy.size() < keptPictures) {
                    kept_->toCopy.push_back(picture);
                    kept_->wake.notify_one();
                }
                if (kept_->seen > warmUpFrames && kept_->capturedToSubmittedMs.size() < measuredFrames)
                    kept_->capturedToSubmittedMs.push_back(double(MonotonicClock::now() - picture->captureTime) / 1e6);
            }
            inner_->encode(std::move(picture), presentationTime, forceKeyframe, std::move(handler));
        }

    private:
        std::unique_ptr<EncoderSession> inner_;
        std::shared_ptr<Kept> kept_;
    };
    LibavEncoderBackend inner_;
};

// Keeps the tablet's display changing: a bar sliding across a backdrop, repainted every frame time.
class Mover {
public:
    explicit Mover(Rect area) : display_(XOpenDisplay(nullptr)) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0x3060c0;
        const Window root = DefaultRootWindow(display_);
        backdrop_ =
            XCreateWindow(display_, root, int(area.x), int(area.y), unsigned(area.width), unsigned(area.height), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        attributes.background_pixel = 0xf0d020;
        slider_ = XCreateWindow(display_, root, int(area.x), int(area.y), 256, unsigned(area.height), 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapWindow(display_, backdrop_);
        XMapWindow(display_, slider_);
        XSync(display_, False);
        thread_ = std::thread([this, area] {
            for (int i = 0; !done_; ++i) {
                XMoveWindow(display_, slider_, int(area.x) + (i * 24) % int(area.width - 256), int(area.y));
                XSync(display_, False);
                std::this_thread::sleep_for(16ms);
            }
        });
    }
    ~Mover() {
        done_ = true;
        thread_.join();
        XDestroyWindow(display_, slider_);
        XDestroyWindow(display_, backdrop_);
        XCloseDisplay(display_);
    }

private:
    Display* display_;
    Window backdrop_ = 0, slider_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class NoWindows final : public WindowSystem {
public:
    std::unique_ptr<SessionWindow> openTestPattern(uint32_t) override { return nullptr; }
};

struct Figures {
    std::vector<double> capturedToSentMs, rawEncodeMs, capturedToEncodedMs, capturedToSubmittedMs;
};
Figures figures;

void BM_HostSessionCapturedToSent(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs an X display: run it under scripts/with-xvfb");
        for (auto _ : state) {
        }
        return;
    }
    const std::string mode = "kestrune-bench-1920x1080";
    run("xrandr --newmode " + mode + " 0 1920 0 0 0 1080 0 0 0");
    run("xrandr --addmode screen " + mode);
    run("xrandr --output screen --mode " + mode);

    for (auto _ : state) {
        auto displays = X11DisplayServer::open();
        auto main = std::make_shared<ManualQueue>();
        auto backend = std::make_shared<KeepingBackend>();

        // A paired connection over loopback TCP.
        auto registry = std::make_shared<InMemoryServiceRegistry>();
        auto listener = std::make_shared<LANListener>(
            std::nullopt, LANListener::Advertisement("bench", "0123456789abc", false), registry);
        Completion<std::shared_ptr<TransportStream>> accepted;
        listener->setOnConnection(
            [accepted](std::shared_ptr<TransportStream> stream) mutable { accepted.resume(std::move(stream)); });
        listener->start();
        auto clientStream =
            LANDialer(registry).connect(TransportEndpoint{TransportEndpoint::HostPort{"127.0.0.1", *listener->port()},
                                                          "bench", std::nullopt, TransportPathKind::lan});
        auto serverStream = accepted.wait();
        DeviceIdentity hostIdentity{X25519PrivateKey::generate()}, clientIdentity{X25519PrivateKey::generate()};
        auto gate = std::make_shared<PairingGate>(PairingGate::Configuration{180, 10, 5, 60});
        gate->openWindow(MonotonicClock::now());
        auto hosted = std::async(std::launch::async, [&] {
            return SecureSessionHost::handshake(
                serverStream, hostIdentity, "Bench", serverStream->remoteDescription(),
                std::make_shared<InMemoryPairingStore>(), gate,
                [](const PairingRequest&) {
                    Completion<PairingDecision> decision;
                    decision.resume(PairingDecision::accepted);
                    return decision;
                },
                30s);
        });
        SecureSession clientSide = SecureSessionClient::handshake(
            clientStream, clientIdentity, "Bench iPad", std::nullopt, "Bench", nullptr,
            [](const std::string&, const Bytes&) {}, 30s);
        SecureSession hostSide = hosted.get();

        std::mutex lock;
        std::condition_variable changed;
        std::vector<double> latencies, toEncoded;
        size_t frames = 0;
        auto client = std::make_shared<SessionConnection>(clientStream, clientSide.cipher,
                                                          Channel::Direction::hostToClient, clientSide.leftover);
        client->onFrame = [&](Frame frame) {
            if (frame.channel != Channel::video) return;
            auto message = VideoChannel::decodeClientBound(frame);
            if (!message || !message->frame()) return;
            const VideoFrame& video = *message->frame();
            std::lock_guard<std::mutex> guard(lock);
            if (++frames > warmUpFrames && latencies.size() < measuredFrames) {
                latencies.push_back(double(video.sentTime - video.captureTime) / 1e6);
                toEncoded.push_back(double(video.encodedTime - video.captureTime) / 1e6);
            }
            changed.notify_all();
        };
        client->start();

        HostSession::Environment environment;
        environment.main = main;
        environment.displays = displays;
        environment.capture = X11CaptureSystem::open();
        environment.windows = std::make_shared<NoWindows>();
        environment.poster = XTestEventPoster::open();
        environment.encoderBackend = backend;
        auto session =
            HostSession::create(environment,
                                std::make_shared<SessionConnection>(
                                    serverStream, hostSide.cipher, Channel::Direction::clientToHost, hostSide.leftover),
                                hostSide.peer, "Bench", hostIdentity.fingerprint(),
                                HostSession::Settings{VideoCodec::h264, bitsPerSecond, framesPerSecond, false});
        std::atomic<bool> streaming{false}, ended{false};
        session->onStreaming = [&](bool on) { streaming = on; };
        session->onEnded = [&] { ended = true; };
        session->start();
        client->send(ControlChannel::hello(
            ControlChannel::Hello(1, 1, "bench", "Bench iPad",
                                  {KestruneFeature::videoH264, KestruneFeature::clockSync,
                                   KestruneFeature::inputAbsolute, KestruneFeature::inputKeyboard},
                                  tablet)));

        // The main thread is this one; the queue follows real time.
        auto last = std::chrono::steady_clock::now();
        auto turn = [&] {
            auto now = std::chrono::steady_clock::now();
            main->advance(now - last);
            last = now;
            main->runUntilIdle();
        };
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!streaming && std::chrono::steady_clock::now() < deadline) {
            turn();
            std::this_thread::sleep_for(2ms);
        }
        std::optional<Mover> mover;
        for (uint32_t id : displays->onlineDisplays())
            if (!mover && displays->bounds(id).width == tablet.pixelWidth) mover.emplace(displays->bounds(id));
        deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            turn();
            std::unique_lock<std::mutex> guard(lock);
            if (latencies.size() >= measuredFrames) break;
            changed.wait_for(guard, 5ms);
        }
        mover.reset();
        session->stop(GoodbyeReason::userQuit);
        while (!ended && std::chrono::steady_clock::now() < deadline + 5s) {
            turn();
            std::this_thread::sleep_for(2ms);
        }
        client->close();
        listener->stop();

        // The same pictures through raw libx264, after the session is gone.
        std::vector<SharedPixelBuffer> pictures;
        {
            pictures = backend->kept->copied();
            std::lock_guard<std::mutex> guard(backend->kept->lock);
            figures.capturedToSubmittedMs = backend->kept->capturedToSubmittedMs;
        }
        std::vector<double> raw;
        if (!pictures.empty()) {
            bench::RawLibx264 encoder(pictures[0]->width, pictures[0]->height, bitsPerSecond, framesPerSecond);
            if (encoder.opened()) {
                int64_t pts = 0;
                for (const auto& picture : pictures) {
                    const auto start = std::chrono::steady_clock::now();
                    encoder.encode(picture, pts, pts == 0);
                    ++pts;
                    raw.push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                }
            }
        }
        std::lock_guard<std::mutex> guard(lock);
        figures.capturedToSentMs = latencies;
        figures.rawEncodeMs = raw;
        figures.capturedToEncodedMs = toEncoded;
    }
    run("xrandr --output screen --mode 6000x2400");
    run("xrandr --delmode screen " + mode);
    run("xrandr --rmmode " + mode);

    state.counters["captured_to_sent_p50_ms"] = percentile(figures.capturedToSentMs, 0.5);
    state.counters["captured_to_sent_p95_ms"] = percentile(figures.capturedToSentMs, 0.95);
    state.counters["raw_encode_p50_ms"] = percentile(figures.rawEncodeMs, 0.5);
    state.counters["raw_encode_p95_ms"] = percentile(figures.rawEncodeMs, 0.95);
}
BENCHMARK(BM_HostSessionCapturedToSent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (figures.capturedToSentMs.empty()) return 0;
    const double p50 = percentile(figures.capturedToSentMs, 0.5), p95 = percentile(figures.capturedToSentMs, 0.95);
    const double rawP50 = percentile(figures.rawEncodeMs, 0.5), rawP95 = percentile(figures.rawEncodeMs, 0.95);
    std::printf("\n2752x2064, %zu frames sent, %zu pictures re-encoded raw\n", figures.capturedToSentMs.size(),
                figures.rawEncodeMs.size());
    std::printf("%-28s %8s %8s\n", "", "p50 ms", "p95 ms");
    std::printf("%-28s %8.2f %8.2f\n", "session captured -> sent", p50, p95);
    std::printf("%-28s %8.2f %8.2f\n", "  captured -> submitted", percentile(figures.capturedToSubmittedMs, 0.5),
                percentile(figures.capturedToSubmittedMs, 0.95));
    std::printf("%-28s %8.2f %8.2f\n", "  captured -> encoded", percentile(figures.capturedToEncodedMs, 0.5),
                percentile(figures.capturedToEncodedMs, 0.95));
    std::printf("%-28s %8.2f %8.2f\n", "raw libx264 encode", rawP50, rawP95);
    std::printf("ratio session / raw p95     %8.2f   (goal <= 1.30; p95 goal <= 16.7 ms)\n",
                rawP95 > 0 ? p95 / rawP95 : 0.0);
    return 0;
}
