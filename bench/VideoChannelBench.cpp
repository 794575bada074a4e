// A video frame message with 1 MiB of sample data, encoded and decoded, against one plain memcpy of the same
// size. The message may cost at most two copies of its payload (one to encode, one to decode).
#include "KestruneKit/Wire/VideoChannel.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

using namespace kestrune;

namespace {

constexpr size_t sampleBytes = 1 << 20;

VideoFrame largeFrame() {
    VideoFrame f;
    f.sequence = 42;
    f.codec = VideoCodec::hevc;
    f.isKeyframe = true;
    f.captureTime = 1;
    f.encodedTime = 2;
    f.sentTime = 3;
    f.parameterSets = {Bytes(24, 0x40), Bytes(8, 0x42), Bytes(6, 0x44)};
    f.sampleData = Bytes(sampleBytes, 0x5A);
    return f;
}

void BM_Memcpy(benchmark::State& state) {
    Bytes source(sampleBytes, 0x5A), target(sampleBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), sampleBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sampleBytes));
}
BENCHMARK(BM_Memcpy);

void BM_VideoFrameEncode(benchmark::State& state) {
    VideoFrame f = largeFrame();
    for (auto _ : state)
        benchmark::DoNotOptimize(VideoChannel::frame(f));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sampleBytes));
}
BENCHMARK(BM_VideoFrameEncode);

void BM_VideoFrameDecode(benchmark::State& state) {
    Frame frame = VideoChannel::frame(largeFrame());
    for (auto _ : state)
        benchmark::DoNotOptimize(VideoChannel::decodeClientBound(frame));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sampleBytes));
}
BENCHMARK(BM_VideoFrameDecode);

void BM_VideoFrameEncodeDecode(benchmark::State& state) {
    VideoFrame f = largeFrame();
    for (auto _ : state) {
        auto decoded = VideoChannel::decodeClientBound(VideoChannel::frame(f));
        if (!decoded || decoded->frame()->sampleData.size() != sampleBytes) state.SkipWithError("frame lost");
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sampleBytes));
}
BENCHMARK(BM_VideoFrameEncodeDecode);

// Keeps each run's time per iteration so the ratio can be printed after the table; with repetitions, the median.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> nanoseconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.iterations <= 0) continue;
            if (run.run_type == Run::RT_Iteration && !medians.count(run.run_name.function_name))
                nanoseconds[run.run_name.function_name] = run.GetAdjustedRealTime();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians.insert(run.run_name.function_name);
                nanoseconds[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::set<std::string> medians;
};

} // namespace

int main(int argc, char** argv) {
    // glibc slides its mmap and trim thresholds after the sizes it has seen. Run on its own, the encode+decode
    // loop then returns both 1 MiB buffers to the kernel every round and times page faults (60 x memcpy here)
    // instead of the copies; fixed thresholds keep the heap warm whatever ran before.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& ns = reporter.nanoseconds;
    if (ns.count("BM_Memcpy") && ns.count("BM_VideoFrameEncodeDecode") && ns["BM_Memcpy"] > 0) {
        std::printf("ratio encode / memcpy          %.2f\n", ns["BM_VideoFrameEncode"] / ns["BM_Memcpy"]);
        std::printf("ratio decode / memcpy          %.2f\n", ns["BM_VideoFrameDecode"] / ns["BM_Memcpy"]);
        std::printf("ratio encode+decode / memcpy   %.2f (limit 2 copies)\n",
                    ns["BM_VideoFrameEncodeDecode"] / ns["BM_Memcpy"]);
    }
    benchmark::Shutdown();
    return 0;
}
