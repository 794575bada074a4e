/*
 * Plays an encoder from one shared Script: the test writes outcomes into it, and sessions read
 * them and record what they were asked. createSession gives each session a shared pointer to the
 * same Script, so it lives as long as either the backend or a session needs it. The handler of a
 * submitted frame waits in the pending queue until deliver takes it out. One mutex guards the
 * Script, and handlers are called only after it is released.
 */
#include "Fakes/Platform/FakeEncoderBackend.hpp"

namespace kestrune {

namespace {

class ScriptedSession : public EncoderSession {
public:
    ScriptedSession(std::shared_ptr<FakeEncoderBackend::Script> script, int depth)
        : script_(std::move(script)), depth_(depth) {}

    // Frames still inside are dropped with the session, as a real one does.
    ~ScriptedSession() override {
        // Declared before the guard, so it is destroyed after the lock is released. A handler's
        // captures may then call back into the backend from their destructors without deadlock.
        std::deque<FrameHandler> dropped;
        std::lock_guard guard(script_->lock);
        dropped.swap(script_->pending);
    }

    int32_t setAverageBitRate(int64_t bitsPerSecond) override {
        std::lock_guard guard(script_->lock);
        // Only a change answered with 0 is recorded: with bitrateStatus at -1 the call returns -1
        // and the list stays as it was.
        if (script_->bitrateStatus == 0) script_->bitrates.push_back(bitsPerSecond);
        return script_->bitrateStatus;
    }

    void encode(SharedPixelBuffer pixelBuffer, int64_t presentationTime, bool forceKeyframe,
                FrameHandler handler) override {
        std::lock_guard guard(script_->lock);
        script_->submissions.push_back({presentationTime, forceKeyframe, std::move(pixelBuffer)});
        // The queue lives in the Script, so the sessions of one backend share a single submission
        // order.
        script_->pending.push_back(std::move(handler));
    }

    int pipelineDepth() const override { return depth_; }

private:
    std::shared_ptr<FakeEncoderBackend::Script> script_;
    const int depth_;
};

} // namespace

void FakeEncoderBackend::failCreation(VideoCodec codec, int32_t status) {
    std::lock_guard guard(script_->lock);
    // createSession tests for the entry and not its value, so even a stored status of 0 yields no
    // session. A second call for the codec replaces the first.
    script_->creationStatus[codec.rawValue()] = status;
}

void FakeEncoderBackend::refuseSetting(std::string name, int32_t status) {
    std::lock_guard guard(script_->lock);
    script_->refusedSettings.emplace_back(std::move(name), status);
}

void FakeEncoderBackend::setBitrateStatus(int32_t status) {
    std::lock_guard guard(script_->lock);
    script_->bitrateStatus = status;
}

void FakeEncoderBackend::setPipelineDepth(int depth) {
    std::lock_guard guard(script_->lock);
    script_->pipelineDepth = depth;
}

std::vector<VideoCodec> FakeEncoderBackend::createdCodecs() const {
    std::lock_guard guard(script_->lock);
    return script_->created;
}

std::vector<EncoderRequirements> FakeEncoderBackend::requirementsSeen() const {
    std::lock_guard guard(script_->lock);
    return script_->requirementsSeen;
}

std::vector<EncoderSettings> FakeEncoderBackend::settings() const {
    std::lock_guard guard(script_->lock);
    return script_->settings;
}

std::vector<int64_t> FakeEncoderBackend::bitrates() const {
    std::lock_guard guard(script_->lock);
    return script_->bitrates;
}

std::vector<FakeEncoderBackend::Submission> FakeEncoderBackend::submissions() const {
    std::lock_guard guard(script_->lock);
    return script_->submissions;
}

size_t FakeEncoderBackend::pendingFrames() const {
    std::lock_guard guard(script_->lock);
    return script_->pending.size();
}

void FakeEncoderBackend::deliver(int32_t status, std::optional<EncodedSample> sample) {
    EncoderSession::FrameHandler handler;
    {
        std::lock_guard guard(script_->lock);
        if (script_->pending.empty()) return;
        // Taken out and popped before the call, so the handler may itself submit a frame or call
        // deliver again.
        handler = std::move(script_->pending.front());
        script_->pending.pop_front();
    }
    handler(status, std::move(sample)); // never under the lock
}

EncodedSample FakeEncoderBackend::keyframe(Bytes data, std::shared_ptr<const FormatDescription> format) {
    EncodedSample sample;
    sample.data = std::move(data);
    sample.notSync = false;
    sample.format = std::move(format);
    return sample;
}

EncodedSample FakeEncoderBackend::deltaFrame(Bytes data) {
    EncodedSample sample;
    sample.data = std::move(data);
    sample.notSync = true;
    return sample;
}

EncoderBackend::Created FakeEncoderBackend::createSession(VideoCodec codec, int32_t, int32_t,
                                                          const EncoderRequirements& requirements,
                                                          const EncoderSettings& settings) {
    std::lock_guard guard(script_->lock);
    // Recorded before the failure check, so refused attempts are listed too and the three lists
    // stay aligned by index.
    script_->created.push_back(codec);
    script_->requirementsSeen.push_back(requirements);
    script_->settings.push_back(settings);
    Created created;
    if (auto found = script_->creationStatus.find(codec.rawValue()); found != script_->creationStatus.end()) {
        created.status = found->second;
        return created;
    }
    // The depth is copied here, so a later setPipelineDepth does not reach this session.
    created.session = std::make_unique<ScriptedSession>(script_, script_->pipelineDepth);
    created.refusedSettings = script_->refusedSettings;
    return created;
}

} // namespace kestrune
