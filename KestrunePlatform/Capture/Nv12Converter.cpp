#include "KestrunePlatform/Capture/Nv12Converter.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kestrune {

namespace {

// BT.709 (Kr 0.2126, Kb 0.0722) in 15-bit fixed point, scaled to video range (219 and 224 steps of 255). The
// green coefficient takes what rounding left over, so that grey gives exactly Cb Cr 128 and white Y 235.
constexpr double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
constexpr int32_t fixed(double v) {
    // Evaluated at compile time, where lround is not allowed; no coefficient lies next to a half.
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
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
    quit_ = true;
    published_.fetch_add(1);
    published_.notify_all();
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
    begin(count, count, &work);
    finish();
}

namespace {
// A ticket: the pass in the top 24 bits, its piece count in the next 20, the next piece to claim in the low 20. One
// word, so that a thread left over from an earlier pass never pairs that pass's next piece with this one's count.
constexpr uint64_t pieceBits = 20, pieceMask = (uint64_t(1) << pieceBits) - 1, passMask = (uint64_t(1) << 24) - 1;
uint64_t ticketOf(uint32_t pass, int count) {
    return (uint64_t(pass) & passMask) << (2 * pieceBits) | uint64_t(count) << pieceBits;
}
} // namespace

void BandWorkers::begin(int count, int ready, const std::function<void(int)>* work) {
    if (count < 0 || uint64_t(count) > pieceMask) throw std::length_error("too many pieces for one pass");
    count_ = count;
    ready_.store(ready, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    work_.store(work, std::memory_order_relaxed);
    ++pass_;
    ticket_.store(ticketOf(pass_, count), std::memory_order_release);
    woken_ = false;
    if (ready > 0) wake();
}

// The sleeping threads are woken once a pass, when its first piece can start: woken earlier they would only wait.
void BandWorkers::wake() {
    woken_ = true;
    if (threads_.empty()) return;
    published_.store(pass_, std::memory_order_release);
    published_.notify_all();
}

void BandWorkers::release(int ready) {
    ready_.store(ready, std::memory_order_seq_cst);
    if (!woken_) {
        if (ready > 0) wake();
    } else if (readyWaiters_.load(std::memory_order_seq_cst) > 0) {
        ready_.notify_all();
    }
}

void BandWorkers::finish() {
    const int count = count_;
    release(count);
    take(pass_);
    for (int done = finished_.load(std::memory_order_acquire); done < count;
         done = finished_.load(std::memory_order_acquire))
        finished_.wait(done, std::memory_order_acquire);
    work_.store(nullptr, std::memory_order_relaxed);
}

// Claims pieces of `pass` until none is left; a claimed piece whose input has not arrived waits for it.
void BandWorkers::take(uint32_t pass) {
    for (;;) {
        uint64_t ticket = ticket_.load(std::memory_order_acquire);
        if ((ticket >> (2 * pieceBits)) != (uint64_t(pass) & passMask)) return;
        const int piece = int(ticket & pieceMask), count = int((ticket >> pieceBits) & pieceMask);
        if (piece >= count) return;
        if (!ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel)) continue;
        // No spinning while the input comes in: it measured dearer, and slower on a loaded machine.
        if (ready_.load(std::memory_order_acquire) <= piece) {
            readyWaiters_.fetch_add(1, std::memory_order_seq_cst);
            for (int ready = ready_.load(std::memory_order_seq_cst); ready <= piece;
                 ready = ready_.load(std::memory_order_seq_cst))
                ready_.wait(ready, std::memory_order_seq_cst);
            readyWaiters_.fetch_sub(1, std::memory_order_relaxed);
        }
        (*work_.load(std::memory_order_relaxed))(piece);
        if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) finished_.notify_all();
    }
}

void BandWorkers::loop() {
    uint32_t seen = 0;
    for (;;) {
        published_.wait(seen, std::memory_order_acquire);
        if (quit_) return;
        seen = published_.load(std::memory_order_acquire);
        take(seen);
    }
}

void Nv12Converter::convert(const Nv12Picture& picture) {
    convert(picture, {RowPairRange{0, picture.height / 2}});
}

void Nv12Converter::convert(const Nv12Picture& picture, const std::vector<RowPairRange>& rowPairs) {
    begin(picture, rowPairs, {});
    finish();
}

// Pieces of `piece` row pairs at most: a few a thread even out threads that start late, and at least 8 row pairs
// keep the claim cheap beside the work.
void Nv12Converter::split(const RowPairRange& range, int64_t piece) {
    for (int64_t first = range.first; first < range.first + range.count; first += piece)
        pieces_.push_back(RowPairRange{first, std::min(piece, range.first + range.count - first)});
}

void Nv12Converter::begin(const Nv12Picture& picture, const std::vector<RowPairRange>& ready,
                          const std::vector<RowPairRange>& arriving) {
    picture_ = picture;
    int64_t total = 0;
    for (const auto& range : ready)
        total += std::max<int64_t>(0, range.count);
    for (const auto& range : arriving)
        total += std::max<int64_t>(0, range.count);
    const int64_t shares = int64_t{threads()} * 3;
    int64_t piece = std::max<int64_t>(8, (total + shares - 1) / shares);
    pieces_.clear();
    arrivingEnds_.clear();
    for (const auto& range : ready)
        split(range, piece);
    int readyPieces = int(pieces_.size());
    for (const auto& range : arriving) {
        split(range, piece);
        arrivingEnds_.push_back(int(pieces_.size()));
    }
    work_ = [this](int i) { convertBgrxToNv12(picture_, pieces_[size_t(i)].first, pieces_[size_t(i)].count); };
    workers_.begin(int(pieces_.size()), readyPieces, &work_);
}

void Nv12Converter::arrived(size_t ranges) {
    if (ranges == 0 || arrivingEnds_.empty()) return;
    workers_.release(arrivingEnds_[std::min(ranges, arrivingEnds_.size()) - 1]);
}

void Nv12Converter::finish() {
    workers_.finish();
}

} // namespace kestrune
