#pragma once

#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kestrune {

// A rectangle in buffer pixels.
struct CaptureRect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;
    friend bool operator==(const CaptureRect&, const CaptureRect&) = default;
};

// One captured picture: 8-bit NV12 (a Y plane, then one plane of interleaved Cb,Cr at half width and half
// height), BT.709 video range. Released frames go back to their pool.
struct CaptureFrame {
    int64_t width = 0;
    int64_t height = 0;
    uint8_t* yPlane = nullptr;
    int64_t yStride = 0;
    uint8_t* uvPlane = nullptr;
    int64_t uvStride = 0;
    // Where the picture lies inside the buffer; the rest is black bars.
    CaptureRect contentRect;
    // CLOCK_MONOTONIC nanoseconds (MonotonicClock) when the screen was read.
    uint64_t captureNanoseconds = 0;
};

// A fixed number of NV12 buffers of one size. acquire() hands out a free one or nothing: a frame is dropped
// rather than queued without bound. The pool's storage lives as long as any frame it handed out.
class CaptureFramePool {
public:
    CaptureFramePool(int64_t width, int64_t height, int count);

    std::shared_ptr<CaptureFrame> acquire();
    int freeCount() const;
    int64_t width() const { return width_; }
    int64_t height() const { return height_; }

    // The picture's place in later frames: a buffer handed out for another place is first painted black
    // (Y 16, Cb Cr 128), which leaves the bars black. Frames still held elsewhere are left alone.
    void setContentRect(const CaptureRect& contentRect);

private:
    // Pages of its own for each buffer, given back to the system when the pool goes: buffers of this size from the
    // heap would stay with the allocator after a session, and the heap would grow from session to session.
    struct Pages {
        uint8_t* data = nullptr;
        size_t size = 0;
        explicit Pages(size_t size);
        ~Pages();
        Pages(Pages&& other) noexcept : data(other.data), size(other.size) { other.data = nullptr; }
        Pages& operator=(Pages&&) = delete;
    };
    struct Slot {
        explicit Slot(Pages pages) : storage(std::move(pages)) {}
        Pages storage;
        CaptureFrame frame;
        bool inUse = false;
        bool painted = false;
    };
    struct State {
        Mutex lock;
        std::vector<Slot> slots KESTRUNE_GUARDED_BY(lock);
        CaptureRect contentRect KESTRUNE_GUARDED_BY(lock);
    };
    int64_t width_;
    int64_t height_;
    std::shared_ptr<State> state_;
};

} // namespace kestrune
