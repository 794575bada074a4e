// Capture + convert of a 2752x2064 monitor at 60 fps with changing content, per frame (read to hand-off:
// MIT-SHM read, cursor, convert to NV12), beside a bare XShmGetImage of the same area in the same run, and the
// conversion alone: the own converter in one call against libswscale on the same picture, into the same frame, with
// the same number of threads. With the whole area changing, capture, bare reads and the one-call conversion take
// turns in rounds, so that all three see the same load; the CPU time of each (all of this process's threads but the
// one that paints) is given per frame. Needs an X display: run it under scripts/with-xvfb. Without one it says so
// and exits cleanly.
#include "KestruneKit/Support/SerialQueue.hpp"
#include "KestrunePlatform/Capture/Nv12Converter.hpp"
#include "KestrunePlatform/Capture/SwscaleNv12Converter.hpp"
#include "KestrunePlatform/Capture/X11CaptureSystem.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kestrune;

namespace {

constexpr int areaX = 0, areaY = 0, areaWidth = 2752, areaHeight = 2064;
constexpr int samples = 300;
constexpr int rounds = 6;
constexpr int perRound = samples / rounds;
constexpr int settling = 5; // frames of a stream's start, before its reads are down to the changed rows

uint64_t now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

uint64_t cpuNow(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

// Keeps the area changing: a small window sliding across the monitor, as a moving pointer or caret would
// (part), or that and the whole backdrop repainted in another colour every 8 ms, as a video would (whole).
class Mover {
public:
    enum class Change { part, whole };
    Mover(Display* display, Change change) : display_(display) {
        Window root = DefaultRootWindow(display);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0x3060c0;
        backdrop_ = XCreateWindow(display, root, areaX, areaY, areaWidth, areaHeight, 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        attributes.background_pixel = 0xf0d020;
        slider_ = XCreateWindow(display, root, areaX, areaY, 256, 256, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &attributes);
        XMapWindow(display, backdrop_);
        XMapWindow(display, slider_);
        XSync(display, False);
        thread_ = std::thread([this, change] {
            for (int i = 0; !done_; ++i) {
                XMoveWindow(display_, slider_, areaX + (i * 37) % (areaWidth - 256),
                            areaY + (i * 11) % (areaHeight - 256));
                if (change == Change::whole && i % 2 == 0) {
                    XSetWindowBackground(display_, backdrop_, (i & 2) ? 0x3060c0 : 0x206090);
                    XClearWindow(display_, backdrop_);
                }
                XSync(display_, False);
                cpu_ = cpuNow(CLOCK_THREAD_CPUTIME_ID);
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
        });
    }
    // The painting thread's own CPU time, so that it can be left out of the process's.
    uint64_t cpu() const { return cpu_; }
    ~Mover() {
        done_ = true;
        thread_.join();
        XDestroyWindow(display_, slider_);
        XDestroyWindow(display_, backdrop_);
        XSync(display_, False);
    }

private:
    Display* display_;
    Window backdrop_ = 0, slider_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> cpu_{0};
    std::thread thread_;
};

// CPU time of this process less the painter's, from construction on.
class CpuMeter {
public:
    explicit CpuMeter(const Mover& mover) : mover_(mover) { restart(); }
    void restart() {
        process_ = cpuNow(CLOCK_PROCESS_CPUTIME_ID);
        painter_ = mover_.cpu();
    }
    double milliseconds() const {
        return double(int64_t(cpuNow(CLOCK_PROCESS_CPUTIME_ID) - process_) - int64_t(mover_.cpu() - painter_)) / 1e6;
    }

private:
    const Mover& mover_;
    uint64_t process_ = 0, painter_ = 0;
};

// A shared image of the area; the bare reads and the conversion alone both use it.
class SharedImage {
public:
    explicit SharedImage(Display* display) : display_(display) {
        image_ = XShmCreateImage(display, DefaultVisual(display, DefaultScreen(display)),
                                 unsigned(DefaultDepth(display, DefaultScreen(display))), ZPixmap, nullptr, &segment_,
                                 areaWidth, areaHeight);
        segment_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * areaHeight, IPC_CREAT | 0600);
        segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
        segment_.readOnly = False;
        XShmAttach(display, &segment_);
        XSync(display, False);
        shmctl(segment_.shmid, IPC_RMID, nullptr);
    }
    ~SharedImage() {
        XShmDetach(display_, &segment_);
        XDestroyImage(image_);
        shmdt(segment_.shmaddr);
    }
    void read() { XShmGetImage(display_, DefaultRootWindow(display_), image_, areaX, areaY, AllPlanes); }
    uint8_t* pixels() { return reinterpret_cast<uint8_t*>(image_->data); }
    int64_t stride() const { return image_->bytes_per_line; }

private:
    Display* display_;
    XShmSegmentInfo segment_{};
    XImage* image_ = nullptr;
};

std::vector<double> bareReads(SharedImage& image, int count = samples) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        uint64_t begin = now();
        image.read();
        times.push_back(double(now() - begin) / 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(16)); // the same pace as the capture
    }
    return times;
}

struct ConvertFigures {
    std::vector<double> own, swscale; // ms
    double ownCpuMs = 0;              // summed over the own converter's calls
};

// The same picture into the same frame, alternating the two converters so that both see the same machine.
void convertAlone(SharedImage& image, const Mover& mover, int count, ConvertFigures& figures) {
    image.read();
    CaptureFramePool pool(areaWidth, areaHeight, 1);
    auto frame = pool.acquire();
    Nv12Converter own(X11CaptureSystem::converterThreads());
    SwscaleNv12Converter swscale(areaWidth, areaHeight, AV_PIX_FMT_BGR0, frame->contentRect,
                                 X11CaptureSystem::converterThreads());
    Nv12Picture picture{image.pixels(), image.stride(), areaWidth,      areaHeight,
                        frame->yPlane,  frame->yStride, frame->uvPlane, frame->uvStride};
    for (int i = 0; i < count; ++i) {
        CpuMeter cpu(mover);
        uint64_t begin = now();
        own.convert(picture);
        figures.own.push_back(double(now() - begin) / 1e6);
        figures.ownCpuMs += cpu.milliseconds();
        begin = now();
        swscale.convert(image.pixels(), image.stride(), *frame);
        figures.swscale.push_back(double(now() - begin) / 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(16)); // the capture's pace: the workers sleep between
    }
}

struct StreamFigures {
    std::vector<double> perFrame; // read to hand-off, ms
    size_t frames = 0;
    double seconds = 0;
    double cpuMs = 0; // this process less the painter, over the measured frames
    size_t cpuFrames = 0;
};

// `count` frames of a stream after its first few; adds to `figures`.
void captureAndConvert(const CaptureDisplay& display, bool changedRowsOnly, const Mover& mover, int count,
                       StreamFigures& figures) {
    auto system = X11CaptureSystem::open();
    system->setReadsChangedRowsOnly(changedRowsOnly);
    auto queue = std::make_shared<SerialQueue>("capture");
    std::mutex lock;
    std::condition_variable changed;
    std::vector<double> perFrame;
    int seen = 0;
    CpuMeter cpu(mover);
    double cpuMs = 0;
    CaptureSystem::Configuration configuration;
    configuration.width = areaWidth;
    configuration.height = areaHeight;
    configuration.framesPerSecond = 60;
    CaptureSystem::Output output;
    output.onSample = [&](CaptureSample sample) {
        if (!sample.frame) return;
        double ms = double(now() - sample.frame->captureNanoseconds) / 1e6;
        std::lock_guard<std::mutex> guard(lock);
        if (++seen == settling) cpu.restart();
        if (seen <= settling || perFrame.size() >= size_t(count)) return;
        perFrame.push_back(ms);
        if (perFrame.size() == size_t(count)) cpuMs = cpu.milliseconds();
        changed.notify_all();
    };
    uint64_t begin = now();
    auto stream = system->startStream(display, configuration, queue, output);
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(30), [&] { return perFrame.size() >= size_t(count); });
    }
    stream->stop();
    std::lock_guard<std::mutex> guard(lock);
    figures.seconds += double(now() - begin) / 1e9;
    figures.frames += size_t(seen);
    figures.perFrame.insert(figures.perFrame.end(), perFrame.begin(), perFrame.end());
    if (perFrame.size() == size_t(count)) {
        figures.cpuMs += cpuMs;
        figures.cpuFrames += perFrame.size();
    }
}

} // namespace

