// Host and client XX pairings over loopback TCP per second, the whole way: dial, selector, three Noise messages,
// the confirmation, the pairing record, the sealed result and both time-out races. The anchor is the same three
// Noise messages between two in-memory handshake states, which is what the protocol costs without sockets.
#include "KestruneKit/Secure/InMemoryPairingStore.hpp"
#include "KestruneKit/Secure/SecureSessionClient.hpp"
#include "KestruneKit/Secure/SecureSessionHost.hpp"
#include "KestruneKit/Support/Completion.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "KestruneKit/Discovery/InMemoryServiceRegistry.hpp"
#include "KestruneKit/Transport/LANDialer.hpp"
#include "KestruneKit/Transport/LANListener.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

double anchorPerSecond = 0;
double loopbackPerSecond = 0;

void BM_NoiseXXInMemory(benchmark::State& state) {
    auto hostKey = X25519PrivateKey::generate();
    auto clientKey = X25519PrivateKey::generate();
    for (auto _ : state) {
        NoiseHandshakeState client(NoisePattern::xx, true, clientKey, std::nullopt, NoiseHandshakeState::prologue());
        NoiseHandshakeState host(NoisePattern::xx, false, hostKey, std::nullopt, NoiseHandshakeState::prologue());
        host.readMessage(client.writeMessage({}));
        client.readMessage(host.writeMessage(bytesOf("{\"name\":\"Studio\"}")));
        host.readMessage(client.writeMessage(bytesOf("{\"name\":\"pad\"}")));
        NoiseRecordCipher cipher(host, RekeyPolicy(268'435'456, 900));
        benchmark::DoNotOptimize(cipher.seal(bytesFromHex("010000")));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// A loopback listener that hands each accepted stream to the one dial waiting for it.
class Loopback {
public:
    Loopback() {
        listener_->setOnConnection([this](std::shared_ptr<TransportStream> stream) {
            auto waiting = nextAccept_.exchange(std::nullopt);
            if (waiting) waiting->resume(std::move(stream));
        });
        listener_->start();
        endpoint_ = TransportEndpoint{TransportEndpoint::HostPort{"127.0.0.1", *listener_->port()}, "bench",
                                      std::nullopt, TransportPathKind::lan};
    }
    ~Loopback() { listener_->stop(); }

    // The dialled stream and the accepted one.
    std::pair<std::shared_ptr<TransportStream>, std::shared_ptr<TransportStream>> connect() {
        Completion<std::shared_ptr<TransportStream>> accepted;
        nextAccept_.set(accepted);
        auto client = LANDialer(registry_).connect(endpoint_);
        return {client, accepted.wait()};
    }

private:
    std::shared_ptr<InMemoryServiceRegistry> registry_ = std::make_shared<InMemoryServiceRegistry>();
    std::shared_ptr<LANListener> listener_ = std::make_shared<LANListener>(
        std::nullopt, LANListener::Advertisement("bench", "ABCDEFGHIJKLM", true), registry_);
    Guarded<std::optional<Completion<std::shared_ptr<TransportStream>>>> nextAccept_;
    TransportEndpoint endpoint_;
};

// The transport's share of a pairing: dial, accept, one byte each way, close.
void BM_DialOverLoopbackTcp(benchmark::State& state) {
    Loopback loopback;
    for (auto _ : state) {
        auto [clientStream, hostStream] = loopback.connect();
        clientStream->send(bytesFromHex("01"));
        hostStream->receive();
        hostStream->send(bytesFromHex("02"));
        clientStream->receive();
        clientStream->close();
        hostStream->close();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_PairingOverLoopbackTcp(benchmark::State& state) {
    Loopback loopback;

    DeviceIdentity hostIdentity(X25519PrivateKey::generate());
    DeviceIdentity clientIdentity(X25519PrivateKey::generate());
    auto hostStore = std::make_shared<InMemoryPairingStore>();
    auto clientStore = std::make_shared<InMemoryPairingStore>();
    auto gate = std::make_shared<PairingGate>(PairingGate::Configuration{1e9, INT64_MAX, 5, 60});
    gate->openWindow(MonotonicClock::now());
    SecureSessionHost::ConfirmPairing accept = [](const PairingRequest&) {
        Completion<PairingDecision> decision;
        decision.resume(PairingDecision::accepted);
        return decision;
    };

    for (auto _ : state) {
        auto [clientStream, hostStream] = loopback.connect();
        std::string hostError;
        std::thread host([&] {
            try {
                SecureSessionHost::handshake(hostStream, hostIdentity, "Studio", hostStream->remoteDescription(),
                                             hostStore, gate, accept, 30s);
            } catch (const std::exception& error) {
                hostError = error.what();
            }
        });
        std::string clientError;
        try {
            SecureSession session = SecureSessionClient::handshake(clientStream, clientIdentity, "pad", std::nullopt,
                                                                   "Studio", clientStore, nullptr, 30s);
            benchmark::DoNotOptimize(session.handshakeHash.data());
        } catch (const std::exception& error) {
            clientError = error.what();
        }
        host.join();
        if (!hostError.empty() || !clientError.empty()) {
            state.SkipWithError((hostError + " " + clientError).c_str());
            break;
        }
        clientStream->close();
        hostStream->close();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

} // namespace

BENCHMARK(BM_NoiseXXInMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DialOverLoopbackTcp)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PairingOverLoopbackTcp)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Prints the two rates and their ratio after the usual table.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            double perSecond = double(run.iterations) / run.real_accumulated_time;
            if (run.benchmark_name().find("InMemory") != std::string::npos) anchorPerSecond = perSecond;
            if (run.benchmark_name().find("Pairing") != std::string::npos) loopbackPerSecond = perSecond;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("XX pairings over loopback TCP   %.0f /s\n", loopbackPerSecond);
        std::printf("XX Noise messages in memory     %.0f /s\n", anchorPerSecond);
        if (anchorPerSecond > 0)
            std::printf("ratio loopback / in memory      %.2f\n", loopbackPerSecond / anchorPerSecond);
    }
};

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
