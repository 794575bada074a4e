/*
 * Checks the BGRX to NV12 conversion against a slow double-precision reference, and the workers
 * that run numbered pieces of a job. A Fixture paints the source and the surrounding buffer,
 * picture() hands both to the converter, and expectMatchesReference then walks the whole buffer:
 * converted samples may differ by 1, samples outside must still hold the bar values 16 and 128.
 * The later tests cover work that is released in steps, first with bare BandWorkers and then with
 * rows that arrive during a conversion.
 */
#include "KestrunePlatform/Capture/Nv12Converter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace kestrune;

namespace {

// BT.709 video range straight from its definition, in double precision; chroma is the mean of the 2x2 block.
struct Reference {
    static double luma(int r, int g, int b) { return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0; }
    static int y(int r, int g, int b) { return int(std::lround(16 + 219 * luma(r, g, b))); }
    // Left unrounded so that the mean of four pixels is rounded once, at the end; rounding the
    // pixels first could shift the mean. The divisor scales the difference to at most 0.5 either
    // way: full blue gives 128 + 112 = 240.
    static double cb(int r, int g, int b) { return 128 + 224 * (b / 255.0 - luma(r, g, b)) / (2 * (1 - 0.0722)); }
    static double cr(int r, int g, int b) { return 128 + 224 * (r / 255.0 - luma(r, g, b)) / (2 * (1 - 0.2126)); }
};

// A BGRX picture with row padding, placed at an offset inside a larger NV12 buffer painted like the pool's bars.
struct Fixture {
    int64_t width, height, offsetX, offsetY, bufferWidth, bufferHeight;
    std::vector<uint8_t> bgrx, y, uv;
    int64_t stride;

    // Sizes and offsets must be even, or the 2x2 chroma blocks of picture and buffer would not
    // line up. The 6 columns and 4 rows added leave bars to the right and below: 34x6 at 2,2 gives
    // a 42x12 buffer and a source stride of 148 bytes.
    Fixture(int64_t w, int64_t h, int64_t ox, int64_t oy)
        : width(w), height(h), offsetX(ox), offsetY(oy), bufferWidth(w + ox + 6), bufferHeight(h + oy + 4),
          stride(w * 4 + 12) {
        bgrx.assign(size_t(stride * h + 3), 0xee); // padding and one spare byte: the source starts unaligned
        y.assign(size_t(bufferWidth * bufferHeight), 16);
        uv.assign(size_t(bufferWidth * bufferHeight / 2), 128);
    }
    uint8_t* pixel(int64_t x, int64_t row) { return bgrx.data() + 3 + row * stride + x * 4; }
    void set(int64_t x, int64_t row, int r, int g, int b) {
        uint8_t* p = pixel(x, row);
        p[0] = uint8_t(b), p[1] = uint8_t(g), p[2] = uint8_t(r), p[3] = 0x5a; // the unused byte must not count
    }
    // The chroma plane has half the rows but as many bytes in a row, so the vertical offset is
    // halved and the horizontal one isn't: 34,64 starts at chroma row 32, byte 34. The pointers
    // refer to this Fixture's vectors.
    Nv12Picture picture() {
        return Nv12Picture{bgrx.data() + 3,
                           stride,
                           width,
                           height,
                           y.data() + offsetY * bufferWidth + offsetX,
                           bufferWidth,
                           uv.data() + offsetY / 2 * bufferWidth + offsetX,
                           bufferWidth};
    }

