/*
 * Scripts the outcome of display lookups, stream starts and stream stops, and passes test samples
 * to the running stream. startStream fills running_, deliver queues samples for its output, and
 * stop or stopByItself empties it. Shared state sits under lock_, while output callbacks run
 * without it and so may call back in.
 */
#include "Fakes/Platform/FakeCaptureSystem.hpp"

#include "KestruneKit/Support/SerialQueue.hpp"

namespace kestrune {

class FakeCaptureSystem::Stream : public CaptureStream {
public:
    explicit Stream(FakeCaptureSystem& system) : system_(system) {}
    void stop() override {
        std::optional<CaptureSystemError> error;
        std::shared_ptr<SerialQueue> queue;
        {
            std::lock_guard<std::mutex> guard(system_.lock_);
            ++system_.stops_;
            // Copied now and thrown at the end, so a stop that fails is still counted and still
            // clears running_.
            error = system_.stopError_;
            if (system_.running_) queue = system_.running_->queue;
            system_.running_.reset();
        }
        // Waits for samples queued before the stop, so that none is handled after stop returns. On
        // the queue itself this would wait for the very task that is calling, hence the check.
        if (queue && !queue->isCurrent()) queue->sync([] {});
        if (error) throw *error;
    }

private:
    // A plain reference, so the system must outlive its streams.
    FakeCaptureSystem& system_;
};

void FakeCaptureSystem::setDisplays(std::vector<CaptureDisplay> displays) {
    std::lock_guard<std::mutex> guard(lock_);
    displays_ = std::move(displays);
}

// The error applies to all later lookups until it is replaced, and nullopt clears it. failStart
// and failStop work the same way.
void FakeCaptureSystem::failLookups(std::optional<CaptureSystemError> error) {
    std::lock_guard<std::mutex> guard(lock_);
    lookupError_ = std::move(error);
}

void FakeCaptureSystem::failStart(std::optional<CaptureSystemError> error) {
    std::lock_guard<std::mutex> guard(lock_);
    startError_ = std::move(error);
}

void FakeCaptureSystem::failStop(std::optional<CaptureSystemError> error) {
    std::lock_guard<std::mutex> guard(lock_);
    stopError_ = std::move(error);
}

int FakeCaptureSystem::lookupCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lookups_;
}

std::vector<FakeCaptureSystem::StartedStream> FakeCaptureSystem::started() const {
    std::lock_guard<std::mutex> guard(lock_);
    return started_;
}

int FakeCaptureSystem::stopCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stops_;
}

bool FakeCaptureSystem::running() const {
    std::lock_guard<std::mutex> guard(lock_);
    return running_.has_value();
}

bool FakeCaptureSystem::deliver(CaptureSample sample) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_) return false;
    // Queued under lock_, so no sample can slip in behind the wait in stop once running_ is
    // cleared. The callback is copied so that a queued sample can be handled after running_ is
    // gone.
    running_->queue->async([onSample = running_->output.onSample, sample = std::move(sample)]() mutable {
        if (onSample) onSample(std::move(sample));
    });
    return true;
}

// onStop runs on the calling thread after running_ is emptied, so running() is already false
// inside it. stopCount does not rise.
bool FakeCaptureSystem::stopByItself(const std::string& description) {
    std::optional<Running> running;
    {
        std::lock_guard<std::mutex> guard(lock_);
        running.swap(running_);
    }
    if (!running) return false;
    if (running->output.onStop) running->output.onStop(description);
    return true;
}

void FakeCaptureSystem::drain() {
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (running_) queue = running_->queue;
    }
    if (queue) queue->sync([] {});
}

std::vector<CaptureDisplay> FakeCaptureSystem::shareableDisplays() {
    std::lock_guard<std::mutex> guard(lock_);
    // Counted before the throw, so failed lookups are included.
    ++lookups_;
    if (lookupError_) throw *lookupError_;
    return displays_;
}

std::unique_ptr<CaptureStream> FakeCaptureSystem::startStream(const CaptureDisplay& display,
                                                              const Configuration& configuration,
                                                              std::shared_ptr<SerialQueue> queue, Output output) {
    std::lock_guard<std::mutex> guard(lock_);
    // A failed start leaves started_ and running_ as they were.
    if (startError_) throw *startError_;
    started_.push_back(StartedStream{display, configuration});
    running_ = Running{std::move(queue), std::move(output)};
    return std::make_unique<Stream>(*this);
}

} // namespace kestrune
