#pragma once

#include "KestruneKit/Support/Completion.hpp"
#include "KestrunePlatform/Capture/CaptureSystem.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrune {

class MainQueue;
class SerialQueue;

// Captures one display as a stream of NV12 frames at the size and rate the session asks for, passing every
// complete frame on with its capture time in MonotonicClock nanoseconds.
class ScreenCapturer : public std::enable_shared_from_this<ScreenCapturer> {
public:
    // Called on the capture queue; must return quickly.
    using OnFrame = std::function<void(std::shared_ptr<CaptureFrame> frame, uint64_t captureNanoseconds)>;

    // Domain "ScreenCapturer", code 1: the display was not listed in time.
    struct Error : std::exception {
        uint32_t displayID = 0;
        std::string description;
        explicit Error(uint32_t displayID);
        static constexpr const char* domain = "ScreenCapturer";
        static constexpr int64_t code = 1;
        const char* what() const noexcept override { return description.c_str(); }
        friend bool operator==(const Error& a, const Error& b) { return a.displayID == b.displayID; }
    };

    // The display whose id is `displayID`, asking the capture system at once and then every 0.1 s on the main
    // queue until `timeout` seconds (monotonic) have passed. Fails with Error, or at once with the capture
    // system's own error.
    static Completion<CaptureDisplay> display(std::shared_ptr<CaptureSystem> system, uint32_t displayID, double timeout,
                                              MainQueue& main);

    static std::shared_ptr<ScreenCapturer> create(std::shared_ptr<CaptureSystem> system, OnFrame onFrame);
    ~ScreenCapturer();
    ScreenCapturer(const ScreenCapturer&) = delete;
    ScreenCapturer& operator=(const ScreenCapturer&) = delete;

    // Starts the stream; returns once it runs. Throws CaptureSystemError.
    void start(const CaptureDisplay& display, int64_t width, int64_t height, int64_t framesPerSecond);
    // Stops the stream, if any; the stream is gone either way, and a stop error is thrown after that.
    void stop();

    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

private:
    ScreenCapturer(std::shared_ptr<CaptureSystem> system, OnFrame onFrame);
    void handleSample(CaptureSample sample);

    std::shared_ptr<CaptureSystem> system_;
    std::shared_ptr<SerialQueue> queue_;
    std::unique_ptr<CaptureStream> stream_;
    OnFrame onFrame_;
    bool loggedContentRect_ = false; // capture queue only
};

// "(x, y, width, height)" with every number in its shortest form with at least one fractional digit.
std::string describeRect(double x, double y, double width, double height);

} // namespace kestrune