    // Every sample of the picture within 1 of the reference, and every bar sample untouched.
    void expectMatchesReference(int64_t firstRow = 0, int64_t rows = -1) {
        // A negative count means the full height. firstRow and rows are picture rows, not row
        // pairs, and the picture's own rows outside them must be untouched as well. A failed
        // ASSERT leaves this method but not the calling test.
        if (rows < 0) rows = height;
        int worst = 0;
        for (int64_t row = 0; row < bufferHeight; ++row) {
            for (int64_t x = 0; x < bufferWidth; ++x) {
                int64_t px = x - offsetX, py = row - offsetY;
                int got = y[size_t(row * bufferWidth + x)];
                bool inside = px >= 0 && px < width && py >= firstRow && py < firstRow + rows;
                if (!inside) {
                    ASSERT_EQ(got, 16) << "bar luma at " << x << "," << row;
                    continue;
                }
                const uint8_t* p = pixel(px, py);
                int d = std::abs(got - Reference::y(p[2], p[1], p[0]));
                worst = std::max(worst, d);
                ASSERT_LE(d, 1) << "luma at " << px << "," << py;
            }
        }
        for (int64_t row = 0; row < bufferHeight / 2; ++row) {
            for (int64_t x = 0; x < bufferWidth / 2; ++x) {
                // Chroma sample x covers luma columns 2x and 2x + 1 of the buffer: with offsetX =
                // 10, sample 5 is the picture's column 0, and sample 4, at -2, is still bar.
                int64_t px = 2 * x - offsetX, py = 2 * row - offsetY;
                int gotCb = uv[size_t(row * bufferWidth + 2 * x)], gotCr = uv[size_t(row * bufferWidth + 2 * x + 1)];
                bool inside = px >= 0 && px < width && py >= firstRow && py < firstRow + rows;
                if (!inside) {
                    ASSERT_EQ(gotCb, 128) << "bar chroma at " << x << "," << row;
                    ASSERT_EQ(gotCr, 128);
                    continue;
                }
                double cb = 0, cr = 0;
                for (int64_t dy = 0; dy < 2; ++dy)
                    for (int64_t dx = 0; dx < 2; ++dx) {
                        const uint8_t* p = pixel(px + dx, py + dy);
                        cb += Reference::cb(p[2], p[1], p[0]) / 4;
                        cr += Reference::cr(p[2], p[1], p[0]) / 4;
                    }
                ASSERT_LE(std::abs(gotCb - int(std::lround(cb))), 1) << "Cb at " << px << "," << py;
                ASSERT_LE(std::abs(gotCr - int(std::lround(cr))), 1) << "Cr at " << px << "," << py;
            }
        }
    }
};

} // namespace

TEST(Nv12ConverterTest, EverySampleIsWithinOneOfTheBt709VideoRangeReference) {
    struct Case {
        const char* name;
        int64_t width, height, offsetX, offsetY;
    };
    // Widths around the vector lengths, and content that starts off any vector boundary inside the buffer.
    const Case cases[] = {{"2x2 at the origin", 2, 2, 0, 0},
                          {"34x6 at 2,2", 34, 6, 2, 2},
                          {"66x10 at 6,4", 66, 10, 6, 4},
                          {"130x34 at 34,64", 130, 34, 34, 64},
                          {"254x18 at 10,2", 254, 18, 10, 2}};
    std::mt19937 random(15);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.width, c.height, c.offsetX, c.offsetY);
        for (int64_t row = 0; row < c.height; ++row)
            for (int64_t x = 0; x < c.width; ++x)
                f.set(x, row, int(random() & 0xff), int(random() & 0xff), int(random() & 0xff));
        Nv12Converter converter(3);
        converter.convert(f.picture());
        f.expectMatchesReference();
    }
}

TEST(Nv12ConverterTest, PrimariesGreysAndExtremesGiveTheirExactLevels) {
    struct Case {
        const char* name;
        int r, g, b, y, cb, cr;
    };
    // The levels are the rounded definition: grey has 16 + 219 * 128 / 255 = 125.9, so 126, and
    // green has Cb = 128 - 86.3 = 41.7, so 42. The first row must match them exactly, without the
    // tolerance of 1.
    const Case cases[] = {{"black", 0, 0, 0, 16, 128, 128},       {"white", 255, 255, 255, 235, 128, 128},
                          {"grey", 128, 128, 128, 126, 128, 128}, {"red", 255, 0, 0, 63, 102, 240},
                          {"green", 0, 255, 0, 173, 42, 26},      {"blue", 0, 0, 255, 32, 240, 118}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(64, 4, 2, 2);
        for (int64_t row = 0; row < 4; ++row)
            for (int64_t x = 0; x < 64; ++x)
                f.set(x, row, c.r, c.g, c.b);
        convertBgrxToNv12(f.picture(), 0, 2);
        for (int64_t x = 0; x < 64; ++x) {
            EXPECT_EQ(f.picture().yPlane[x], c.y);
            EXPECT_EQ(f.picture().uvPlane[x / 2 * 2], c.cb);
            EXPECT_EQ(f.picture().uvPlane[x / 2 * 2 + 1], c.cr);
        }
        f.expectMatchesReference();
    }
}

