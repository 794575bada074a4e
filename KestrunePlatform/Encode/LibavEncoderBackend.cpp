/*
 * Encodes NV12 pixel buffers through libavcodec and hands the results back as length-prefixed
 * samples. createSession opens the candidate encoders in turn, each into a fresh LibavState, and
 * wraps the first that opens in a LibavSession. The session's calls become tasks on its serial
 * queue, so the codec context needs no lock. There LibavState::encode turns the buffer into an
 * AVFrame, sends it, stores its handler in pending and drains the packets that are ready, and
 * deliver matches packets to handlers by pts. Destroying the session sets a flag that makes tasks
 * still queued return at once.
 */
#include "KestrunePlatform/Encode/LibavEncoderBackend.hpp"

#include "KestruneKit/Support/SerialQueue.hpp"
#include "KestrunePlatform/Encode/AnnexB.hpp"
#include "KestrunePlatform/Encode/LibavLog.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>

namespace kestrune {

namespace {

enum class Kind { vaapi, nvenc, x264 };

// Any name without a hardware suffix counts as x264, so a new hardware encoder needs its own case
// here, or it would get libx264's options and be logged as software.
Kind kindOf(const std::string& name) {
    if (name.find("_vaapi") != std::string::npos) return Kind::vaapi;
    if (name.find("_nvenc") != std::string::npos) return Kind::nvenc;
    return Kind::x264;
}

// Render nodes take the minors 128 to 191. The lowest one present is returned even if VA-API then
// fails on it; an empty string means there is none. The error_code overload keeps exists from
// throwing, and an error counts as absent.
std::string renderNode() {
    for (int minor = 128; minor < 192; ++minor) {
        std::string path = "/dev/dri/renderD" + std::to_string(minor);
        std::error_code ignored;
        if (std::filesystem::exists(path, ignored)) return path;
    }
    return {};
}

// At 12,000,000 bits and 60 frames per second this gives 200,000 bits. A rate below the frame rate
// would divide to 0 and is raised to 1. framesPerSecond must not be 0, which open ensures by
// refusing such settings.
int bufferBits(int64_t bitsPerSecond, int64_t framesPerSecond) {
    // About one frame of data, so no frame (a keyframe least of all) can swamp the send queue.
    int64_t bits = bitsPerSecond / framesPerSecond;
    return int(std::min<int64_t>(std::max<int64_t>(bits, 1), INT_MAX));
}

// Frees only the heap-held shared pointer made in wrap. The plane itself belongs to the pixel
// buffer, which goes when its last reference does.
void releasePixelBuffer(void* opaque, uint8_t*) {
    delete static_cast<SharedPixelBuffer*>(opaque);
}

// A frame the encoder has accepted and whose handler has not run yet.
struct PendingFrame {
    int64_t pts;
    EncoderSession::FrameHandler handler;
};

// Owned by the session and by each queued task; touched only on the session's queue after opening.
struct LibavState {
    VideoCodec codec = VideoCodec::h264;
    Kind kind = Kind::x264;
    int64_t framesPerSecond = 60;
    int depth = 1; // frames held before the oldest comes back, the one being encoded included
    AVCodecContext* context = nullptr;
    AVBufferRef* device = nullptr;
    AVPacket* packet = nullptr;
    // Atomic because the thread destroying the session sets it while a task on the queue may be
    // reading it.
    std::atomic<bool> invalidated{false};
    // Counts frames in units of the context's time_base, one tick per frame. A frame that fails
    // after taking its number leaves a gap, which does no harm since matching only compares order.
    int64_t nextPts = 0;
    std::deque<PendingFrame> pending;
    // The latest parameter sets seen. Packets that carry none are delivered with these.
    std::shared_ptr<const FormatDescription> format;

    // Also cleans up after an open that stopped halfway: these calls accept pointers that are
    // still null.
    ~LibavState() {
        avcodec_free_context(&context);
        av_buffer_unref(&device);
        av_packet_free(&packet);
    }

