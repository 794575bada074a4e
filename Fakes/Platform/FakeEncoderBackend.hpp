#pragma once

#include "KestrunePlatform/Encode/EncoderBackend.hpp"

#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace kestrune {

// An encoder that does what it is told: which sessions can be created, which settings and bitrates it refuses,
// and what each submitted frame comes back as. Frames wait until the test delivers them (on the test's thread,
// standing in for the encoder's), oldest first.
class FakeEncoderBackend : public EncoderBackend {
public:
    struct Submission {
        int64_t presentationTime = 0;
        bool forceKeyframe = false;
        SharedPixelBuffer pixelBuffer;
    };

    // Creation status per codec; codecs not listed succeed.
    void failCreation(VideoCodec codec, int32_t status);
    void refuseSetting(std::string name, int32_t status);
    // Status of every later setAverageBitRate.
    void setBitrateStatus(int32_t status);
    // The pipeline depth later sessions report.
    void setPipelineDepth(int depth);

    // What was asked.
    std::vector<VideoCodec> createdCodecs() const;
    std::vector<EncoderRequirements> requirementsSeen() const;
    std::vector<EncoderSettings> settings() const;
    std::vector<int64_t> bitrates() const;       // accepted bitrate changes
    std::vector<Submission> submissions() const; // every frame submitted, in order
    size_t pendingFrames() const;

    // Completes the oldest frame still inside the encoder.
    void deliver(int32_t status, std::optional<EncodedSample> sample);
    // A sample of the given bytes: a keyframe with the given format, or a frame that is not a sync frame.
    static EncodedSample keyframe(Bytes data, std::shared_ptr<const FormatDescription> format);
    static EncodedSample deltaFrame(Bytes data);

    Created createSession(VideoCodec codec, int32_t width, int32_t height, const EncoderRequirements& requirements,
                          const EncoderSettings& settings) override;

    struct Script;

private:
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

struct FakeEncoderBackend::Script {
    mutable std::mutex lock;
    std::map<uint8_t, int32_t> creationStatus;
    std::vector<std::pair<std::string, int32_t>> refusedSettings;
    int32_t bitrateStatus = 0;
    int pipelineDepth = 1;
    std::vector<VideoCodec> created;
    std::vector<EncoderRequirements> requirementsSeen;
    std::vector<EncoderSettings> settings;
    std::vector<int64_t> bitrates;
    std::vector<Submission> submissions;
    std::deque<EncoderSession::FrameHandler> pending;
};

} // namespace kestrune
