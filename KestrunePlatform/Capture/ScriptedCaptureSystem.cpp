/*
 * Stands in for a capture system under its caller's control: displays and errors are set
 * beforehand, samples and stops are triggered by hand, and calls are counted. Starting a stream
 * records its arguments and keeps its queue and callbacks as the running entry, which deliver()
 * and stopByItself() use and which either kind of stop clears. One lock guards all of this state,
 * and it is let go before any wait on the queue or direct callback.
 */
#include "KestrunePlatform/Capture/ScriptedCaptureSystem.hpp"

#include "KestruneKit/Support/SerialQueue.hpp"

namespace kestrune {

class ScriptedCaptureSystem::Stream : public CaptureStream {
public:
    explicit Stream(ScriptedCaptureSystem& system) : system_(system) {}
    void stop() override {
        std::optional<CaptureSystemError> error;
        std::shared_ptr<SerialQueue> queue;
        {
            std::lock_guard<std::mutex> guard(system_.lock_);
            ++system_.stops_;
            // Copied here but thrown last: a stop set to fail still counts, clears the running
            // entry and waits for the queue.
            error = system_.stopError_;
            if (system_.running_) queue = system_.running_->queue;
            system_.running_.reset();
        }
        // Waits for samples queued before the entry was cleared. It runs outside the lock because
        // a handler may call back into this object, and is skipped on the queue itself, which
        // would wait for itself.
        if (queue && !queue->isCurrent()) queue->sync([] {});
        if (error) throw *error;
    }

private:
    ScriptedCaptureSystem& system_;
};

void ScriptedCaptureSystem::setDisplays(std::vector<CaptureDisplay> displays) {
    std::lock_guard<std::mutex> guard(lock_);
    displays_ = std::move(displays);
}

void ScriptedCaptureSystem::failLookups(std::optional<CaptureSystemError> error) {
    std::lock_guard<std::mutex> guard(lock_);
    lookupError_ = std::move(error);
}

void ScriptedCaptureSystem::failStart(std::optional<CaptureSystemError> error) {
    std::lock_guard<std::mutex> guard(lock_);
    startError_ = std::move(error);
}

void ScriptedCaptureSystem::failStop(std::optional<CaptureSystemError> error) {
    std::lock_guard<std::mutex> guard(lock_);
    stopError_ = std::move(error);
}

int ScriptedCaptureSystem::lookupCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lookups_;
}

std::vector<ScriptedCaptureSystem::StartedStream> ScriptedCaptureSystem::started() const {
    std::lock_guard<std::mutex> guard(lock_);
    return started_;
}

int ScriptedCaptureSystem::stopCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stops_;
}

bool ScriptedCaptureSystem::running() const {
    std::lock_guard<std::mutex> guard(lock_);
    return running_.has_value();
}

bool ScriptedCaptureSystem::deliver(CaptureSample sample) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_) return false;
    // Queued under the lock, so no sample can slip in after stop() has cleared the entry. The job
    // has its own copy of the callback and so does not depend on the entry still being there.
    running_->queue->async([onSample = running_->output.onSample, sample = std::move(sample)]() mutable {
        if (onSample) onSample(std::move(sample));
    });
    return true;
}

bool ScriptedCaptureSystem::stopByItself(const std::string& description) {
    std::optional<Running> running;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Taking the entry out under the lock means that onStop is called at most once for a
        // start, even if stop() runs at the same time.
        running.swap(running_);
    }
    if (!running) return false;
    if (running->output.onStop) running->output.onStop(description);
    return true;
}

void ScriptedCaptureSystem::drain() {
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (running_) queue = running_->queue;
    }
    // An empty job returns only after the samples queued before it have been handled.
    if (queue) queue->sync([] {});
}

std::vector<CaptureDisplay> ScriptedCaptureSystem::shareableDisplays() {
    std::lock_guard<std::mutex> guard(lock_);
    ++lookups_;
    // Failed lookups are counted too, and the error stays set until failLookups() replaces or
    // clears it.
    if (lookupError_) throw *lookupError_;
    return displays_;
}

std::unique_ptr<CaptureStream> ScriptedCaptureSystem::startStream(const CaptureDisplay& display,
                                                                  const Configuration& configuration,
                                                                  std::shared_ptr<SerialQueue> queue, Output output) {
    std::lock_guard<std::mutex> guard(lock_);
    // Thrown before anything is recorded, so a failed start leaves started() and the running entry
    // as they were.
    if (startError_) throw *startError_;
    started_.push_back(StartedStream{display, configuration});
    running_ = Running{std::move(queue), std::move(output)};
    return std::make_unique<Stream>(*this);
}

}  // namespace kestrune
