/*
 * Lends out preallocated picture buffers and takes each one back through the deleter of the shared
 * pointer that carries it. Slots, their in-use flags and the current content rectangle sit in one
 * shared state behind one lock, so a frame may be released on another thread. A new rectangle
 * takes effect lazily: setting it touches no pixels, and acquire() repaints a buffer that still
 * carries a different one.
 */
#include "KestrunePlatform/Capture/CaptureFrame.hpp"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace kestrune {

namespace {
// Rows start on 64-byte boundaries for the converter's vector code.
int64_t alignedStride(int64_t width) {
    // Rounds up to a multiple of 64: 1366 gives 1429 / 64 = 22, so 1408; 1920 stays 1920.
    return (width + 63) / 64 * 64;
}

void paintBlack(CaptureFrame& f) {
    for (int64_t row = 0; row < f.height; ++row)
        std::memset(f.yPlane + row * f.yStride, 16, size_t(f.width));
    for (int64_t row = 0; row < f.height / 2; ++row)
        std::memset(f.uvPlane + row * f.uvStride, 128, size_t(f.width));
}
} // namespace

CaptureFramePool::Pages::Pages(size_t size) : size(size) {
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    data = static_cast<uint8_t*>(pages);
}

CaptureFramePool::Pages::~Pages() {
    // Null after a move, so the temporary that filled a slot does not unmap that slot's pages.
    if (data) munmap(data, size);
}

CaptureFramePool::CaptureFramePool(int64_t width, int64_t height, int count)
    : width_(width), height_(height), state_(std::make_shared<State>()) {
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || width > 16384 || height > 16384)
        throw std::invalid_argument("NV12 buffers need an even size up to 16384x16384");
    int64_t stride = alignedStride(width);
    // Reserved up front so that slots never move: acquire() hands out pointers into this vector.
    state_->slots.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        // Page-aligned, so rows start on 64-byte boundaries.
        auto& slot = state_->slots.emplace_back(Pages(size_t(stride * height + stride * height / 2)));
        auto* base = slot.storage.data;
        slot.frame.width = width;
        slot.frame.height = height;
        slot.frame.yPlane = base;
        slot.frame.yStride = stride;
        slot.frame.uvPlane = base + stride * height;
        slot.frame.uvStride = stride;
        slot.frame.contentRect = CaptureRect{0, 0, width, height};
    }
    state_->contentRect = CaptureRect{0, 0, width, height};
}

std::shared_ptr<CaptureFrame> CaptureFramePool::acquire() {
    MutexLock guard(state_->lock);
    for (auto& slot : state_->slots) {
        if (slot.inUse) continue;
        slot.inUse = true;
        // Fresh pages are zero, and zero Cb Cr is not black, so a first use paints too.
        if (!slot.painted || slot.frame.contentRect != state_->contentRect) {
            paintBlack(slot.frame);
            slot.frame.contentRect = state_->contentRect;
            slot.painted = true;
        }
        // Held by the deleter, so a frame released after the pool is gone still finds its lock and
        // slot.
        auto state = state_;
        Slot* taken = &slot;
        return std::shared_ptr<CaptureFrame>(&slot.frame, [state, taken](CaptureFrame*) {
            MutexLock release(state->lock);
            taken->inUse = false;
        });
    }
    return nullptr;
}

int CaptureFramePool::freeCount() const {
    MutexLock guard(state_->lock);
    int count = 0;
    for (auto& slot : state_->slots)
        count += slot.inUse ? 0 : 1;
    return count;
}

void CaptureFramePool::setContentRect(const CaptureRect& contentRect) {
    MutexLock guard(state_->lock);
    state_->contentRect = contentRect;
}

} // namespace kestrune