    // Ends the wait of all held frames with the same status, oldest first. Each entry leaves the
    // queue before its handler runs.
    void fail(int status) {
        while (!pending.empty()) {
            auto handler = std::move(pending.front().handler);
            pending.pop_front();
            handler(status, std::nullopt);
        }
    }

    // With frames 4, 5 and 6 pending and a packet for 6, the handlers of 4 and 5 get status 0
    // without a sample, and 6 gets the data.
    void deliver(const AVPacket& encoded) {
        // Frames older than this packet produced nothing: the encoder dropped them.
        while (!pending.empty() && pending.front().pts < encoded.pts) {
            auto handler = std::move(pending.front().handler);
            pending.pop_front();
            handler(0, std::nullopt);
        }
        // A packet that no frame is waiting for is discarded.
        if (pending.empty()) return;
        auto handler = std::move(pending.front().handler);
        pending.pop_front();

        LengthPrefixedUnit unit = splitAnnexB({encoded.data, size_t(encoded.size)}, codec);
        if (!unit.parameterSets.empty()) {
            // A new object instead of a change to the old one, because samples delivered earlier
            // still share that.
            auto described = std::make_shared<FormatDescription>();
            for (auto& set : unit.parameterSets)
                described->parameterSets.emplace_back(std::move(set));
            format = std::move(described);
        }
        EncodedSample sample;
        sample.data = std::move(unit.sampleData);
        sample.notSync = (encoded.flags & AV_PKT_FLAG_KEY) == 0;
        sample.format = format;
        handler(0, std::move(sample));
    }

    // Returns a frame the caller must free, or null on failure. For VA-API it is a GPU surface the
    // picture was uploaded to; otherwise it points straight at the buffer's planes.
    AVFrame* wrap(const SharedPixelBuffer& buffer, int64_t pts, bool forceKeyframe) {
        AVFrame* frame = av_frame_alloc();
        if (!frame) return nullptr;
        frame->format = AV_PIX_FMT_NV12;
        frame->width = buffer->width;
        frame->height = buffer->height;
        frame->color_range = AVCOL_RANGE_MPEG;
        frame->colorspace = AVCOL_SPC_BT709;
        frame->color_primaries = AVCOL_PRI_BT709;
        frame->color_trc = AVCOL_TRC_IEC61966_2_1;
        frame->pts = pts;
        // This only asks for an intra picture; for libx264 and NVENC the forced-idr option set in
        // open turns it into an IDR frame, from which a decoder can start.
        frame->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        // Reference-counted views of the capturer's planes, so libavcodec does not copy them again.
        const uint8_t* planes[2] = {buffer->lumaData(), buffer->chromaData()};
        const size_t sizes[2] = {buffer->lumaSize(), buffer->chromaSize()};
        for (int i = 0; i < 2; ++i) {
            // Each plane gets a shared pointer of its own, so the pixel buffer lives until
            // libavcodec has released both planes, in whatever order and on whatever thread.
            auto* hold = new SharedPixelBuffer(buffer);
            frame->buf[i] = av_buffer_create(const_cast<uint8_t*>(planes[i]), sizes[i], releasePixelBuffer, hold,
                                             AV_BUFFER_FLAG_READONLY);
            if (!frame->buf[i]) {
                // No AVBufferRef took over the pointer, so it is deleted here; a plane attached
                // earlier is released with the frame.
                delete hold;
                av_frame_free(&frame);
                return nullptr;
            }
            frame->data[i] = const_cast<uint8_t*>(planes[i]);
        }
        frame->linesize[0] = buffer->lumaStride;
        frame->linesize[1] = buffer->chromaStride;
        if (kind != Kind::vaapi) return frame;
        AVFrame* surface = av_frame_alloc();
        int status = surface ? av_hwframe_get_buffer(context->hw_frames_ctx, surface, 0) : AVERROR(ENOMEM);
        if (status >= 0) status = av_hwframe_transfer_data(surface, frame, 0);
        // The transfer moves pixels only. Without the copied properties the surface would lack the
        // pts that deliver matches on and the keyframe request.
        if (status >= 0) status = av_frame_copy_props(surface, frame);
        av_frame_free(&frame);
        if (status < 0) av_frame_free(&surface);
        return surface;
    }

