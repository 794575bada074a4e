#pragma once

#include "KestrunePlatform/Capture/CaptureFrame.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

class SerialQueue;

// A display the capture system can capture: a RandR monitor (its name atom is the id the display layer uses).
struct CaptureDisplay {
    uint32_t displayID = 0;
    CaptureRect area; // root-window pixels
    friend bool operator==(const CaptureDisplay&, const CaptureDisplay&) = default;
};

// What the stream hands its output for one sample.
struct CaptureSample {
    // Only complete samples carry a new picture; idle means the area did not change.
    enum class Status { complete, idle };
    Status status = Status::complete;
    std::shared_ptr<CaptureFrame> frame;
    uint64_t presentationNanoseconds = 0; // MonotonicClock time of the read
    std::optional<CaptureRect> contentRect;
};

// The platform's own error (display cannot be opened, an extension is missing, a stream fails).
struct CaptureSystemError : std::exception {
    std::string description;
    explicit CaptureSystemError(std::string description) : description(std::move(description)) {}
    const char* what() const noexcept override { return description.c_str(); }
};

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Stops delivering samples; returns once none is in flight. Throws CaptureSystemError. Not on the queue.
    virtual void stop() = 0;
};

class CaptureSystem {
public:
    struct Configuration {
        int64_t width = 0;
        int64_t height = 0;
        int32_t framesPerSecond = 60; // minimum frame interval 1/framesPerSecond s
        int queueDepth = 4;
        bool showsCursor = true;
        bool preservesAspectRatio = true;
    };
    struct Output {
        // On the given queue, one at a time.
        std::function<void(CaptureSample)> onSample;
        // The stream stopped by itself (server gone, display gone); any thread.
        std::function<void(const std::string& description)> onStop;
    };

    virtual ~CaptureSystem() = default;
    // The displays that can be captured now. Throws CaptureSystemError.
    virtual std::vector<CaptureDisplay> shareableDisplays() = 0;
    // Starts a stream of the display's area delivering on `queue`. Throws CaptureSystemError.
    virtual std::unique_ptr<CaptureStream> startStream(const CaptureDisplay& display,
                                                       const Configuration& configuration,
                                                       std::shared_ptr<SerialQueue> queue, Output output) = 0;
};

// Where a picture of the given size goes inside a buffer when its aspect ratio is kept: centred, on even
// pixels (NV12 chroma covers 2x2 pixels), the rest left as bars.
CaptureRect letterboxedRect(int64_t sourceWidth, int64_t sourceHeight, int64_t width, int64_t height);

} // namespace kestrune
