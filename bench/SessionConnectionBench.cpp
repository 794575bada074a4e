// 64 KiB frames through SessionConnection (null cipher) over loopback TCP, against raw write()s of the same bytes
// on a plain loopback socket read by a plain read() loop. Both are measured in one run; the summary prints the
// ratio, which should be at least 0.70.
#include "KestruneKit/Support/Completion.hpp"
#include "KestruneKit/Support/Environment.hpp"
#include "KestruneKit/Discovery/InMemoryServiceRegistry.hpp"
#include "KestruneKit/Transport/LANDialer.hpp"
#include "KestruneKit/Transport/LANListener.hpp"
#include "KestruneKit/Wire/NullRecordCipher.hpp"
#include "KestruneKit/Transport/SessionConnection.hpp"
#include "RatioReporter.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <thread>

using namespace kestrune;

namespace {

constexpr size_t frameBytes = 65536;
constexpr int64_t framesPerIteration = 1024; // 64 MiB

// Counts bytes arriving on another thread and lets the benchmark wait for a total.
class Arrivals {
public:
    void add(int64_t bytes) {
        std::lock_guard<std::mutex> guard(lock_);
        total_ += bytes;
        if (total_ >= target_) changed_.notify_all();
    }
    void waitFor(int64_t total) {
        std::unique_lock<std::mutex> guard(lock_);
        target_ = total;
        changed_.wait(guard, [&] { return total_ >= target_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int64_t total_ = 0;
    int64_t target_ = INT64_MAX;
};

std::shared_ptr<RecordCipher> nullCipher() {
    ScopedEnvironment insecure([](const std::string& name) -> std::optional<std::string> {
        if (name == NullRecordCipher::environmentVariable) return "1";
        return std::nullopt;
    });
    return std::make_shared<NullRecordCipher>();
}

void BM_SessionConnection(benchmark::State& state) {
    auto listener = std::make_shared<LANListener>(std::nullopt, LANListener::Advertisement("bench", "bench", false),
                                                  std::make_shared<InMemoryServiceRegistry>());
    Completion<std::shared_ptr<TransportStream>> accepted;
    listener->setOnConnection([accepted](std::shared_ptr<TransportStream> stream) mutable { accepted.resume(stream); });
    listener->start();
    auto dialled = LANDialer().connect(TransportEndpoint{TransportEndpoint::HostPort{"127.0.0.1", *listener->port()},
                                                         "bench", std::nullopt, TransportPathKind::lan});
    auto host = std::make_shared<SessionConnection>(accepted.wait(), nullCipher(), Channel::Direction::clientToHost);
    auto client = std::make_shared<SessionConnection>(dialled, nullCipher(), Channel::Direction::hostToClient);
    auto arrivals = std::make_shared<Arrivals>();
    client->onFrame = [arrivals](Frame frame) { arrivals->add(int64_t(frame.payload.size())); };
    host->start();
    client->start();

    int64_t sent = 0;
    for (auto _ : state) {
        // Frames are handed over as the session hands over its encoded pictures: moved in, not copied.
        for (int64_t i = 0; i < framesPerIteration; ++i)
            host->send(Frame{Channel::video, 2, Bytes(frameBytes, 0x5a)});
        sent += framesPerIteration * int64_t(frameBytes);
        arrivals->waitFor(sent);
    }
    state.SetBytesProcessed(sent);
    host->close();
    client->close();
    listener->stop();
}
BENCHMARK(BM_SessionConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawLoopbackWrite(benchmark::State& state) {
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(server, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(server, 1) != 0 ||
        getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("cannot listen on loopback");
        close(server);
        return;
    }
    const int writer = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(writer, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        state.SkipWithError("cannot connect on loopback");
        close(server);
        close(writer);
        return;
    }
    const int reader = accept(server, nullptr, nullptr);
    Arrivals arrivals;
    std::thread readLoop([&] {
        Bytes buffer(1'048'576); // as much as the stream asks for per receive
        for (;;) {
            const ssize_t n = read(reader, buffer.data(), buffer.size());
            if (n <= 0) return;
            arrivals.add(n);
        }
    });

    const Bytes chunk(frameBytes, 0x5a);
    int64_t sent = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < framesPerIteration; ++i) {
            for (size_t done = 0; done < chunk.size();) {
                const ssize_t n = write(writer, chunk.data() + done, chunk.size() - done);
                if (n <= 0) break;
                done += size_t(n);
            }
        }
        sent += framesPerIteration * int64_t(frameBytes);
        arrivals.waitFor(sent);
    }
    state.SetBytesProcessed(sent);
    shutdown(writer, SHUT_WR);
    readLoop.join();
    close(writer);
    close(reader);
    close(server);
}
BENCHMARK(BM_RawLoopbackWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // A gigabyte a second of frames is allocated and freed here. Keep freed memory in the process, so the run
    // measures the connection and not the allocator handing pages back to the kernel and faulting them in again.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    kestrune::bench::RatioReporter reporter;
    if (!kestrune::bench::runRepeated(argc, argv, 9, reporter)) return 1;
    const double connection = reporter.rate("BM_SessionConnection/real_time");
    const double raw = reporter.rate("BM_RawLoopbackWrite/real_time");
    if (connection > 0 && raw > 0)
        std::printf("%-44s %.2f  (%.2f GB/s vs %.2f GB/s; at least 0.70 wanted)\n",
                    "ratio session connection / raw write", connection / raw, connection / 1e9, raw / 1e9);
    return 0;
}
