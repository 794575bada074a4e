// XX handshakes in memory against their X25519 floor, and host and client XX pairings over loopback TCP, the whole
// way: dial, selector, three Noise messages, the confirmation, the pairing record, the sealed result and both
// time-out races. The floor is the eight X25519 operations one XX costs on both ends (each side makes an
// ephemeral key and does three Diffie-Hellman steps), done with the same primitives in the same run: what the
// handshake can never go below. Every rate is the median of interleaved repetitions.
#include "Fakes/Kit/FakeServiceRegistry.hpp"
#include "KestruneKit/Lan/LANDialer.hpp"
#include "KestruneKit/Lan/LANListener.hpp"
#include "KestruneKit/Secure/InMemoryPairingStore.hpp"
#include "KestruneKit/Secure/SecureSessionClient.hpp"
#include "KestruneKit/Secure/SecureSessionHost.hpp"
#include "KestruneKit/Support/Completion.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"
#include "RatioReporter.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

// Both ends of one XX handshake: three messages and each side's transport keys.
void BM_NoiseXXInMemory(benchmark::State& state) {
    const auto hostKey = X25519PrivateKey::generate();
    const auto clientKey = X25519PrivateKey::generate();
    const Bytes hostPayload = bytesOf("{\"name\":\"Studio\"}");
    const Bytes clientPayload = bytesOf("{\"name\":\"pad\"}");
    for (auto _ : state) {
        NoiseHandshakeState client(NoisePattern::xx, true, clientKey, std::nullopt, NoiseHandshakeState::prologue());
        NoiseHandshakeState host(NoisePattern::xx, false, hostKey, std::nullopt, NoiseHandshakeState::prologue());
        host.readMessage(client.writeMessage({}));
        client.readMessage(host.writeMessage(hostPayload));
        host.readMessage(client.writeMessage(clientPayload));
        benchmark::DoNotOptimize(client.transportStates());
        benchmark::DoNotOptimize(host.transportStates());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The X25519 work of the handshake above and nothing else: two ephemeral keys and six agreements.
void BM_X25519FloorOfOneXX(benchmark::State& state) {
    const auto hostKey = X25519PrivateKey::generate();
    const auto clientKey = X25519PrivateKey::generate();
    for (auto _ : state) {
        const auto clientEphemeral = X25519PrivateKey::generate();
        const auto hostEphemeral = X25519PrivateKey::generate();
        // Client: ee, es, se.  Host: ee, es, se.
        benchmark::DoNotOptimize(clientEphemeral.sharedSecret(hostEphemeral.publicKey()));
        benchmark::DoNotOptimize(clientEphemeral.sharedSecret(hostKey.publicKey()));
        benchmark::DoNotOptimize(clientKey.sharedSecret(hostEphemeral.publicKey()));
        benchmark::DoNotOptimize(hostEphemeral.sharedSecret(clientEphemeral.publicKey()));
        benchmark::DoNotOptimize(hostKey.sharedSecret(clientEphemeral.publicKey()));
        benchmark::DoNotOptimize(hostEphemeral.sharedSecret(clientKey.publicKey()));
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
    std::shared_ptr<FakeServiceRegistry> registry_ = std::make_shared<FakeServiceRegistry>();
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
BENCHMARK(BM_X25519FloorOfOneXX)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DialOverLoopbackTcp)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PairingOverLoopbackTcp)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
    kestrune::bench::RatioReporter reporter;
    if (!kestrune::bench::runRepeated(argc, argv, 9, reporter)) return 1;
    const double inMemory = reporter.rate("BM_NoiseXXInMemory");
    const double floor = reporter.rate("BM_X25519FloorOfOneXX");
    const double loopback = reporter.rate("BM_PairingOverLoopbackTcp/real_time");
    std::printf("XX handshakes in memory         %.0f /s\n", inMemory);
    std::printf("X25519 floor of one XX          %.0f /s\n", floor);
    if (inMemory > 0 && floor > 0)
        std::printf("ratio in memory / floor         %.2f  (at least 0.90 wanted)\n", inMemory / floor);
    std::printf("XX pairings over loopback TCP   %.0f /s\n", loopback);
    if (inMemory > 0 && loopback > 0) std::printf("ratio loopback / in memory      %.2f\n", loopback / inMemory);
    return 0;
}