    // Runs on the session's queue. Once the session is being destroyed the handler is dropped
    // without a call, as EncoderSession promises.
    void encode(const SharedPixelBuffer& buffer, bool forceKeyframe, EncoderSession::FrameHandler handler) {
        if (invalidated.load()) return;
        // The size must equal the one the encoder was opened with; a different size needs a new
        // session.
        if (!buffer || !buffer->isConsistent() || buffer->width != context->width ||
            buffer->height != context->height) {
            handler(AVERROR(EINVAL), std::nullopt);
            return;
        }
        const int64_t pts = nextPts++;
        AVFrame* frame = wrap(buffer, pts, forceKeyframe);
        if (!frame) {
            handler(AVERROR(ENOMEM), std::nullopt);
            return;
        }
        int status = avcodec_send_frame(context, frame);
        av_frame_free(&frame);
        // A refused frame never enters pending, so its handler is answered here and fail cannot
        // call it a second time.
        if (status < 0) {
            handler(status, std::nullopt);
            return;
        }
        // Must come before the receive loop, since the packet for this very frame may be ready at
        // once and deliver looks for its handler in pending.
        pending.push_back({pts, std::move(handler)});
        while ((status = avcodec_receive_packet(context, packet)) == 0) {
            deliver(*packet);
            av_packet_unref(packet);
        }
        // EAGAIN is the normal end of the loop: the encoder wants more input before it returns
        // another packet. Any other status fails all frames still held.
        if (status != AVERROR(EAGAIN)) fail(status);
    }
};

class LibavSession : public EncoderSession {
public:
    explicit LibavSession(std::shared_ptr<LibavState> state) : state_(std::move(state)) {}

    // The queue (declared last) goes first and only skips what was still queued.
    ~LibavSession() override { state_->invalidated.store(true); }

    int pipelineDepth() const override { return state_->depth; }

    // A return of 0 means the change was queued, not that the encoder has taken it. It keeps its
    // place among the encode calls, so frames submitted earlier still run at the old rate.
    int32_t setAverageBitRate(int64_t bitsPerSecond) override {
        if (bitsPerSecond <= 0) return AVERROR(EINVAL);
        // VA-API in libavcodec 59 fixes its rate control when the encoder opens.
        if (state_->kind == Kind::vaapi) return AVERROR(ENOSYS);
        queue_.async([state = state_, bitsPerSecond] {
            // libx264 and NVENC reconfigure on the next frame when these differ from what they run with.
            state->context->bit_rate = bitsPerSecond;
            state->context->rc_max_rate = bitsPerSecond;
            // The buffer follows the rate to stay at one frame of data: going from 12,000,000 to
            // 6,000,000 bits per second at 60 frames halves it from 200,000 to 100,000 bits.
            state->context->rc_buffer_size = bufferBits(bitsPerSecond, state->framesPerSecond);
        });
        return 0;
    }

