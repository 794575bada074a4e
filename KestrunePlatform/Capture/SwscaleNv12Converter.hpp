#pragma once

#include "KestrunePlatform/Capture/CaptureFrame.hpp"

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct SwsContext;

namespace kestrune {

// libswscale's conversion of 32-bit R'G'B' pixels (full range) to NV12 BT.709 video range, scaled to the
// frame's content rectangle, on its own slice threads: the path for pictures that change size or that come in
// a layout the own converter does not read.
class SwscaleNv12Converter {
public:
    // Throws CaptureSystemError when libswscale cannot convert these sizes.
    SwscaleNv12Converter(int64_t sourceWidth, int64_t sourceHeight, AVPixelFormat layout, const CaptureRect& content,
                         int threads);
    ~SwscaleNv12Converter();
    SwscaleNv12Converter(const SwscaleNv12Converter&) = delete;
    SwscaleNv12Converter& operator=(const SwscaleNv12Converter&) = delete;

    // Converts rows of `stride` bytes into the frame's content rectangle; false when libswscale fails.
    bool convert(uint8_t* pixels, int64_t stride, CaptureFrame& frame);

private:
    SwsContext* sws_ = nullptr;
    int64_t sourceWidth_, sourceHeight_;
    AVPixelFormat layout_;
};

} // namespace kestrune
