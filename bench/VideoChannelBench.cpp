// A video frame message with 1 MiB or 64 KiB of sample data, encoded and decoded, against one plain memcpy of the
// same size. The message may cost at most two copies of its payload (one to encode, one to decode): encode +
// decode at most 2x memcpy at 1 MiB and 2.5x at 64 KiB.
#include "KestruneKit/Wire/VideoChannel.hpp"
#include "RatioReporter.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace kestrune;

namespace {

VideoFrame largeFrame(size_t sampleBytes) {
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
    const size_t sampleBytes = size_t(state.range(0));
    Bytes source(sampleBytes, 0x5A), target(sampleBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), sampleBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sampleBytes));
}
BENCHMARK(BM_Memcpy)->Arg(65536)->Arg(1 << 20);

void BM_VideoFrameEncode(benchmark::State& state) {
    const size_t sampleBytes = size_t(state.range(0));
    VideoFrame f = largeFrame(sampleBytes);
    for (auto _ : state)
        benchmark::DoNotOptimize(VideoChannel::frame(f));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sampleBytes));
}
BENCHMARK(BM_VideoFrameEncode)->Arg(65536)->Arg(1 << 20);

void BM_VideoFrameDecode(benchmark::State& state) {
    const size_t sampleBytes = size_t(state.range(0));
    Frame frame = VideoChannel::frame(largeFrame(sampleBytes));
    for (auto _ : state)
        benchmark::DoNotOptimize(VideoChannel::decodeClientBound(frame));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sampleBytes));
}
BENCHMARK(BM_VideoFrameDecode)->Arg(65536)->Arg(1 << 20);

void BM_VideoFrameEncodeDecode(benchmark::State& state) {
    const size_t sampleBytes = size_t(state.range(0));
    VideoFrame f = largeFrame(sampleBytes);
    for (auto _ : state) {
        auto decoded = VideoChannel::decodeClientBound(VideoChannel::frame(f));
        if (!decoded || decoded->frame()->sampleData.size() != sampleBytes) state.SkipWithError("frame lost");
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sampleBytes));
}
BENCHMARK(BM_VideoFrameEncodeDecode)->Arg(65536)->Arg(1 << 20);

} // namespace

int main(int argc, char** argv) {
    // glibc slides its mmap and trim thresholds after the sizes it has seen. Run on its own, the encode+decode
    // loop then returns both 1 MiB buffers to the kernel every round and times page faults (60 x memcpy here)
    // instead of the copies; fixed thresholds keep the heap warm whatever ran before.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    kestrune::bench::RatioReporter reporter;
    if (!kestrune::bench::runRepeated(argc, argv, 9, reporter)) return 1;
    for (const char* size : {"65536", "1048576"}) {
        // Rates in bytes per second of sample data: a ratio of times is the inverse ratio of rates.
        const double memcpyRate = reporter.rate(std::string("BM_Memcpy/") + size);
        if (memcpyRate <= 0) continue;
        const char* limit = std::string(size) == "65536" ? "2.5" : "2";
        for (const char* name : {"BM_VideoFrameEncode", "BM_VideoFrameDecode", "BM_VideoFrameEncodeDecode"}) {
            const double rate = reporter.rate(std::string(name) + "/" + size);
            if (rate > 0)
                std::printf("ratio %-26s / memcpy %8s bytes  %.2f%s\n", name + 3, size, memcpyRate / rate,
                            std::string(name) == "BM_VideoFrameEncodeDecode"
                                ? (std::string("  at most ") + limit + " wanted").c_str()
                                : "");
        }
    }
    return 0;
}