    // The presentation time is not used; LibavState numbers the frames itself. The lambda is
    // mutable so that the handler can be moved out of its capture.
    void encode(SharedPixelBuffer pixelBuffer, int64_t, bool forceKeyframe, FrameHandler handler) override {
        queue_.async(
            [state = state_, buffer = std::move(pixelBuffer), forceKeyframe, handler = std::move(handler)]() mutable {
                state->encode(buffer, forceKeyframe, std::move(handler));
            });
    }

private:
    std::shared_ptr<LibavState> state_;
    SerialQueue queue_{"encoder"};
};

using Refused = std::vector<std::pair<std::string, int32_t>>;

// Sets an option private to the encoder. A refusal is not fatal: it is noted under the name given
// in setting, and opening goes on.
void setOption(AVCodecContext* context, const char* key, const char* value, const char* setting, Refused& refused) {
    int status = av_opt_set(context->priv_data, key, value, 0);
    if (status < 0) refused.emplace_back(setting, status);
}

// Returns a libav status, negative on failure. What it allocates is stored in state at once, so an
// early return leaves the cleanup to LibavState's destructor.
int open(LibavState& state, const AVCodec* encoder, int32_t width, int32_t height, const EncoderSettings& settings,
         int x264FrameDelay, Refused& refused) {
    // These bounds keep the division in bufferBits and the casts to int below valid.
    if (settings.averageBitRate <= 0 || settings.expectedFrameRate <= 0 || settings.expectedFrameRate > INT_MAX ||
        settings.maxKeyFrameInterval <= 0 || settings.maxKeyFrameInterval > INT_MAX || width <= 0 || height <= 0)
        return AVERROR(EINVAL);
    // NV12 needs even sizes. Refused here, before an encoder sees them: libx264 leaks what it allocated when its
    // own check refuses them.
    if (width % 2 != 0 || height % 2 != 0) return AVERROR(EINVAL);
    state.framesPerSecond = settings.expectedFrameRate;
    AVCodecContext* context = state.context = avcodec_alloc_context3(encoder);
    state.packet = av_packet_alloc();
    if (!context || !state.packet) return AVERROR(ENOMEM);
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_NV12;
    // One tick per frame, matching nextPts: at 60 frames per second, pts 120 stands for second 2.
    context->time_base = AVRational{1, int(settings.expectedFrameRate)};
    context->framerate = AVRational{int(settings.expectedFrameRate), 1};
    context->gop_size = int(settings.maxKeyFrameInterval);
    context->max_b_frames = settings.allowFrameReordering ? 2 : 0;
    context->bit_rate = settings.averageBitRate;
    // Maximum equal to average, together with the small buffer, holds the encoder close to a
    // constant rate.
    context->rc_max_rate = settings.averageBitRate;
    context->rc_buffer_size = bufferBits(settings.averageBitRate, settings.expectedFrameRate);
    // Sliced threads under zerolatency (no frame of delay); hardware encoders ignore the count.
    context->thread_count = LibavEncoderBackend::softwareThreads();
    context->color_range = AVCOL_RANGE_MPEG;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_IEC61966_2_1; // sRGB, as the stream's format announces
    const char* profile = state.codec == VideoCodec::h264 ? "high" : "main";
    switch (state.kind) {
    case Kind::x264:
        if (settings.prioritizeEncodingSpeedOverQuality)
            setOption(context, "preset", "ultrafast", "PrioritizeEncodingSpeedOverQuality", refused);
        if (settings.realTime) setOption(context, "tune", "zerolatency", "RealTime", refused);
        setOption(context, "profile", profile, "ProfileLevel", refused);
        setOption(context, "forced-idr", "1", "ForceKeyFrame", refused);
        if (x264FrameDelay > 0) {
            // With a VBV the look-ahead is the delay; the slice threads add none.
            const std::string lookahead = "rc-lookahead=" + std::to_string(x264FrameDelay);
            setOption(context, "x264-params", lookahead.c_str(), "FrameDelay", refused);
            // With a delay of 3, the frame being encoded and three behind it are held, so the
            // depth is 4.
            state.depth = 1 + x264FrameDelay;
        }
        break;
    case Kind::nvenc:
        if (settings.prioritizeEncodingSpeedOverQuality)
            setOption(context, "preset", "p1", "PrioritizeEncodingSpeedOverQuality", refused);
        if (settings.realTime) {
            setOption(context, "tune", "ull", "RealTime", refused);
            setOption(context, "zerolatency", "1", "RealTime", refused);
            setOption(context, "delay", "0", "RealTime", refused);
        }
        setOption(context, "rc", "cbr", "AverageBitRate", refused);
        setOption(context, "profile", profile, "ProfileLevel", refused);
        setOption(context, "forced-idr", "1", "ForceKeyFrame", refused);
        break;
    case Kind::vaapi: {
        const std::string node = renderNode();
        if (node.empty()) return AVERROR(ENODEV);
        int status = av_hwdevice_ctx_create(&state.device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
        if (status < 0) return status;
        AVBufferRef* frames = av_hwframe_ctx_alloc(state.device);
        if (!frames) return AVERROR(ENOMEM);
        auto* framesContext = reinterpret_cast<AVHWFramesContext*>(frames->data);
        framesContext->format = AV_PIX_FMT_VAAPI;
        framesContext->sw_format = AV_PIX_FMT_NV12;
        framesContext->width = width;
        framesContext->height = height;
        framesContext->initial_pool_size = 4;
        // Until the context takes this reference below, a failure has to release it here;
        // afterwards it is freed with the context.
        status = av_hwframe_ctx_init(frames);
        if (status < 0) {
            av_buffer_unref(&frames);
            return status;
        }
        // Replaces the NV12 set above: the encoder now takes GPU surfaces, and NV12 remains only
        // as the layout inside them, which wrap uploads into.
        context->pix_fmt = AV_PIX_FMT_VAAPI;
        context->hw_frames_ctx = frames;
        if (settings.realTime) setOption(context, "async_depth", "1", "RealTime", refused);
        // One frame may wait in the asynchronous queue while the next is submitted.
        state.depth = 2;
        setOption(context, "rc_mode", "CBR", "AverageBitRate", refused);
        setOption(context, "profile", profile, "ProfileLevel", refused);
        break;
    }
    }
    return avcodec_open2(context, encoder, nullptr);
}

} // namespace

// 16 cores give 6 threads, 4 give 2. hardware_concurrency may return 0 when the count is unknown,
// and the lower bound turns that into 1.
int LibavEncoderBackend::softwareThreads() {
    const int cores = int(std::thread::hardware_concurrency());
    return std::clamp(cores / 2, 1, 6);
}

// kindOf derives the options from these names, so a hardware entry must keep its _vaapi or _nvenc
// part.
std::vector<std::string> LibavEncoderBackend::encoderNames(VideoCodec codec) {
    if (codec == VideoCodec::hevc) return {"hevc_vaapi", "hevc_nvenc"};
    return {"h264_vaapi", "h264_nvenc", "libx264"};
}

// The requirements are not consulted; the list of names alone decides between hardware and
// software. When nothing opens, the status is that of the last encoder tried.
EncoderBackend::Created LibavEncoderBackend::createSession(VideoCodec codec, int32_t width, int32_t height,
                                                           const EncoderRequirements&,
                                                           const EncoderSettings& settings) {
    Created created;
    created.status = AVERROR_ENCODER_NOT_FOUND;
    // Its destructor logs the outcome, so both returns below are covered.
    LibavLog::Choice choice(codec.wireName());
    for (const std::string& name : encoderNames(codec)) {
        const AVCodec* encoder = avcodec_find_encoder_by_name(name.c_str());
        if (!encoder) {
            choice.missing(name);
            created.status = AVERROR_ENCODER_NOT_FOUND;
            continue;
        }
        // A fresh state and refusal list per attempt, so nothing from a failed encoder reaches the
        // next one.
        auto state = std::make_shared<LibavState>();
        state->codec = codec;
        state->kind = kindOf(name);
        Refused refused;
        const int status = choice.attempt(
            name, [&] { return open(*state, encoder, width, height, settings, x264FrameDelay_, refused); });
        if (status < 0) {
            created.status = status;
            continue;
        }
        choice.chose(name, state->kind == Kind::x264);
        created.status = 0;
        created.session = std::make_unique<LibavSession>(std::move(state));
        created.refusedSettings = std::move(refused);
        return created;
    }
    return created;
}

} // namespace kestrune
