// Frames through SessionConnection over loopback TCP against the same bytes written raw, like for like: both
// sides send from frames built before the timing starts, on sockets with the same options, read by a reader that
// asks for 1 MiB at a time. With the null cipher the raw side write()s the payloads; with the Noise cipher it
// seals them into the same records with raw EVP ChaCha20-Poly1305 before writing, and its reader opens them.
// Sizes: 1 KiB, 16 KiB, 64 KiB, 1 MiB and two that are not powers of two. The summary prints each ratio; at
// 64 KiB at least 0.80 is wanted with the null cipher and 0.85 with the Noise cipher. It also prints the ratio of
// the CPU time each byte costs the whole process, which other load on the machine shifts far less than the rates.
#include "Fakes/Kit/FakeServiceRegistry.hpp"
#include "KestruneKit/Lan/LANDialer.hpp"
#include "KestruneKit/Lan/LANListener.hpp"
#include "KestruneKit/Secure/NoiseRecordCipher.hpp"
#include "KestruneKit/Support/CompilerWarnings.hpp"
#include "KestruneKit/Support/Completion.hpp"
#include "KestruneKit/Support/Environment.hpp"
#include "KestruneKit/Transport/SessionConnection.hpp"
#include "KestruneKit/Transport/TcpConnection.hpp"
#include "KestruneKit/Wire/NullRecordCipher.hpp"
#include "RatioReporter.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>

using namespace kestrune;

namespace {

constexpr int64_t bytesPerIteration = 64 << 20;
constexpr size_t recordPlaintext = 65519; // the Noise cipher's record limit
const int64_t sizes[] = {1024, 3000, 16384, 65536, 100'000, 1 << 20};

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

// CPU time of the whole process (every thread of both ends) inside the timed part: with other work on the machine
// the rates swing by half, while the CPU a byte costs stays comparable.
class ProcessCpu {
public:
    void start() { started_ = now(); }
    void stop() { total_ += now() - started_; }
    // CPU seconds per gigabyte of payload.
    void report(benchmark::State& state, int64_t bytes) const {
        state.counters["cpu_s_per_GB"] = bytes > 0 ? total_ / (double(bytes) / 1e9) : 0.0;
    }

private:
    static double now() {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    }
    double started_ = 0, total_ = 0;
};

// Keeps the medians of the CPU counter beside the rates.
class Reporter : public kestrune::bench::RatioReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        RatioReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            if (auto found = run.counters.find("cpu_s_per_GB"); found != run.counters.end())
                cpu_[run.run_name.str()] = found->second.value;
        }
    }
    double cpu(const std::string& name) const {
        auto found = cpu_.find(name);
        return found == cpu_.end() ? 0.0 : found->second;
    }

private:
    std::map<std::string, double> cpu_;
};

const SymmetricKey toClient(Bytes(32, 0x21)), toHost(Bytes(32, 0x12));
const RekeyPolicy policy(268'435'456, 900);

std::pair<std::shared_ptr<RecordCipher>, std::shared_ptr<RecordCipher>> ciphers(bool noise) {
    if (noise)
        return {std::make_shared<NoiseRecordCipher>(NoiseCipherState(toClient), NoiseCipherState(toHost), policy, 0),
                std::make_shared<NoiseRecordCipher>(NoiseCipherState(toHost), NoiseCipherState(toClient), policy, 0)};
    ScopedEnvironment insecure([](const std::string& name) -> std::optional<std::string> {
        if (name == NullRecordCipher::environmentVariable) return "1";
        return std::nullopt;
    });
    return {std::make_shared<NullRecordCipher>(), std::make_shared<NullRecordCipher>()};
}

int64_t framesPerIteration(int64_t size) {
    return std::max<int64_t>(1, bytesPerIteration / size);
}

// The frames of one iteration, built outside the timing from one filled buffer, as the session hands over its
// encoded pictures (moved in, not copied).
std::vector<Frame> framesFor(int64_t size) {
    static const Bytes filled(1 << 20, 0x5a);
    std::vector<Frame> frames(size_t(framesPerIteration(size)));
    for (auto& frame : frames)
        frame = Frame{Channel::video, 2, Bytes(filled.begin(), filled.begin() + size)};
    return frames;
}

