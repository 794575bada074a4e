// Frame codec, frame decoder and record layer (null cipher). The decoder cases show linear time: a 16 MiB frame
// fed in 1,000 chunks and 100,000 tiny frames cost per byte what one large append costs.
#include "KestruneKit/Support/Environment.hpp"
#include "KestruneKit/Wire/FrameCodec.hpp"
#include "KestruneKit/Wire/NullRecordCipher.hpp"
#include "KestruneKit/Wire/RecordLayer.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

using namespace kestrune;

static void BM_FrameEncode(benchmark::State& state) {
    Frame frame{Channel::video, 1, Bytes(size_t(state.range(0)), 0x42)};
    for (auto _ : state)
        benchmark::DoNotOptimize(FrameCodec::encode(frame));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameEncode)->Arg(64)->Arg(65536)->Arg(1 << 20);

// One large frame in `range(0)` chunks: per-byte cost must not grow with the chunk count.
static void BM_DecodeLargeFrameInChunks(benchmark::State& state) {
    const size_t chunks = size_t(state.range(0));
    Bytes stream = FrameCodec::encode(Frame{Channel::video, 1, Bytes(size_t(FrameCodec::maxPayloadLength), 1)});
    const size_t step = (stream.size() + chunks - 1) / chunks;
    for (auto _ : state) {
        FrameDecoder decoder(Channel::Direction::hostToClient);
        size_t frames = 0;
        for (size_t at = 0; at < stream.size(); at += step)
            frames += decoder.append(ByteView(stream).subspan(at, std::min(step, stream.size() - at))).size();
        if (frames != 1) state.SkipWithError("frame lost");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_DecodeLargeFrameInChunks)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// `range(0)` tiny frames, delivered in 1,500-byte pieces like TCP segments.
static void BM_DecodeManyTinyFrames(benchmark::State& state) {
    Bytes stream;
    for (int64_t i = 0; i < state.range(0); ++i)
        FrameCodec::encodeAppending(Frame{Channel::input, 1, Bytes(8, 3)}, stream);
    for (auto _ : state) {
        FrameDecoder decoder(Channel::Direction::clientToHost);
        size_t frames = 0;
        for (size_t at = 0; at < stream.size(); at += 1500)
            frames += decoder.append(ByteView(stream).subspan(at, std::min<size_t>(1500, stream.size() - at))).size();
        if (frames != size_t(state.range(0))) state.SkipWithError("frame lost");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_DecodeManyTinyFrames)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

static std::shared_ptr<RecordCipher> insecureCipher() {
    ScopedEnvironment insecure([](const std::string&) -> std::optional<std::string> { return "1"; });
    return std::make_shared<NullRecordCipher>();
}

static void BM_RecordSealNull(benchmark::State& state) {
    RecordLayer layer(insecureCipher());
    Bytes plaintext(size_t(state.range(0)), 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(layer.seal(plaintext));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RecordSealNull)->Arg(64)->Arg(65535)->Arg(1 << 20);

// What the connection's send task does per frame with the null cipher: no copy, only the record prefixes.
static void BM_RecordSealGatheredNull(benchmark::State& state) {
    RecordLayer layer(insecureCipher());
    const Frame frame{Channel::video, 2, Bytes(size_t(state.range(0)), 7)};
    Bytes header, storage;
    std::vector<ByteView> pieces;
    for (auto _ : state) {
        header.clear();
        FrameCodec::encodeHeaderAppending(frame, header);
        layer.sealGathered(header, frame.payload, storage, pieces);
        benchmark::DoNotOptimize(pieces.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RecordSealGatheredNull)->Arg(64)->Arg(65535)->Arg(1 << 20);

static void BM_RecordOpenNull(benchmark::State& state) {
    RecordLayer sender(insecureCipher());
    Bytes records = sender.seal(Bytes(size_t(state.range(0)), 7));
    for (auto _ : state) {
        RecordLayer receiver(sender.cipher());
        benchmark::DoNotOptimize(receiver.open(records));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RecordOpenNull)->Arg(64)->Arg(65535)->Arg(1 << 20);

int main(int argc, char** argv) {
    // The same fixed malloc thresholds as the other benchmarks: glibc otherwise slides them after the sizes it
    // has seen, and the large-frame cases time page faults of buffers handed back to the kernel.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