TEST(Nv12ConverterTest, OnlyTheGivenRowPairsAreWritten) {
    Fixture f(100, 40, 4, 2);
    std::mt19937 random(7);
    for (int64_t row = 0; row < 40; ++row)
        for (int64_t x = 0; x < 100; ++x)
            f.set(x, row, int(random() & 0xff), int(random() & 0xff), int(random() & 0xff));
    Nv12Converter converter(4);
    // Rows 6 to 29 given as two touching ranges out of order: rows outside them keep the bars' values.
    converter.convert(f.picture(), {RowPairRange{9, 6}, RowPairRange{3, 6}});
    // The ranges hold a first pair and a count: {3, 6} is rows 6 to 17 and {9, 6} is rows 18 to
    // 29, together 24 rows from row 6.
    f.expectMatchesReference(6, 24);
}

TEST(Nv12ConverterTest, WorkersRunEveryPieceOnceCallAfterCall) {
    BandWorkers workers(5);
    EXPECT_EQ(workers.threads(), 5);
    for (int round = 0; round < 200; ++round) {
        // From 1 to 37 pieces, so some rounds have fewer pieces than the five threads and others
        // many more. run() must not return while a piece is running, because the counters are read
        // and destroyed right after it.
        std::vector<std::atomic<int>> runs(size_t(1 + round % 37));
        workers.run(int(runs.size()), [&](int i) { runs[size_t(i)].fetch_add(1); });
        for (size_t i = 0; i < runs.size(); ++i)
            ASSERT_EQ(runs[i].load(), 1) << "round " << round << " piece " << i;
    }
}

TEST(Nv12ConverterTest, APieceStartsOnlyOnceItHasBeenReleased) {
    BandWorkers workers(4);
    for (int round = 0; round < 100; ++round) {
        const int count = 12;
        std::atomic<int> released{2};
        std::vector<std::atomic<int>> runs(count);
        std::atomic<int> early{0};
        // begin() gets a pointer to this function, which refers to locals, so it and they must
        // live until finish() returns.
        std::function<void(int)> work = [&](int i) {
            if (i >= released.load()) early.fetch_add(1);
            runs[size_t(i)].fetch_add(1);
        };
        workers.begin(count, 2, &work);
        for (int ready : {5, 6, 10}) {
            // Raised before release(), or a worker could start a piece that has just been released
            // while the old limit still marks it as early.
            released.store(ready);
            workers.release(ready);
        }
        // release(10) still leaves pieces 10 and 11; finish() lets them run, so the limit goes up
        // first.
        released.store(count);
        workers.finish();
        ASSERT_EQ(early.load(), 0) << "round " << round;
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(runs[size_t(i)].load(), 1) << "round " << round << " piece " << i;
    }
}

// Row pairs that arrive while the conversion runs are read only once they are there: each band holds other pixels
// until the moment it is said to have arrived.
TEST(Nv12ConverterTest, RowsThatArriveLaterAreConvertedFromWhatArrived) {
    Fixture f(254, 96, 10, 2);
    std::mt19937 random(3);
    std::vector<uint8_t> arrived(f.bgrx.size());
    for (int64_t row = 0; row < 96; ++row)
        for (int64_t x = 0; x < 254; ++x)
            f.set(x, row, int(random() & 0xff), int(random() & 0xff), int(random() & 0xff));
    arrived = f.bgrx;
    // Rows 0-15 are there from the start; the three later bands hold other pixels until they arrive.
    const std::vector<RowPairRange> later = {{8, 8}, {16, 12}, {28, 20}};
    // The bands are rows 16 to 31, 32 to 55 and 56 to 95. They are black until they arrive, so a
    // row converted too soon differs from the random pixels the reference reads. The 12 is the
    // padding after the last row.
    for (const auto& band : later)
        std::memset(f.pixel(0, band.first * 2), 0x00, size_t(f.stride * band.count * 2 - 12));
    Nv12Converter converter(4);
    converter.begin(f.picture(), {RowPairRange{0, 8}}, later);
    for (size_t i = 0; i < later.size(); ++i) {
        const auto& band = later[i];
        // The pixels must be in place before arrived(), whose argument is the number of later
        // bands present, not an index.
        std::memcpy(f.pixel(0, band.first * 2), arrived.data() + 3 + band.first * 2 * f.stride,
                    size_t(f.stride * band.count * 2 - 12));
        converter.arrived(i + 1);
    }
    converter.finish();
    f.expectMatchesReference();
}
