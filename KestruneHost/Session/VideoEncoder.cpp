/*
 * Wraps one encoder session: the constructor opens it with the first codec the backend accepts,
 * encode() submits frames, and each result becomes an Output for the handler. Every submission
 * carries its own context, so results are processed on the encoder's thread without reading the
 * VideoEncoder. The one piece of state shared between the two sides is an atomic flag that carries
 * a missed keyframe over to the next submission.
 */
#include "KestruneHost/Session/VideoEncoder.hpp"

#include "KestruneHost/Session/HostLog.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestrunePlatform/Encode/LibavEncoderBackend.hpp"

#include <cstdio>
#include <limits>

namespace kestrune {

namespace {

std::string statusText(int64_t status) {
    return std::to_string(status);
}

// Whole megabits for the log; the division drops the rest, so 2,500,000 reads as "2".
std::string megabits(int64_t bitsPerSecond) {
    return std::to_string(bitsPerSecond / 1'000'000);
}

bool fitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// The travelling context of one frame, so the handler touches no field of the encoder.
struct FrameContext {
    VideoCodec codec;
    uint64_t captureTime;
    bool forced;
    VideoEncoder::OutputHandler onOutput;
    // Shared with the encoder rather than pointed to, so a late result can still set it after the
    // encoder object is gone.
    std::shared_ptr<std::atomic<bool>> keyframeOwed;
};

// Gives nothing when the sample has no data; otherwise it moves the data out of `sample`, which
// must not be used for its bytes afterwards.
std::optional<VideoEncoder::Output> makeOutput(const FrameContext& context, uint64_t encodedTime,
                                               EncodedSample& sample) {
    if (!sample.data) return std::nullopt;
    VideoEncoder::Output output;
    output.codec = context.codec;
    // A sample without the notSync mark counts as a keyframe; only an explicit true makes it a
    // dependent frame.
    output.isKeyframe = !sample.notSync.value_or(false);
    output.captureTime = context.captureTime;
    output.encodedTime = encodedTime;
    if (output.isKeyframe && sample.format) output.parameterSets = VideoEncoder::parameterSets(*sample.format);
    output.sampleData = std::move(*sample.data);
    return output;
}

void handleOutput(const FrameContext& context, int32_t status, std::optional<EncodedSample> sample) {
    // Read first, so that logging and copying the parameter sets do not add to the measured
    // encoding time.
    const uint64_t encodedTime = MonotonicClock::now();
    std::optional<VideoEncoder::Output> output;
    if (status != 0) {
        hostLog("encoder: frame failed (status " + statusText(status) + ")");
    } else if (sample) {
        output = makeOutput(context, encodedTime, *sample);
    }
    // A client that asked for a keyframe must get one: a forced frame that did not come out as one owes it.
    if (context.forced && !(output && output->isKeyframe)) context.keyframeOwed->store(true);
    // Failed frames and samples without data never reach the handler, so a caller cannot count on
    // one output per submission. A missed keyframe is recorded before this call, so an encode()
    // that the handler sets off already sees it.
    if (output) context.onOutput(std::move(*output));
}

} // namespace

VideoEncoder::Error::Error(int32_t status)
    : status(status), description_("no video encoder session could be created (status " + statusText(status) + ")") {}

VideoEncoder::VideoEncoder(int64_t width, int64_t height, VideoCodec codec, int64_t bitsPerSecond,
                           int64_t framesPerSecond, OutputHandler onOutput)
    : VideoEncoder(std::make_shared<LibavEncoderBackend>(), width, height, codec, bitsPerSecond, framesPerSecond,
                   std::move(onOutput)) {}

// Tries the candidate codecs in order and keeps the first session that opens. Each failure is
// logged, and Error is thrown only when none opens, with the status of the last attempt.
VideoEncoder::VideoEncoder(const std::shared_ptr<EncoderBackend>& backend, int64_t width, int64_t height,
                           VideoCodec codec, int64_t bitsPerSecond, int64_t framesPerSecond, OutputHandler onOutput)
    : codec_(codec), onOutput_(std::move(onOutput)), keyframeOwed_(std::make_shared<std::atomic<bool>>(false)) {
    // Callers never pass such values; a keyframe interval that overflows is refused the same way.
    if (!fitsInt32(width) || !fitsInt32(height) || framesPerSecond <= 0 ||
        framesPerSecond > std::numeric_limits<int64_t>::max() / 60)
        throw Error(encoderInvalidArgument);

    EncoderSettings settings;
    settings.averageBitRate = bitsPerSecond;
    settings.expectedFrameRate = framesPerSecond;
    // Counted in frames, so it spans 60 seconds at the expected rate: 60 frames per second give
    // 3,600. Between those, keyframes are obtained through forceKeyframe.
    settings.maxKeyFrameInterval = framesPerSecond * 60;

    // HEVC may fall back to H.264, but a request for H.264 never turns into HEVC. Callers must
    // therefore read codec() for what the stream really carries instead of assuming the codec they
    // asked for.
    const std::vector<VideoCodec> candidates = codec == VideoCodec::hevc
                                                   ? std::vector<VideoCodec>{VideoCodec::hevc, VideoCodec::h264}
                                                   : std::vector<VideoCodec>{VideoCodec::h264};
    int32_t lastStatus = 0;
    EncoderBackend::Created created;
    for (VideoCodec candidate : candidates) {
        EncoderRequirements requirements;
        requirements.requireHardwareAcceleratedVideoEncoder = true;
        requirements.enableLowLatencyRateControl = candidate == VideoCodec::h264;
        created = backend->createSession(candidate, int32_t(width), int32_t(height), requirements, settings);
        // Both are needed: a status of 0 without a session still moves on to the next candidate.
        if (created.status == 0 && created.session) {
            session_ = std::move(created.session);
            codec_ = candidate;
            break;
        }
        lastStatus = created.status;
        hostLog(std::string("encoder: ") + candidate.wireName() + " low-latency unavailable (status " +
                statusText(lastStatus) + ")");
    }
    if (!session_) throw Error(lastStatus);
    // A refused property does not cost the session; it is only logged, and the encoder runs
    // without it.
    for (const auto& [name, status] : created.refusedSettings)
        hostLog("encoder: property " + name + " not set (status " + statusText(status) + ")");
    hostLog(std::string("encoder: ") + codec_.wireName() + " " + std::to_string(width) + "x" + std::to_string(height) +
            " " + megabits(bitsPerSecond) + " Mbps low-latency");
}

VideoEncoder::~VideoEncoder() = default;

void VideoEncoder::setBitrate(int64_t bitsPerSecond) {
    const int32_t status = session_->setAverageBitRate(bitsPerSecond);
    if (status != 0)
        hostLog("encoder: bitrate " + megabits(bitsPerSecond) + " Mbps refused (status " + statusText(status) + ")");
}

void VideoEncoder::encode(SharedPixelBuffer pixelBuffer, int64_t presentationTime, uint64_t captureTime,
                          bool forceKeyframe) {
    // Reading and clearing in one step keeps a debt that the encoder's thread records at the same
    // moment. If a forced frame fails, the next one submitted after its result is forced; the
    // context records that as forced too, so a second failure sets the flag again. Several
    // failures before the next call add up to one forced frame.
    if (keyframeOwed_->exchange(false)) forceKeyframe = true;
    auto context = std::make_shared<const FrameContext>(
        FrameContext{codec_, captureTime, forceKeyframe, onOutput_, keyframeOwed_});
    session_->encode(std::move(pixelBuffer), presentationTime, forceKeyframe,
                     [context](int32_t status, std::optional<EncodedSample> sample) {
                         handleOutput(*context, status, std::move(sample));
                     });
}

// 1920x1080 passes, 1919x1080 does not. The constructor tests only the int32 range, so evenness
// has to be asked for here before a session is built.
bool VideoEncoder::takesSize(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 && fitsInt32(width) && fitsInt32(height);
}

std::vector<Bytes> VideoEncoder::parameterSets(const FormatDescription& format) {
    std::vector<Bytes> sets;
    // When the count itself could not be read, the result is empty, the same as for a format
    // without sets.
    if (format.countStatus != 0) return sets;
    for (const auto& set : format.parameterSets)
        if (set) sets.push_back(*set);
    return sets;
}

} // namespace kestrune