void connection(benchmark::State& state, bool noise) {
    const int64_t size = state.range(0);
    auto listener = std::make_shared<LANListener>(std::nullopt, LANListener::Advertisement("bench", "bench", false),
                                                  std::make_shared<FakeServiceRegistry>());
    Completion<std::shared_ptr<TransportStream>> accepted;
    listener->setOnConnection([accepted](std::shared_ptr<TransportStream> stream) mutable { accepted.resume(stream); });
    listener->start();
    auto dialled = LANDialer().connect(TransportEndpoint{TransportEndpoint::HostPort{"127.0.0.1", *listener->port()},
                                                         "bench", std::nullopt, TransportPathKind::lan});
    auto [hostCipher, clientCipher] = ciphers(noise);
    auto host = std::make_shared<SessionConnection>(accepted.wait(), hostCipher, Channel::Direction::clientToHost);
    auto client = std::make_shared<SessionConnection>(dialled, clientCipher, Channel::Direction::hostToClient);
    auto arrivals = std::make_shared<Arrivals>();
    client->onFrame = [arrivals](Frame frame) { arrivals->add(int64_t(frame.payload.size())); };
    host->start();
    client->start();

    int64_t sent = 0;
    ProcessCpu cpu;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Frame> frames = framesFor(size);
        state.ResumeTiming();
        cpu.start();
        for (auto& frame : frames)
            host->send(std::move(frame));
        sent += int64_t(frames.size()) * size;
        arrivals->waitFor(sent);
        frames.clear();
        cpu.stop();
    }
    state.SetBytesProcessed(sent);
    cpu.report(state, sent);
    host->close();
    client->close();
    listener->stop();
}

// Raw EVP ChaCha20-Poly1305 with one context per direction, the key set once and the nonce per record.
class RawAead {
public:
    RawAead(const SymmetricKey& key, int encrypt) : encrypt_(encrypt) {
        EVP_CipherInit_ex2(context_, cipher_, key.bytes().data(), nullptr, encrypt, nullptr);
    }
    ~RawAead() {
        EVP_CIPHER_CTX_free(context_);
        EVP_CIPHER_free(cipher_);
    }
    // Writes the sealed record (ciphertext then tag) at `out`.
    void seal(const uint8_t* in, size_t length, uint8_t* out) {
        int written = 0;
        const auto nonce = NoiseCipherState::makeNonce(counter_++);
        EVP_CipherInit_ex2(context_, nullptr, nullptr, nonce.data(), encrypt_, nullptr);
        EVP_CipherUpdate(context_, out, &written, in, int(length));
        EVP_CipherFinal_ex(context_, out + length, &written);
        EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, 16, out + length);
    }
    bool open(const uint8_t* in, size_t length, uint8_t* out) {
        int written = 0;
        const auto nonce = NoiseCipherState::makeNonce(counter_++);
        EVP_CipherInit_ex2(context_, nullptr, nullptr, nonce.data(), encrypt_, nullptr);
        EVP_CipherUpdate(context_, out, &written, in, int(length - 16));
        EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(in + length - 16));
        return EVP_CipherFinal_ex(context_, out + length - 16, &written) == 1;
    }

private:
    EVP_CIPHER_CTX* context_ = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher_ = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    int encrypt_;
    uint64_t counter_ = 0;
};

// The options every connection of the kit gets (TcpConnection::configureSocket).
void configure(int fd) {
    const int on = 1, idle = TcpConnection::keepAliveIdleSeconds, lowWater = TcpConnection::notSentLowWater,
              trafficClass = 0x88;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
    setsockopt(fd, IPPROTO_IP, IP_TOS, &trafficClass, sizeof trafficClass);
}

bool writeAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

void raw(benchmark::State& state, bool noise) {
    const int64_t size = state.range(0);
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
    configure(writer);
    configure(reader);
    Arrivals arrivals;
    std::thread readLoop([&] {
        Bytes buffer(1'048'576), pending, opened(recordPlaintext);
        RawAead opener(toClient, 0);
        for (;;) {
            const ssize_t n = read(reader, buffer.data(), buffer.size());
            if (n <= 0) return;
            if (!noise) {
                arrivals.add(n);
                continue;
            }
            // Records: a 2-byte length, then ciphertext and tag.
            pending.insert(pending.end(), buffer.begin(), buffer.begin() + n);
            size_t at = 0;
            int64_t plaintext = 0;
            while (pending.size() - at >= 2) {
                const size_t record = loadUInt16BE(pending.data() + at);
                if (pending.size() - at < record + 2) break;
                if (!opener.open(pending.data() + at + 2, record, opened.data())) return;
                plaintext += int64_t(record) - 16;
                at += record + 2;
            }
            pending.erase(pending.begin(), pending.begin() + ptrdiff_t(at));
            arrivals.add(plaintext);
        }
    });

    RawAead sealer(toClient, 1);
    Bytes sealed;
    int64_t sent = 0;
    ProcessCpu cpu;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Frame> frames = framesFor(size);
        state.ResumeTiming();
        cpu.start();
        for (const auto& frame : frames) {
            const Bytes& payload = frame.payload;
            if (!noise) {
                writeAll(writer, payload.data(), payload.size());
                continue;
            }
            sealed.resize(payload.size() + (payload.size() / recordPlaintext + 1) * 18);
            size_t out = 0;
            for (size_t at = 0; at < payload.size(); at += recordPlaintext) {
                const size_t piece = std::min(recordPlaintext, payload.size() - at);
                sealed[out] = uint8_t((piece + 16) >> 8);
                sealed[out + 1] = uint8_t(piece + 16);
                sealer.seal(payload.data() + at, piece, sealed.data() + out + 2);
                out += piece + 18;
            }
            writeAll(writer, sealed.data(), out);
        }
        sent += int64_t(frames.size()) * size;
        arrivals.waitFor(sent);
        frames.clear();
        cpu.stop();
    }
    state.SetBytesProcessed(sent);
    cpu.report(state, sent);
    shutdown(writer, SHUT_WR);
    readLoop.join();
    close(writer);
    close(reader);
    close(server);
}

