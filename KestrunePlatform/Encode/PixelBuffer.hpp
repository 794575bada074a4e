#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrune {

// One captured picture as the capturer hands it to the encoder: NV12 (8-bit 4:2:0, a luma plane followed by one
// plane of interleaved Cb/Cr samples at half resolution both ways), BT.709 matrix, video range (16-235).
// Immutable once shared, so the encoder can read it on its own thread without a copy.
struct PixelBuffer {
    int32_t width = 0;         // even
    int32_t height = 0;        // even
    std::vector<uint8_t> luma; // height rows of lumaStride bytes, width of them used
    int32_t lumaStride = 0;
    std::vector<uint8_t> chroma; // height / 2 rows of chromaStride bytes, width of them used (Cb, Cr, Cb, ...)
    int32_t chromaStride = 0;
    uint64_t captureTime = 0; // MonotonicClock nanoseconds
    // Planes borrowed from `owner` (the capturer's pooled buffer) in place of luma and chroma, so a captured picture
    // reaches the encoder without a copy; the owner lives as long as this buffer.
    const uint8_t* borrowedLuma = nullptr;
    const uint8_t* borrowedChroma = nullptr;
    std::shared_ptr<const void> owner;

    const uint8_t* lumaData() const { return owner ? borrowedLuma : luma.data(); }
    const uint8_t* chromaData() const { return owner ? borrowedChroma : chroma.data(); }
    size_t lumaSize() const { return owner ? size_t(lumaStride) * size_t(height) : luma.size(); }
    size_t chromaSize() const { return owner ? size_t(chromaStride) * size_t(height / 2) : chroma.size(); }

    // A black picture of the given size with tight strides.
    static PixelBuffer black(int32_t width, int32_t height) {
        PixelBuffer buffer;
        buffer.width = width;
        buffer.height = height;
        buffer.lumaStride = width;
        buffer.chromaStride = width;
        buffer.luma.assign(size_t(width) * size_t(height), 16);
        buffer.chroma.assign(size_t(width) * size_t(height / 2), 128);
        return buffer;
    }

    // True when the planes hold every row the size and strides promise.
    bool isConsistent() const {
        if (width <= 0 || height <= 0 || width % 2 || height % 2) return false;
        if (lumaStride < width || chromaStride < width) return false;
        if (owner) return borrowedLuma && borrowedChroma;
        return luma.size() >= size_t(lumaStride) * size_t(height) &&
               chroma.size() >= size_t(chromaStride) * size_t(height / 2);
    }
};

using SharedPixelBuffer = std::shared_ptr<const PixelBuffer>;

} // namespace kestrune
