#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune {

// A few threads kept for the life of the object that share out numbered pieces of work; the calling thread
// takes part, so a frame costs two wake-ups instead of creating threads.
class BandWorkers {
public:
    // `threads` in total, the caller included; at least 1.
    explicit BandWorkers(int threads);
    ~BandWorkers();
    BandWorkers(const BandWorkers&) = delete;
    BandWorkers& operator=(const BandWorkers&) = delete;

    // Runs work(0) ... work(count - 1) spread over the threads; returns when all are done. One call at a time.
    void run(int count, const std::function<void(int)>& work);
    int threads() const { return int(threads_.size()) + 1; }

private:
    void loop();
    void take();

    std::mutex lock_;
    std::condition_variable wake_, done_;
    const std::function<void(int)>* work_ = nullptr;
    int count_ = 0;
    int next_ = 0;
    int finished_ = 0;
    uint64_t generation_ = 0;
    bool quit_ = false;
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

// The converter of unscaled frames: each call splits its rows into bands over persistent workers.
class Nv12Converter {
public:
    explicit Nv12Converter(int threads) : workers_(threads) {}
    void convert(const Nv12Picture& picture);
    // Only the given row pairs (sorted or not; they must not overlap).
    void convert(const Nv12Picture& picture, const std::vector<RowPairRange>& rowPairs);
    int threads() const { return workers_.threads(); }

private:
    BandWorkers workers_;
    std::vector<RowPairRange> bands_;
};

}  // namespace kestrune