void BM_SessionConnectionNull(benchmark::State& state) {
    connection(state, false);
}
void BM_RawWrite(benchmark::State& state) {
    raw(state, false);
}
void BM_SessionConnectionNoise(benchmark::State& state) {
    connection(state, true);
}
void BM_RawSealWrite(benchmark::State& state) {
    raw(state, true);
}

void sweep(benchmark::internal::Benchmark* b) {
    for (int64_t size : sizes)
        b->Arg(size);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_SessionConnectionNull)->Apply(sweep);
BENCHMARK(BM_RawWrite)->Apply(sweep);
BENCHMARK(BM_SessionConnectionNoise)->Apply(sweep);
BENCHMARK(BM_RawSealWrite)->Apply(sweep);

} // namespace

int main(int argc, char** argv) {
    // Gigabytes a second of frames are allocated and freed here. Keep freed memory in the process, so the run
    // measures the connection and not the allocator handing pages back to the kernel and faulting them in again.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    Reporter reporter;
    if (!kestrune::bench::runRepeated(argc, argv, 9, reporter)) return 1;
    for (int64_t size : sizes) {
        KESTRUNE_BEGIN_GCC_RESTRICT_FALSE_POSITIVE
        const std::string suffix = "/" + std::to_string(size) + "/real_time";
        KESTRUNE_END_GCC_RESTRICT_FALSE_POSITIVE
        const double null = reporter.rate("BM_SessionConnectionNull" + suffix),
                     rawWrite = reporter.rate("BM_RawWrite" + suffix);
        const double noise = reporter.rate("BM_SessionConnectionNoise" + suffix),
                     rawSeal = reporter.rate("BM_RawSealWrite" + suffix);
        if (null > 0 && rawWrite > 0)
            std::printf("ratio connection (null) / raw write        %8lld bytes  %.2f  (%.2f vs %.2f GB/s)%s\n",
                        (long long)size, null / rawWrite, null / 1e9, rawWrite / 1e9,
                        size == 65536 ? "  at least 0.80 wanted" : "");
        const double nullCpu = reporter.cpu("BM_SessionConnectionNull" + suffix),
                     rawCpu = reporter.cpu("BM_RawWrite" + suffix);
        if (nullCpu > 0 && rawCpu > 0)
            std::printf("cpu per byte connection (null) / raw write %8lld bytes  %.2f  (%.3f vs %.3f CPU s/GB)\n",
                        (long long)size, nullCpu / rawCpu, nullCpu, rawCpu);
        if (noise > 0 && rawSeal > 0)
            std::printf("ratio connection (Noise) / raw seal+write  %8lld bytes  %.2f  (%.2f vs %.2f GB/s)%s\n",
                        (long long)size, noise / rawSeal, noise / 1e9, rawSeal / 1e9,
                        size == 65536 ? "  at least 0.85 wanted" : "");
        const double noiseCpu = reporter.cpu("BM_SessionConnectionNoise" + suffix),
                     rawSealCpu = reporter.cpu("BM_RawSealWrite" + suffix);
        if (noiseCpu > 0 && rawSealCpu > 0)
            std::printf("cpu per byte connection (Noise) / raw seal %8lld bytes  %.2f  (%.3f vs %.3f CPU s/GB)\n",
                        (long long)size, noiseCpu / rawSealCpu, noiseCpu, rawSealCpu);
    }
    return 0;
}
