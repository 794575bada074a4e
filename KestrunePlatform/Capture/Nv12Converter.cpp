#include "KestrunePlatform/Capture/Nv12Converter.hpp"

#include <algorithm>
#include <cstring>

namespace kestrune {

namespace {

// BT.709 (Kr 0.2126, Kb 0.0722) in 15-bit fixed point, scaled to video range (219 and 224 steps of 255). The
// green coefficient takes what rounding left over, so that grey gives exactly Cb Cr 128 and white Y 235.
constexpr double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
constexpr int32_t fixed(double v) {
    return v < 0 ? -int32_t(-v * 32768 + 0.5) : int32_t(v * 32768 + 0.5);
}
constexpr int32_t yR = fixed(kr * 219 / 255), yB = fixed(kb * 219 / 255), yG = fixed(219.0 / 255) - yR - yB;
constexpr int32_t cbB = fixed(112.0 / 255), cbR = fixed(-kr / (2 * (1 - kb)) * 224 / 255), cbG = -cbB - cbR;
constexpr int32_t crR = fixed(112.0 / 255), crB = fixed(-kb / (2 * (1 - kr)) * 224 / 255), crG = -crR - crB;
static_assert(kg > 0.7 && yG > 0 && cbG < 0 && crG < 0);
// Luma is rounded at 15 bits; chroma sums four pixels, so it is rounded at 17.
constexpr int32_t yOffset = (16 << 15) + (1 << 14);
constexpr int32_t cOffset = (128 << 17) + (1 << 16);

inline uint32_t pixelAt(const uint8_t* row, int64_t i) {
    uint32_t p;
    std::memcpy(&p, row + 4 * i, 4);
    return p;
}

// Plain loops over whole pixels that g++ vectorises; the AVX2 copy is picked at load time where the CPU has it. The
// clones' resolvers run before ThreadSanitizer's runtime is set up and crash it, so a TSan build keeps the plain loops.
#if defined(__SANITIZE_THREAD__)
#define KESTRUNE_VECTOR_CLONES
#else
#define KESTRUNE_VECTOR_CLONES [[gnu::target_clones("avx2", "default")]]
#endif

KESTRUNE_VECTOR_CLONES void lumaRow(const uint8_t* __restrict in, uint8_t* __restrict out, int64_t width) {
    for (int64_t i = 0; i < width; ++i) {
        uint32_t p = pixelAt(in, i);
        int32_t b = int32_t(p & 0xff), g = int32_t((p >> 8) & 0xff), r = int32_t((p >> 16) & 0xff);
        out[i] = uint8_t((r * yR + g * yG + b * yB + yOffset) >> 15);
    }
}

KESTRUNE_VECTOR_CLONES void chromaRow(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
                                      uint8_t* __restrict out, int64_t pairs) {
    for (int64_t i = 0; i < pairs; ++i) {
        uint32_t a = pixelAt(top, 2 * i), b = pixelAt(top, 2 * i + 1);
        uint32_t c = pixelAt(bottom, 2 * i), d = pixelAt(bottom, 2 * i + 1);
        int32_t sb = int32_t((a & 0xff) + (b & 0xff) + (c & 0xff) + (d & 0xff));
        int32_t sg = int32_t(((a >> 8) & 0xff) + ((b >> 8) & 0xff) + ((c >> 8) & 0xff) + ((d >> 8) & 0xff));
        int32_t sr = int32_t(((a >> 16) & 0xff) + ((b >> 16) & 0xff) + ((c >> 16) & 0xff) + ((d >> 16) & 0xff));
        out[2 * i] = uint8_t((sr * cbR + sg * cbG + sb * cbB + cOffset) >> 17);
        out[2 * i + 1] = uint8_t((sr * crR + sg * crG + sb * crB + cOffset) >> 17);
    }
}

} // namespace

void convertBgrxToNv12(const Nv12Picture& p, int64_t firstPair, int64_t pairs) {
    for (int64_t pair = firstPair; pair < firstPair + pairs; ++pair) {
        const uint8_t* top = p.bgrx + 2 * pair * p.bgrxStride;
        const uint8_t* bottom = top + p.bgrxStride;
        lumaRow(top, p.yPlane + 2 * pair * p.yStride, p.width);
        lumaRow(bottom, p.yPlane + (2 * pair + 1) * p.yStride, p.width);
        chromaRow(top, bottom, p.uvPlane + pair * p.uvStride, p.width / 2);
    }
}

BandWorkers::BandWorkers(int threads) {
    for (int i = 1; i < threads; ++i)
        threads_.emplace_back([this] { loop(); });
}

BandWorkers::~BandWorkers() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        quit_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

void BandWorkers::run(int count, const std::function<void(int)>& work) {
    if (count <= 0) return;
    if (threads_.empty() || count == 1) {
        for (int i = 0; i < count; ++i)
            work(i);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        work_ = &work;
        count_ = count;
        next_ = 0;
        finished_ = 0;
        ++generation_;
    }
    wake_.notify_all();
    take();
    std::unique_lock<std::mutex> guard(lock_);
    done_.wait(guard, [&] { return finished_ == count_; });
    work_ = nullptr;
}

// Takes pieces until none is left; the work itself runs outside the lock.
void BandWorkers::take() {
    std::unique_lock<std::mutex> guard(lock_);
    while (work_ && next_ < count_) {
        int piece = next_++;
        const auto* work = work_;
        guard.unlock();
        (*work)(piece);
        guard.lock();
        if (++finished_ == count_) done_.notify_one();
    }
}

void BandWorkers::loop() {
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [&] { return quit_ || generation_ != seen; });
            if (quit_) return;
            seen = generation_;
        }
        take();
    }
}

void Nv12Converter::convert(const Nv12Picture& picture) {
    convert(picture, {RowPairRange{0, picture.height / 2}});
}

void Nv12Converter::convert(const Nv12Picture& picture, const std::vector<RowPairRange>& rowPairs) {
    // A few bands per thread even out threads that start late; a band of at least 8 row pairs keeps the
    // hand-out cheap beside the work.
    int64_t total = 0;
    for (const auto& range : rowPairs)
        total += std::max<int64_t>(0, range.count);
    int64_t band = std::max<int64_t>(8, (total + threads() * 3 - 1) / (threads() * 3));
    bands_.clear();
    for (const auto& range : rowPairs)
        for (int64_t first = range.first; first < range.first + range.count; first += band)
            bands_.push_back(RowPairRange{first, std::min(band, range.first + range.count - first)});
    workers_.run(int(bands_.size()),
                 [&](int i) { convertBgrxToNv12(picture, bands_[size_t(i)].first, bands_[size_t(i)].count); });
}

} // namespace kestrune
