// Capture + convert of a 2752x2064 monitor at 60 fps with changing content, per frame (read to hand-off:
// MIT-SHM read, cursor, scale/convert to NV12), beside a bare XShmGetImage of the same area in the same run.
// Needs an X display: run it under scripts/with-xvfb. Without one it says so and exits cleanly.
#include "KestruneKit/Support/SerialQueue.hpp"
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

// Keeps the area changing: a small window sliding across the monitor, as a moving pointer or caret would.
class Mover {
public:
    explicit Mover(Display* display) : display_(display) {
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
        thread_ = std::thread([this] {
            for (int i = 0; !done_; ++i) {
                XMoveWindow(display_, slider_, areaX + (i * 37) % (areaWidth - 256), areaY + (i * 11) % (areaHeight - 256));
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

std::vector<double> bareReads(Display* display) {
    XShmSegmentInfo segment{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, DefaultScreen(display)),
                                    unsigned(DefaultDepth(display, DefaultScreen(display))), ZPixmap, nullptr, &segment,
                                    areaWidth, areaHeight);
    segment.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * areaHeight, IPC_CREAT | 0600);
    segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    segment.readOnly = False;
    XShmAttach(display, &segment);
    XSync(display, False);
    shmctl(segment.shmid, IPC_RMID, nullptr);
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        uint64_t begin = now();
        XShmGetImage(display, DefaultRootWindow(display), image, areaX, areaY, AllPlanes);
        times.push_back(double(now() - begin) / 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));  // the same pace as the capture
    }
    XShmDetach(display, &segment);
    XDestroyImage(image);
    shmdt(segment.shmaddr);
    return times;
}

struct StreamFigures {
    std::vector<double> perFrame;  // read to hand-off, ms
    size_t frames = 0;
    double seconds = 0;
};

StreamFigures captureAndConvert(const CaptureDisplay& display) {
    auto system = X11CaptureSystem::open();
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
            Mover mover(display);
            auto figures = captureAndConvert(*found);
            auto bare = bareReads(display);
            double median = percentile(figures.perFrame, 0.5), p95 = percentile(figures.perFrame, 0.95);
            double bareMedian = percentile(bare, 0.5), bareP95 = percentile(bare, 0.95);
            std::printf("monitor %dx%d, %d converter threads, %zu frames\n", areaWidth, areaHeight,
                        X11CaptureSystem::converterThreads(), figures.frames);
            std::printf("%-34s median %6.2f ms   p95 %6.2f ms\n", "capture + convert (read to frame)", median, p95);
            std::printf("%-34s median %6.2f ms   p95 %6.2f ms\n", "bare XShmGetImage", bareMedian, bareP95);
            std::printf("ratio capture+convert / bare read  %.2f\n", bareMedian > 0 ? median / bareMedian : 0.0);
            std::printf("frames per second at 60 requested  %.1f\n", double(figures.frames) / figures.seconds);
        }
    }
    [[maybe_unused]] int removed = std::system("xrandr --delmonitor kestrune-bench");
    XCloseDisplay(display);
    return status;
}
