#include "KestrunePlatform/Capture/SwscaleNv12Converter.hpp"

#include "KestrunePlatform/Capture/CaptureSystem.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace kestrune {

namespace {
void noFree(void*, uint8_t*) {}
} // namespace

SwscaleNv12Converter::SwscaleNv12Converter(int64_t sourceWidth, int64_t sourceHeight, AVPixelFormat layout,
                                           const CaptureRect& content, int threads)
    : sourceWidth_(sourceWidth), sourceHeight_(sourceHeight), layout_(layout) {
    SwsContext* sws = sws_alloc_context();
    if (!sws) throw CaptureSystemError("no colour converter");
    av_opt_set_int(sws, "srcw", sourceWidth, 0);
    av_opt_set_int(sws, "srch", sourceHeight, 0);
    av_opt_set_int(sws, "src_format", layout, 0);
    av_opt_set_int(sws, "dstw", content.width, 0);
    av_opt_set_int(sws, "dsth", content.height, 0);
    av_opt_set_int(sws, "dst_format", AV_PIX_FMT_NV12, 0);
    // Unscaled, point sampling is exact for luma (chroma still averages pixel pairs) and about twice as
    // fast as bilinear, which only pays when the picture is resized.
    bool unscaled = content.width == sourceWidth && content.height == sourceHeight;
    av_opt_set_int(sws, "sws_flags", unscaled ? SWS_POINT : SWS_BILINEAR | SWS_ACCURATE_RND, 0);
    av_opt_set_int(sws, "threads", threads, 0);
    if (sws_init_context(sws, nullptr, nullptr) < 0) {
        sws_freeContext(sws);
        throw CaptureSystemError("the colour converter cannot convert this size");
    }
    // RGB in full range, Y'CbCr out in BT.709 video range: what the video format message announces.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    sws_ = sws;
}

SwscaleNv12Converter::~SwscaleNv12Converter() {
    sws_freeContext(sws_);
}

bool SwscaleNv12Converter::convert(uint8_t* pixels, int64_t stride, CaptureFrame& frame) {
    AVFrame* source = av_frame_alloc();
    AVFrame* target = av_frame_alloc();
    bool ok = source && target;
    if (ok) {
        source->format = layout_;
        source->width = int(sourceWidth_);
        source->height = int(sourceHeight_);
        source->data[0] = pixels;
        source->linesize[0] = int(stride);
        // Buffers that own nothing, so the converter works in place instead of copying.
        source->buf[0] = av_buffer_create(pixels, size_t(stride * sourceHeight_), noFree, nullptr, 0);
        const CaptureRect& c = frame.contentRect;
        target->format = AV_PIX_FMT_NV12;
        target->width = int(c.width);
        target->height = int(c.height);
        target->data[0] = frame.yPlane + c.y * frame.yStride + c.x;
        target->linesize[0] = int(frame.yStride);
        target->data[1] = frame.uvPlane + (c.y / 2) * frame.uvStride + c.x;
        target->linesize[1] = int(frame.uvStride);
        target->buf[0] =
            av_buffer_create(frame.yPlane, size_t(frame.yStride * frame.height * 3 / 2), noFree, nullptr, 0);
        ok = source->buf[0] && target->buf[0] && sws_scale_frame(sws_, target, source) >= 0;
    }
    av_frame_free(&source);
    av_frame_free(&target);
    return ok;
}

} // namespace kestrune