int main() {
    if (!std::getenv("DISPLAY")) {
        std::puts("CaptureBench: skipped, no DISPLAY (run it under scripts/with-xvfb)");
        return 0;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::puts("CaptureBench: skipped, cannot open the X display");
        return 0;
    }
    if (WidthOfScreen(DefaultScreenOfDisplay(display)) < areaWidth ||
        HeightOfScreen(DefaultScreenOfDisplay(display)) < areaHeight) {
        [[maybe_unused]] int grown = std::system("xrandr --fb 4672x2064");
    }
    if (std::system("xrandr --setmonitor kestrune-bench 2752/600x2064/450+0+0 none") != 0) {
        std::puts("CaptureBench: cannot define the monitor");
        return 1;
    }
    int status = 0;
    {
        auto system = X11CaptureSystem::open();
        auto displays = system->shareableDisplays();
        Atom name = XInternAtom(display, "kestrune-bench", False);
        auto found = std::find_if(displays.begin(), displays.end(),
                                  [&](const CaptureDisplay& d) { return d.displayID == name; });
        if (found == displays.end()) {
            std::puts("CaptureBench: the monitor is not listed");
            status = 1;
        } else {
            StreamFigures part, partWhole, whole, wholeWhole;
            std::vector<double> bare;
            ConvertFigures convert;
            {
                Mover mover(display, Mover::Change::part);
                captureAndConvert(*found, true, mover, samples, part);
                captureAndConvert(*found, false, mover, samples, partWhole);
            }
            {
                Mover mover(display, Mover::Change::whole);
                SharedImage image(display);
                for (int round = 0; round < rounds; ++round) {
                    captureAndConvert(*found, true, mover, perRound, whole);
                    auto reads = bareReads(image, perRound);
                    bare.insert(bare.end(), reads.begin(), reads.end());
                    convertAlone(image, mover, perRound, convert);
                    captureAndConvert(*found, false, mover, perRound, wholeWhole);
                }
            }
            std::printf("monitor %dx%d, %d converter threads, %d frames a case at 60 fps (whole area: %d interleaved "
                        "rounds)\n",
                        areaWidth, areaHeight, X11CaptureSystem::converterThreads(), samples, rounds);
            auto line = [](const char* label, const std::vector<double>& ms) {
                std::printf("%-52s median %6.2f ms   p95 %6.2f ms\n", label, percentile(ms, 0.5), percentile(ms, 0.95));
            };
            auto rate = [](const char* label, const StreamFigures& f) {
                std::printf("%-52s %.1f fps\n", label, double(f.frames) / f.seconds);
            };
            auto cpuPerFrame = [](const StreamFigures& f) { return f.cpuFrames ? f.cpuMs / double(f.cpuFrames) : 0.0; };
            double oneCallCpu = convert.own.empty() ? 0.0 : convert.ownCpuMs / double(convert.own.size());
            line("capture + convert, whole area changing", whole.perFrame);
            line("capture + convert, whole area changing, full reads", wholeWhole.perFrame);
            line("capture + convert, 256x256 window moving", part.perFrame);
            line("capture + convert, 256x256 window moving, full reads", partWhole.perFrame);
            line("bare XShmGetImage of the whole area", bare);
            line("convert alone, own converter in one call", convert.own);
            line("convert alone, libswscale", convert.swscale);
            std::printf("%-52s %6.2f ms\n", "CPU a frame, capture + convert, whole area", cpuPerFrame(whole));
            std::printf("%-52s %6.2f ms\n", "CPU a frame, capture + convert, 256x256 window", cpuPerFrame(part));
            std::printf("%-52s %6.2f ms\n", "CPU a call, own converter in one call", oneCallCpu);
            std::printf("%-52s %+6.2f ms   (goal <= +1.50)\n", "capture+convert (whole area) - bare read, medians",
                        percentile(whole.perFrame, 0.5) - percentile(bare, 0.5));
            std::printf("ratio %-46s %.2f   (goal <= 1.30)\n", "CPU capture+convert (whole area) / one call",
                        oneCallCpu > 0 ? cpuPerFrame(whole) / oneCallCpu : 0.0);
            auto ratio = [](const char* label, const std::vector<double>& a, const std::vector<double>& b) {
                double divisor = percentile(b, 0.5);
                std::printf("ratio %-46s %.2f\n", label, divisor > 0 ? percentile(a, 0.5) / divisor : 0.0);
            };
            ratio("capture+convert (whole area) / bare read", whole.perFrame, bare);
            ratio("own converter / libswscale", convert.own, convert.swscale);
            ratio("changed rows / full reads, window moving", part.perFrame, partWhole.perFrame);
            ratio("changed rows / full reads, whole area", whole.perFrame, wholeWhole.perFrame);
            rate("frames delivered, whole area changing", whole);
            rate("frames delivered, window moving", part);
        }
    }
    [[maybe_unused]] int removed = std::system("xrandr --delmonitor kestrune-bench");
    XCloseDisplay(display);
    return status;
}
