/*
 * Encodes NV12 pictures straight through libavcodec's libx264, to give a baseline for the host's
 * own encoding path. The constructor sets up and opens the encoder, and opened() must be true
 * before encode() is called. Each call wraps a shared picture in a frame without copying it, sends
 * it, and drains the packets that are ready. The picture stays alive through references that libav
 * gives back by way of releaseHold.
 */
#pragma once

// libx264 through libavcodec with the options the encoder's backend sets for H.264, for benchmarks that judge the
// host's encoding path against the bare encoder on the same pictures.
#include "KestrunePlatform/Encode/LibavEncoderBackend.hpp"
#include "KestrunePlatform/Encode/PixelBuffer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <cstddef>
#include <cstdint>

namespace kestrune::bench {

// Drops one reference to the picture, not the plane memory itself, which belongs to the picture.
inline void releaseHold(void* opaque, uint8_t*) {
    delete static_cast<SharedPixelBuffer*>(opaque);
}

// Fed the same reference-counted planes as the backend, so neither side copies a picture.
class RawLibx264 {
public:
    RawLibx264(int width, int height, int64_t bitsPerSecond, int framesPerSecond) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        context_ = avcodec_alloc_context3(codec);
        context_->width = width;
        context_->height = height;
        context_->pix_fmt = AV_PIX_FMT_NV12;
        // One tick is one frame, so pts counts frames: at 60 a second, pts 60 is one second in.
        context_->time_base = AVRational{1, framesPerSecond};
        context_->framerate = AVRational{framesPerSecond, 1};
        // Sixty seconds between regular keyframes, 3600 frames at 60 a second.
        context_->gop_size = framesPerSecond * 60;
        context_->max_b_frames = 0;
        context_->bit_rate = bitsPerSecond;
        context_->rc_max_rate = bitsPerSecond;
        // The rate buffer holds one frame's share: 12,000,000 bits a second at 60 frames gives
        // 200,000 bits.
        context_->rc_buffer_size = int(bitsPerSecond / framesPerSecond);
        context_->thread_count = LibavEncoderBackend::softwareThreads();
        context_->color_range = AVCOL_RANGE_MPEG;
        context_->colorspace = AVCOL_SPC_BT709;
        context_->color_primaries = AVCOL_PRI_BT709;
        context_->color_trc = AVCOL_TRC_IEC61966_2_1;
        // These options must be set before avcodec_open2, which reads them.
        av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
        av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
        av_opt_set(context_->priv_data, "profile", "high", 0);
        av_opt_set(context_->priv_data, "forced-idr", "1", 0);
        opened_ = avcodec_open2(context_, codec, nullptr) >= 0;
        packet_ = av_packet_alloc();
    }
    ~RawLibx264() {
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    bool opened() const { return opened_; }

    // The bytes of the keyframe this picture gave, or 0.
    size_t encode(const SharedPixelBuffer& picture, int64_t pts, bool forceKeyframe) {
        AVFrame* input = av_frame_alloc();
        input->format = AV_PIX_FMT_NV12;
        input->width = picture->width;
        input->height = picture->height;
        input->pts = pts;
        input->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        const uint8_t* planes[2] = {picture->lumaData(), picture->chromaData()};
        const size_t sizes[2] = {picture->lumaSize(), picture->chromaSize()};
        // Each plane gets its own heap-held reference, so the picture lives until the encoder has
        // released both.
        for (int i = 0; i < 2; ++i) {
            input->buf[i] = av_buffer_create(const_cast<uint8_t*>(planes[i]), sizes[i], releaseHold,
                                             new SharedPixelBuffer(picture), AV_BUFFER_FLAG_READONLY);
            input->data[i] = const_cast<uint8_t*>(planes[i]);
        }
        input->linesize[0] = picture->lumaStride;
        input->linesize[1] = picture->chromaStride;
        avcodec_send_frame(context_, input);
        // Frees only this frame; the encoder keeps its own references to the buffers.
        av_frame_free(&input);
        size_t keyframe = 0;
        // Reads until no packet is ready, so output does not pile up and block later frames.
        while (avcodec_receive_packet(context_, packet_) == 0) {
            if (packet_->flags & AV_PKT_FLAG_KEY) keyframe = size_t(packet_->size);
            av_packet_unref(packet_);
        }
        return keyframe;
    }

private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool opened_ = false;
};

} // namespace kestrune::bench
