// Per-frame time of the video encoder on moving content beside raw libx264 through libavcodec with the same
// options on the same frames, and the largest keyframe at 40 Mbit/s.
#include "KestruneHost/Session/VideoEncoder.hpp"
#include "KestrunePlatform/Encode/LibavEncoderBackend.hpp"
#include "RawLibx264.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace kestrune;

namespace {

constexpr int64_t bitsPerSecond = 40'000'000;
constexpr int framesPerSecond = 60;
// Ten seconds at 60 frames a second. Keyframes are forced at frames 0, 120, 240, 360 and 480.
constexpr int frameCount = 600;
constexpr int forcedEvery = 120; // keyframes to measure, forced on both sides alike

// A text-like pattern scrolling up 4 rows a frame, as a page that is being scrolled.
SharedPixelBuffer movingPicture(int width, int height, int frame) {
    auto buffer = std::make_shared<PixelBuffer>(PixelBuffer::black(width, height));
    for (int y = 0; y < height; ++y) {
        const int row = y + 4 * frame;
        uint8_t* line = buffer->luma.data() + size_t(y) * buffer->lumaStride;
        const bool textRow = (row / 12) % 2 == 0;
        for (int x = 0; x < width; ++x) {
            // A hash of the 7-pixel column and the 12-row line picks the inked cells, about one in
            // three; the unsigned products wrap harmlessly. A cell's ink is 5 pixels wide and 9
            // rows high, leaving gaps as between letters: at row 0, x = 0 is ink (40) and x = 5 is
            // background (205).
            const unsigned glyph = unsigned(x / 7) * 2654435761u ^ unsigned(row / 12) * 40503u;
            const bool ink = textRow && (glyph >> 7) % 3 == 0 && (x % 7) < 5 && (row % 12) < 9;
            line[x] = ink ? 40 : uint8_t(200 + (x + row) % 30);
        }
    }
    // Chroma has half the rows and one byte pair for two columns, so it moves 2 rows a frame to
    // keep step with the luma's 4. The width must be even.
    for (int y = 0; y < height / 2; ++y) {
        uint8_t* line = buffer->chroma.data() + size_t(y) * buffer->chromaStride;
        for (int x = 0; x < width; x += 2) {
            line[x] = uint8_t(118 + ((y + 2 * frame) / 40) % 20);
            line[x + 1] = uint8_t(128 + (x / 64) % 10);
        }
    }
    return buffer;
}

struct Figures {
    std::vector<double> milliseconds;
    size_t largestKeyframe = 0;
};

// Takes the sorted value at fraction * count, rounded down: of 600 values, index 300 for the
// median and 570 for p95. The cap keeps a fraction of 1 inside the vector.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(fraction * double(values.size())))];
}

struct Row {
    Figures encoder, raw;
};
// Carries the results to main(), which prints them after the benchmarks have run. A repeated run
// of one size replaces its row.
std::map<std::string, Row> rows;

