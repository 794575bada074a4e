/*
 * Looks up a display in the capture system's list, then streams it and hands each complete frame
 * to one callback. The CaptureDisplay that display() delivers through its completion is what
 * start() takes; stop() or dropping the object ends the stream. Samples arrive on the capturer's
 * own "capture" queue, which the constructor makes and start() gives to the capture system. No
 * lock guards the stream pointer, so start(), stop() and destruction must not overlap.
 */
#include "KestruneHost/Session/ScreenCapturer.hpp"

#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneKit/Support/CompilerWarnings.hpp"
#include "KestruneKit/Support/MainQueue.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Support/QueueAssert.hpp"
#include "KestruneKit/Support/SerialQueue.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

namespace kestrune {

namespace {

// Without a precision, to_chars gives the shortest text that reads back as the same double, far
// below 64 characters. 1920 becomes "1920" and gains ".0", 0.5 stays as it is, and 100000 comes
// out as "1e+05", which the 'e' test leaves alone, as isfinite does for inf and nan.
std::string shortestWithFraction(double value) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value);
    std::string s(text, result.ptr);
    if (std::isfinite(value) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// One search for a display. Each scheduled retry holds a shared_ptr to it, so it lives until a
// pass schedules no further one; `main` is a plain pointer and must outlive the search.
struct Lookup : std::enable_shared_from_this<Lookup> {
    std::shared_ptr<CaptureSystem> system;
    uint32_t displayID = 0;
    uint64_t deadline = 0;
    MainQueue* main = nullptr;
    Completion<CaptureDisplay> completion;

    // A pass either settles the completion or schedules exactly one retry, so the completion is
    // settled once.
    void attempt() {
        std::vector<CaptureDisplay> displays;
        try {
            displays = system->shareableDisplays();
        } catch (...) {
            completion.fail(std::current_exception());
            return;
        }
        for (const auto& d : displays) {
            if (d.displayID == displayID) {
                completion.resume(d);
                return;
            }
        }
        // Tested after the list was read, so even a timeout of 0 gets one look. With 0.25 s the
        // passes run at about 0, 0.1, 0.2 and 0.3 s, and the last one fails.
        if (MonotonicClock::now() > deadline) {
            completion.failWith(ScreenCapturer::Error(displayID));
            return;
        }
        main->postAfter(std::chrono::milliseconds(100), [self = shared_from_this()] { self->attempt(); });
    }
};

} // namespace

std::string describeRect(double x, double y, double width, double height) {
    KESTRUNE_BEGIN_GCC_RESTRICT_FALSE_POSITIVE
    return "(" + shortestWithFraction(x) + ", " + shortestWithFraction(y) + ", " + shortestWithFraction(width) + ", " +
           shortestWithFraction(height) + ")";
    KESTRUNE_END_GCC_RESTRICT_FALSE_POSITIVE
}

ScreenCapturer::Error::Error(uint32_t displayID)
    : displayID(displayID), description("display " + std::to_string(displayID) + " not available for capture") {}

Completion<CaptureDisplay> ScreenCapturer::display(std::shared_ptr<CaptureSystem> system, uint32_t displayID,
                                                   double timeout, MainQueue& main) {
    auto lookup = std::make_shared<Lookup>();
    lookup->system = std::move(system);
    lookup->displayID = displayID;
    lookup->deadline = MonotonicClock::now() + MonotonicClock::nanoseconds(timeout);
    lookup->main = &main;
    auto completion = lookup->completion;
    // The first pass runs right here, so the completion may already be settled when the caller
    // receives it.
    lookup->attempt();
    return completion;
}

std::shared_ptr<ScreenCapturer> ScreenCapturer::create(std::shared_ptr<CaptureSystem> system, OnFrame onFrame) {
    // The constructor is private, which rules out make_shared; shared ownership is needed because
    // start() calls weak_from_this().
    return std::shared_ptr<ScreenCapturer>(new ScreenCapturer(std::move(system), std::move(onFrame)));
}

ScreenCapturer::ScreenCapturer(std::shared_ptr<CaptureSystem> system, OnFrame onFrame)
    : system_(std::move(system)), queue_(std::make_shared<SerialQueue>("capture")), onFrame_(std::move(onFrame)) {}

ScreenCapturer::~ScreenCapturer() {
    if (!stream_) return;
    // An exception leaving a destructor would end the process, so a stop error is logged here,
    // while stop() throws it.
    try {
        stream_->stop();
    } catch (const CaptureSystemError& error) {
        hostLog(std::string("capture: stop failed: ") + error.what());
    }
}

void ScreenCapturer::start(const CaptureDisplay& display, int64_t width, int64_t height, int64_t framesPerSecond) {
    // Checked before the narrowing to int32_t below, and before the capture system is asked for
    // anything.
    if (framesPerSecond <= 0 || framesPerSecond > std::numeric_limits<int32_t>::max())
        throw CaptureSystemError("frame rate " + std::to_string(framesPerSecond) + " is out of range");
    CaptureSystem::Configuration configuration;
    configuration.width = width;
    configuration.height = height;
    configuration.framesPerSecond = int32_t(framesPerSecond);
    configuration.queueDepth = 4;
    configuration.showsCursor = true;
    configuration.preservesAspectRatio = true;
    // The capturer owns the stream and the stream's callback refers back to it; a strong pointer
    // could form a cycle that keeps both alive. Samples that arrive after the capturer is gone are
    // dropped.
    std::weak_ptr<ScreenCapturer> weak = weak_from_this();
    CaptureSystem::Output output;
    output.onSample = [weak](CaptureSample sample) {
        if (auto self = weak.lock()) self->handleSample(std::move(sample));
    };
    output.onStop = [](const std::string& description) { hostLog("capture: stopped with error " + description); };
    auto stream = system_->startStream(display, configuration, queue_, std::move(output));
    stream_ = std::move(stream);
}

void ScreenCapturer::stop() {
    if (!stream_) return;
    // Emptied before the call that may throw, so a second stop() or the destructor does not stop
    // the same stream again.
    auto stream = std::move(stream_);
    stream_.reset();
    stream->stop();
}

void ScreenCapturer::handleSample(CaptureSample sample) {
    KESTRUNE_ASSERT_ON(*queue_);
    if (sample.status != CaptureSample::Status::complete) return;
    if (!sample.frame) return;
    // Logged once per capturer, not once per stream: a restart does not log the rectangle again.
    if (!loggedContentRect_) {
        loggedContentRect_ = true;
        std::string rect = sample.contentRect
                               ? describeRect(double(sample.contentRect->x), double(sample.contentRect->y),
                                              double(sample.contentRect->width), double(sample.contentRect->height))
                               : "unknown";
        hostLog("capture: first frame " + std::to_string(sample.frame->width) + "x" +
                std::to_string(sample.frame->height) + ", content rect " + rect);
    }
    if (onFrame_) onFrame_(std::move(sample.frame), sample.presentationNanoseconds);
}

} // namespace kestrune
