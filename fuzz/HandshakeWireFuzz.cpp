// Arbitrary bytes from the network through the handshake's own parsers, the frame reader (in small chunks) and
// both handshakes themselves, and arbitrary bytes as a pairings file's JSON. Every outcome must be a value or an
// error.
#include "KestruneKit/Secure/HandshakeMessages.hpp"
#include "KestruneKit/Secure/HandshakeReader.hpp"
#include "KestruneKit/Secure/InMemoryPairingStore.hpp"
#include "KestruneKit/Secure/NoiseError.hpp"
#include "KestruneKit/Secure/SecureSessionClient.hpp"
#include "KestruneKit/Secure/SecureSessionError.hpp"
#include "KestruneKit/Secure/SecureSessionHost.hpp"

#include <deque>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

// Delivers the input in chunks of 1 to 8 bytes, then the end of the stream; drops what is sent.
class ChunkedStream final : public TransportStream {
public:
    explicit ChunkedStream(ByteView input) {
        for (size_t at = 0; at < input.size();) {
            size_t length = std::min<size_t>(1 + input[at] % 8, input.size() - at);
            chunks_.emplace_back(input.begin() + at, input.begin() + at + length);
            at += length;
        }
    }
    TransportCapabilities capabilities() const override { return {}; }
    void send(ByteView) override {}
    int64_t queuedByteCount() const override { return 0; }
    std::optional<Bytes> receive() override {
        if (chunks_.empty()) return std::nullopt;
        Bytes chunk = std::move(chunks_.front());
        chunks_.pop_front();
        return chunk;
    }
    void close() override {}
    std::string remoteDescription() const override { return "fuzz"; }

private:
    std::deque<Bytes> chunks_;
};

const DeviceIdentity& hostIdentity() {
    static const DeviceIdentity identity(X25519PrivateKey(Bytes(32, 0x42)));
    return identity;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteView input(data, size);
    try {
        SecureSession::parsePairingResult(input);
    } catch (const SecureSessionError&) {
    }
    try {
        SecureSession::parseRefusal(input);
    } catch (const SecureSessionError&) {
    }
    HandshakePayload::decode(input);
    try {
        Json array = json::parse(input);
        if (array.is_array())
            for (const auto& object : array)
                PairingRecord::fromJson(object).toJson();
    } catch (const JsonError&) {
    }

    HandshakeReader reader(std::make_shared<ChunkedStream>(input));
    try {
        reader.readByte();
        for (;;)
            reader.readFrame();
    } catch (const SecureSessionError&) {
    }

    auto gate = std::make_shared<PairingGate>(PairingGate::Configuration{1e9, INT64_MAX, INT64_MAX, 60});
    gate->openWindow(0);
    auto accept = [](const PairingRequest&) {
        Completion<PairingDecision> decision;
        decision.resume(PairingDecision::accepted);
        return decision;
    };
    // Only the errors the handshake gives for bad peer input are expected; any other escapes and is a finding.
    try {
        SecureSessionHost::handshake(std::make_shared<ChunkedStream>(input), hostIdentity(), "host", "fuzz",
                                     std::make_shared<InMemoryPairingStore>(), gate, accept, 10s);
    } catch (const SecureSessionError&) {
    } catch (const NoiseError&) {
    } catch (const PairingGate::Rejection&) {
    }
    // The client reading the same bytes as a host's answers, pairing (XX) and reconnecting (IK).
    for (const std::optional<Bytes>& pinned :
         {std::optional<Bytes>(), std::optional<Bytes>(hostIdentity().publicKey())}) {
        try {
            SecureSessionClient::handshake(std::make_shared<ChunkedStream>(input), hostIdentity(), "pad", pinned,
                                           "host", nullptr, nullptr, 10s);
        } catch (const SecureSessionError&) {
        } catch (const NoiseError&) {
        }
    }
    return 0;
}