// Both encoders take every picture in turn (which goes first alternates), so load from the rest of the machine
// falls on both alike.
void BM_VideoEncoderBesideRawLibx264(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    // Declared before the encoder, whose callback uses all three, so that they outlive it.
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<VideoEncoder::Output> outputs;
    VideoEncoder encoder(width, height, VideoCodec::h264, bitsPerSecond, framesPerSecond,
                         [&](VideoEncoder::Output output) {
                             std::lock_guard guard(lock);
                             outputs.push_back(std::move(output));
                             arrived.notify_all();
                         });
    bench::RawLibx264 raw(width, height, bitsPerSecond, framesPerSecond);
    if (!raw.opened()) {
        state.SkipWithError("libx264 did not open");
        return;
    }
    Row row;
    int frame = 0;
    using Clock = std::chrono::steady_clock;
    auto throughEncoder = [&](const SharedPixelBuffer& picture, bool force) {
        const auto start = Clock::now();
        encoder.encode(picture, frame, uint64_t(frame), force);
        std::unique_lock guard(lock);
        // Waits for one output per picture, counted from the start, which is why `outputs` is
        // never cleared. An output that came before the wait began is seen too; a picture without
        // one would block here for ever.
        arrived.wait(guard, [&] { return outputs.size() == size_t(frame) + 1; });
        // The time includes waking this thread after the callback, a cost the direct call in
        // throughRaw does not have.
        const auto end = Clock::now();
        if (outputs.back().isKeyframe) {
            // Parameter sets count towards the keyframe's size along with its sample data.
            size_t size = outputs.back().sampleData.size();
            for (const auto& set : outputs.back().parameterSets)
                size += set.size();
            row.encoder.largestKeyframe = std::max(row.encoder.largestKeyframe, size);
        }
        return std::chrono::duration<double>(end - start).count();
    };
    auto throughRaw = [&](const SharedPixelBuffer& picture, bool force) {
        const auto start = Clock::now();
        const size_t keyframe = raw.encode(picture, frame, force);
        const auto end = Clock::now();
        row.raw.largestKeyframe = std::max(row.raw.largestKeyframe, keyframe);
        return std::chrono::duration<double>(end - start).count();
    };
    for (auto _ : state) {
        // Drawn before either clock starts, and shared by both encoders.
        auto picture = movingPicture(width, height, frame);
        const bool force = frame % forcedEvery == 0;
        double encoderSeconds, rawSeconds;
        if (frame % 2) {
            encoderSeconds = throughEncoder(picture, force);
            rawSeconds = throughRaw(picture, force);
        } else {
            rawSeconds = throughRaw(picture, force);
            encoderSeconds = throughEncoder(picture, force);
        }
        // The benchmark's own time is the encoder's alone; raw times appear only in the counters
        // and the table.
        state.SetIterationTime(encoderSeconds);
        row.encoder.milliseconds.push_back(encoderSeconds * 1e3);
        row.raw.milliseconds.push_back(rawSeconds * 1e3);
        ++frame;
    }
    state.counters["median_ms"] = percentile(row.encoder.milliseconds, 0.5);
    state.counters["p95_ms"] = percentile(row.encoder.milliseconds, 0.95);
    state.counters["raw_median_ms"] = percentile(row.raw.milliseconds, 0.5);
    state.counters["raw_p95_ms"] = percentile(row.raw.milliseconds, 0.95);
    state.counters["largest_keyframe_B"] = double(row.encoder.largestKeyframe);
    // Moved last, since the counters above still read it.
    rows[std::to_string(width) + "x" + std::to_string(height)] = std::move(row);
}

// The fixed count gives both sizes the same 600 frame numbers and forced keyframes.
BENCHMARK(BM_VideoEncoderBesideRawLibx264)
    ->Args({1920, 1080})
    ->Args({2752, 2064})
    ->Iterations(frameCount)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-10s %12s %12s %12s %12s %7s %7s %12s %12s\n", "size", "encoder med", "raw med", "encoder p95",
                "raw p95", "ratio", "p95", "largest key", "raw largest");
    // A size that was filtered out, or whose libx264 did not open, has no row.
    for (const auto& [size, row] : rows) {
        const double encoderMedian = percentile(row.encoder.milliseconds, 0.5);
        const double rawMedian = percentile(row.raw.milliseconds, 0.5);
        const double encoderP95 = percentile(row.encoder.milliseconds, 0.95);
        const double rawP95 = percentile(row.raw.milliseconds, 0.95);
        // Ratios are encoder over raw: 5.5 ms against 5.0 ms prints 1.100.
        std::printf("%-10s %9.2f ms %9.2f ms %9.2f ms %9.2f ms %7.3f %7.3f %10zu B %10zu B\n", size.c_str(),
                    encoderMedian, rawMedian, encoderP95, rawP95, encoderMedian / rawMedian, encoderP95 / rawP95,
                    row.encoder.largestKeyframe, row.raw.largestKeyframe);
    }
    // Printed for the reader only; the exit code does not depend on them. The keyframe limit is
    // five average frames: 40,000,000 / 60 / 8 is 83,333 bytes, times 5 is 416,665.
    std::printf("goals: ratio <= 1.1, p95 <= 16.7 ms at 2752x2064, no keyframe at 40 Mbit/s above 416,665 B\n");
    return 0;
}
