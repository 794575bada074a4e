#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace kestrune {

// A few threads kept for the life of the object that share out numbered pieces of work; the calling thread
// takes part. A pass wakes the sleeping threads once; pieces are claimed in order without a lock, and a piece
// whose input is not there yet waits until the caller releases it, so a conversion can follow a read that is still
// coming in without a hand-out per band.
class BandWorkers {
public:
    // `threads` in total, the caller included; at least 1.
    explicit BandWorkers(int threads);
    ~BandWorkers();
    BandWorkers(const BandWorkers&) = delete;
    BandWorkers& operator=(const BandWorkers&) = delete;

    // Runs work(0) ... work(count - 1) spread over the threads; returns when all are done. One call at a time.
    void run(int count, const std::function<void(int)>& work);

    // The same in three steps: pieces below `ready` may start at once, the others once release() reaches them;
    // finish() releases the rest, takes part and returns when all are done. `work` lives until finish() returns.
    // At most 2^20 - 1 pieces a pass.
    void begin(int count, int ready, const std::function<void(int)>* work);
    void release(int ready);
    void finish();

    int threads() const { return int(threads_.size()) + 1; }

private:
    void loop();
    void wake();
    void take(uint32_t pass);

    // The pass, its piece count and the next piece to claim in one word: a thread left over from an earlier pass
    // cannot claim a piece of this one.
    std::atomic<uint64_t> ticket_{0};
    uint32_t pass_ = 0;                  // the caller's
    int count_ = 0;                      // the caller's: this pass's pieces
    bool woken_ = false;                 // the caller's: this pass has woken the threads
    std::atomic<uint32_t> published_{0}; // the last pass the threads were woken for
    std::atomic<int> ready_{0};
    std::atomic<int> finished_{0};
    std::atomic<int> readyWaiters_{0};
    std::atomic<const std::function<void(int)>*> work_{nullptr};
    std::atomic<bool> quit_{false};
    std::vector<std::thread> threads_;
};

// Rows [first, first + count) of a picture, in row pairs: NV12 chroma covers two rows.
struct RowPairRange {
    int64_t first = 0;
    int64_t count = 0;
};

// One picture of 32-bit pixels laid out B, G, R, unused in memory (the X server's 24-bit TrueColor ZPixmap on a
// little-endian machine) converted at the same size to NV12 BT.709 video range: full-range R'G'B' in, Y 16-235
// and Cb Cr 16-240 out, chroma from the average of each 2x2 block. Even width and height.
struct Nv12Picture {
    const uint8_t* bgrx = nullptr;
    int64_t bgrxStride = 0;
    int64_t width = 0;
    int64_t height = 0;
    uint8_t* yPlane = nullptr;
    int64_t yStride = 0;
    uint8_t* uvPlane = nullptr;
    int64_t uvStride = 0;
};

// Converts row pairs [firstPair, firstPair + pairs) on the calling thread.
void convertBgrxToNv12(const Nv12Picture& picture, int64_t firstPair, int64_t pairs);

// The converter of unscaled frames: each call splits its rows into pieces over persistent workers.
class Nv12Converter {
public:
    explicit Nv12Converter(int threads) : workers_(threads) {}
    void convert(const Nv12Picture& picture);
    // Only the given row pairs (sorted or not; they must not overlap).
    void convert(const Nv12Picture& picture, const std::vector<RowPairRange>& rowPairs);

    // A conversion that follows a read: `ready` row pairs are converted at once, `arriving[i]` once arrived(i + 1)
    // says that the first i + 1 of them are in the picture. finish() waits for all of them (and counts the rest
    // as arrived). The picture's pixels stay put until finish() returns.
    void begin(const Nv12Picture& picture, const std::vector<RowPairRange>& ready,
               const std::vector<RowPairRange>& arriving);
    void arrived(size_t ranges);
    void finish();

    int threads() const { return workers_.threads(); }

private:
    void split(const RowPairRange& range, int64_t piece);

    BandWorkers workers_;
    Nv12Picture picture_;
    std::vector<RowPairRange> pieces_;
    std::vector<int> arrivingEnds_; // pieces_ up to here belong to arriving[0 .. i]
    std::function<void(int)> work_;
};

} // namespace kestrune
