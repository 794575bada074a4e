// Capture + convert of a 2752x2064 monitor at 60 fps with changing content, per frame (read to hand-off:
// MIT-SHM read, cursor, convert to NV12), beside a bare XShmGetImage of the same area in the same run, and the
// conversion alone: the own converter against libswscale on the same picture, into the same frame, with the
// same number of threads. Needs an X display: run it under scripts/with-xvfb. Without one it says so and exits
// cleanly.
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

uint64_t now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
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
        slider_ = XCreateWindow(display, root, areaX, areaY, 256, 256, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapWindow(display, backdrop_);
        XMapWindow(display, slider_);
        XSync(display, False);
        thread_ = std::thread([this, change] {
            for (int i = 0; !done_; ++i) {
                XMoveWindow(display_, slider_, areaX + (i * 37) % (areaWidth - 256), areaY + (i * 11) % (areaHeight - 256));
                if (change == Change::whole && i % 2 == 0) {
                    XSetWindowBackground(display_, backdrop_, (i & 2) ? 0x3060c0 : 0x206090);
                    XClearWindow(display_, backdrop_);
                }
                XSync(display_, False);
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
        });
    }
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
    std::thread thread_;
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

std::vector<double> bareReads(SharedImage& image) {
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        uint64_t begin = now();
        image.read();
        times.push_back(double(now() - begin) / 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));  // the same pace as the capture
    }
    return times;
}

struct ConvertFigures {
    std::vector<double> own, swscale;  // ms
};

// The same picture into the same frame, alternating the two converters so that both see the same machine.
ConvertFigures convertAlone(SharedImage& image) {
    image.read();
    CaptureFramePool pool(areaWidth, areaHeight, 1);
    auto frame = pool.acquire();
    Nv12Converter own(X11CaptureSystem::converterThreads());
    SwscaleNv12Converter swscale(areaWidth, areaHeight, AV_PIX_FMT_BGR0, frame->contentRect,
                                 X11CaptureSystem::converterThreads());
    Nv12Picture picture{image.pixels(), image.stride(), areaWidth, areaHeight, frame->yPlane, frame->yStride,
                        frame->uvPlane, frame->uvStride};
    ConvertFigures figures;
    for (int i = 0; i < samples; ++i) {
        uint64_t begin = now();
        own.convert(picture);
        figures.own.push_back(double(now() - begin) / 1e6);
        begin = now();
        swscale.convert(image.pixels(), image.stride(), *frame);
        figures.swscale.push_back(double(now() - begin) / 1e6);
    }
    return figures;
}

struct StreamFigures {
    std::vector<double> perFrame;  // read to hand-off, ms
    size_t frames = 0;
    double seconds = 0;
};

StreamFigures captureAndConvert(const CaptureDisplay& display, bool changedRowsOnly) {
    auto system = X11CaptureSystem::open();
    system->setReadsChangedRowsOnly(changedRowsOnly);
    auto queue = std::make_shared<SerialQueue>("capture");
    std::mutex lock;
    std::condition_variable changed;
    StreamFigures figures;
    CaptureSystem::Configuration configuration;
    configuration.width = areaWidth;
    configuration.height = areaHeight;
    configuration.framesPerSecond = 60;
    CaptureSystem::Output output;
    output.onSample = [&](CaptureSample sample) {
        if (!sample.frame) return;
        double ms = double(now() - sample.frame->captureNanoseconds) / 1e6;
        std::lock_guard<std::mutex> guard(lock);
        figures.perFrame.push_back(ms);
        changed.notify_all();
    };
    uint64_t begin = now();
    auto stream = system->startStream(display, configuration, queue, output);
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(30), [&] { return figures.perFrame.size() >= size_t(samples); });
    }
    stream->stop();
    figures.seconds = double(now() - begin) / 1e9;
    figures.frames = figures.perFrame.size();
    return figures;
}

}  // namespace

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
        auto found = std::find_if(displays.begin(), displays.end(), [&](const CaptureDisplay& d) { return d.displayID == name; });
        if (found == displays.end()) {
            std::puts("CaptureBench: the monitor is not listed");
            status = 1;
        } else {
            StreamFigures part, partWhole, whole, wholeWhole;
            std::vector<double> bare;
            ConvertFigures convert;
            {
                Mover mover(display, Mover::Change::part);
                part = captureAndConvert(*found, true);
                partWhole = captureAndConvert(*found, false);
                SharedImage image(display);
                bare = bareReads(image);
                convert = convertAlone(image);
            }
            {
                Mover mover(display, Mover::Change::whole);
                whole = captureAndConvert(*found, true);
                wholeWhole = captureAndConvert(*found, false);
            }
            std::printf("monitor %dx%d, %d converter threads, %d frames a case at 60 fps\n", areaWidth, areaHeight,
                        X11CaptureSystem::converterThreads(), samples);
            auto line = [](const char* label, const std::vector<double>& ms) {
                std::printf("%-52s median %6.2f ms   p95 %6.2f ms\n", label, percentile(ms, 0.5), percentile(ms, 0.95));
            };
            auto rate = [](const char* label, const StreamFigures& f) {
                std::printf("%-52s %.1f fps\n", label, double(f.frames) / f.seconds);
            };
            line("capture + convert, whole area changing", whole.perFrame);
            line("capture + convert, whole area changing, full reads", wholeWhole.perFrame);
            line("capture + convert, 256x256 window moving", part.perFrame);
            line("capture + convert, 256x256 window moving, full reads", partWhole.perFrame);
            line("bare XShmGetImage of the whole area", bare);
            line("convert alone, own converter", convert.own);
            line("convert alone, libswscale", convert.swscale);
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
