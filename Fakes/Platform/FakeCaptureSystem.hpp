#pragma once

#include "KestrunePlatform/Capture/CaptureSystem.hpp"

#include <mutex>
#include <optional>

namespace kestrune {

// A capture system that does what the test says: lists the displays it is told to, fails where told, and
// delivers the samples the test hands it on the stream's queue.
class FakeCaptureSystem : public CaptureSystem {
public:
    struct StartedStream {
        CaptureDisplay display;
        Configuration configuration;
    };

    void setDisplays(std::vector<CaptureDisplay> displays);
    void failLookups(std::optional<CaptureSystemError> error);
    void failStart(std::optional<CaptureSystemError> error);
    void failStop(std::optional<CaptureSystemError> error);

    int lookupCount() const;
    std::vector<StartedStream> started() const;
    int stopCount() const;
    bool running() const;

    // Hands the running stream's output a sample on its queue; false when no stream runs.
    bool deliver(CaptureSample sample);
    // The running stream stops by itself with this description.
    bool stopByItself(const std::string& description);
    // Waits until everything delivered so far has been handled on the queue.
    void drain();

    std::vector<CaptureDisplay> shareableDisplays() override;
    std::unique_ptr<CaptureStream> startStream(const CaptureDisplay& display, const Configuration& configuration,
                                               std::shared_ptr<SerialQueue> queue, Output output) override;

private:
    struct Running {
        std::shared_ptr<SerialQueue> queue;
        Output output;
    };
    class Stream;

    mutable std::mutex lock_;
    std::vector<CaptureDisplay> displays_;
    std::optional<CaptureSystemError> lookupError_, startError_, stopError_;
    int lookups_ = 0;
    int stops_ = 0;
    std::vector<StartedStream> started_;
    std::optional<Running> running_;
};

} // namespace kestrune
