// The Noise record cipher against raw OpenSSL ChaCha20-Poly1305 on the same full-size records and buffers (the
// cipher must keep at least 90% of raw speed), and complete XX and IK handshakes in memory on one core.
#include "KestruneKit/Secure/NoiseHandshakeState.hpp"
#include "KestruneKit/Secure/NoiseRecordCipher.hpp"

#include "RatioReporter.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>

#include <unistd.h>

using namespace kestrune;

namespace {

// With the 16-byte tag a sealed record is 65519 + 16 = 65535 bytes, the Noise limit for one
// message.
constexpr size_t recordLength = 65519;
constexpr size_t tagLength = 16;
constexpr size_t presealed = 64; // records opened before the receiver starts over at nonce 0
const SymmetricKey benchKey(Bytes(32, 0x5a));
const RekeyPolicy policy(268'435'456, 900);

Bytes plaintext() {
    Bytes bytes(recordLength);
    // The cast keeps the low byte: 7, 138, then 269 - 256 = 13. As 131 is odd, every byte value
    // turns up once in each 256 bytes.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    return bytes;
}

// The records the sending state gives for nonces 0 .. presealed - 1.
const std::vector<Bytes>& presealedRecords() {
    // Built on the first call and then shared by both open benchmarks, which ask for it before
    // their timed loops. The 64 records take about 4 MB.
    static const std::vector<Bytes> records = [] {
        NoiseCipherState sender(benchKey);
        const Bytes input = plaintext();
        std::vector<Bytes> out;
        for (size_t i = 0; i < presealed; ++i)
            out.push_back(sender.encrypt({}, input));
        return out;
    }();
    return records;
}

// Raw EVP: one context, the key set once, only the nonce set per record.
struct RawChaChaPoly {
    // Member initialisers run before the constructor body, so the context and cipher exist when
    // the key is set. The struct owns both and must not be copied, or they would be freed twice.
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    explicit RawChaChaPoly(int encrypt) {
        // The null nonce leaves only the cipher, key and direction set; seal and open supply the
        // nonce for each record.
        EVP_CipherInit_ex2(context, cipher, benchKey.bytes().data(), nullptr, encrypt, nullptr);
    }
    ~RawChaChaPoly() {
        EVP_CIPHER_CTX_free(context);
        EVP_CIPHER_free(cipher);
    }
    bool seal(uint64_t counter, const Bytes& in, uint8_t* out) {
        const auto nonce = NoiseCipherState::makeNonce(counter);
        int length = 0;
        // Null cipher and key arguments keep the ones already set. The tag can be read only after
        // the final step, and it lands right behind the ciphertext, so out needs in.size() + 16
        // bytes.
        return EVP_CipherInit_ex2(context, nullptr, nullptr, nonce.data(), 1, nullptr) == 1 &&
               EVP_CipherUpdate(context, out, &length, in.data(), int(in.size())) == 1 &&
               EVP_CipherFinal_ex(context, out + in.size(), &length) == 1 &&
               EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, int(tagLength), out + in.size()) == 1;
    }
    bool open(uint64_t counter, const Bytes& in, uint8_t* out) {
        const auto nonce = NoiseCipherState::makeNonce(counter);
        // The input must hold at least a tag, or this unsigned subtraction wraps. A full record
        // gives 65535 - 16 = 65519.
        const size_t body = in.size() - tagLength;
        int length = 0;
        // The expected tag has to be set before the final step, which does the comparison.
        // Plaintext reaches out before that, so it counts only when the result is true.
        return EVP_CipherInit_ex2(context, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
               EVP_CipherUpdate(context, out, &length, in.data(), int(body)) == 1 &&
               EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, int(tagLength),
                                   const_cast<uint8_t*>(in.data() + body)) == 1 &&
               EVP_CipherFinal_ex(context, out + body, &length) == 1;
    }
};

void BM_RecordCipherSeal(benchmark::State& state) {
    NoiseRecordCipher cipher(NoiseCipherState{benchKey}, NoiseCipherState{benchKey}, policy, 0);
    const Bytes input = plaintext();
    Bytes out;
    out.reserve(recordLength + tagLength);
    for (auto _ : state) {
        // Clearing keeps the reserved capacity, so each record is appended from the start of the
        // buffer without a new allocation.
        out.clear();
        cipher.sealAppending(input, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Only plaintext bytes are counted, here and in the other record benchmarks, so their rates
    // can be divided by one another.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(recordLength));
}

void BM_RawEvpSeal(benchmark::State& state) {
    RawChaChaPoly raw(1);
    const Bytes input = plaintext();
    // Sized rather than reserved, because the raw code writes through a pointer and never changes
    // the vector's length.
    Bytes out(recordLength + tagLength);
    uint64_t counter = 0;
    for (auto _ : state) {
        if (!raw.seal(counter++, input, out.data())) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(recordLength));
}

void BM_RecordCipherOpen(benchmark::State& state) {
    const auto& records = presealedRecords();
    std::unique_ptr<NoiseRecordCipher> cipher;
    Bytes out;
    out.reserve(recordLength);
    // Starting at the limit sends the first iteration through the branch that builds the cipher.
    size_t next = presealed;
    for (auto _ : state) {
        if (next == presealed) {
            // A new cipher expects nonce 0 again, which matches records[0]; the old one would try
            // that record with nonce 64. Building it is kept out of the measured time.
            state.PauseTiming();
            cipher =
                std::make_unique<NoiseRecordCipher>(NoiseCipherState{benchKey}, NoiseCipherState{benchKey}, policy, 0);
            next = 0;
            state.ResumeTiming();
        }
        out.clear();
        cipher->openAppending(records[next++], out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(recordLength));
}

void BM_RawEvpOpen(benchmark::State& state) {
    const auto& records = presealedRecords();
    RawChaChaPoly raw(0);
    Bytes out(recordLength);
    uint64_t counter = 0;
    for (auto _ : state) {
        // One index picks both the nonce and the record, so 64 wraps to 0 for both. The nonce is
        // set on each call, so no new context is needed.
        const uint64_t index = counter++ % presealed;
        if (!raw.open(index, records[index], out.data())) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(recordLength));
}

// These names are looked up again in main, so the two places must change together. The size is
// plain text here, not a benchmark argument.
BENCHMARK(BM_RecordCipherSeal)->Name("BM_RecordCipherSeal/65519");
BENCHMARK(BM_RawEvpSeal)->Name("BM_RawEvpSeal/65519");
BENCHMARK(BM_RecordCipherOpen)->Name("BM_RecordCipherOpen/65519");
BENCHMARK(BM_RawEvpOpen)->Name("BM_RawEvpOpen/65519");

// Both sides of one handshake, through to the record ciphers, per iteration.
void BM_Handshake(benchmark::State& state, NoisePattern pattern) {
    const X25519PrivateKey hostKey = X25519PrivateKey::generate();
    const X25519PrivateKey clientKey = X25519PrivateKey::generate();
    std::optional<Bytes> pinned;
    // In IK the initiator must know the responder's static key beforehand; in XX it learns the key
    // during the handshake, so the value stays empty.
    if (pattern == NoisePattern::ik) pinned = hostKey.publicKey();
    for (auto _ : state) {
        NoiseHandshakeState client(pattern, true, clientKey, pinned, NoiseHandshakeState::prologue());
        NoiseHandshakeState host(pattern, false, hostKey, std::nullopt, NoiseHandshakeState::prologue());
        // Watching the client is enough, since each pass both writes and reads a message. XX takes
        // three passes and IK two, and the host has read the last message when the loop ends.
        while (!client.isComplete()) {
            NoiseHandshakeState& writer = client.isMyTurnToWrite() ? client : host;
            NoiseHandshakeState& reader = client.isMyTurnToWrite() ? host : client;
            reader.readMessage(writer.writeMessage({}));
        }
        NoiseRecordCipher clientCipher(client, policy), hostCipher(host, policy);
        // Opening on the host what the client sealed uses the keys that both sides derived, even
        // though the payload is empty.
        benchmark::DoNotOptimize(hostCipher.open(clientCipher.seal({})));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
// The capture label becomes part of the name, giving BM_Handshake/XX, which main puts together
// from the pattern.
BENCHMARK_CAPTURE(BM_Handshake, XX, NoisePattern(NoisePattern::xx));
BENCHMARK_CAPTURE(BM_Handshake, IK, NoisePattern(NoisePattern::ik));

} // namespace

int main(int argc, char** argv) {
    kestrune::bench::RatioReporter reporter;
    if (!kestrune::bench::runRepeated(argc, argv, 9, reporter)) return 1;
    auto rate = [&](const std::string& name) { return reporter.rate(name); };
    auto ratio = [&](const char* label, const char* cipher, const char* raw) {
        // Prints nothing unless both benchmarks ran, which also keeps the division from meeting a
        // zero.
        if (rate(cipher) > 0 && rate(raw) > 0)
            std::printf("%-40s %.2f  (%.2f GB/s vs %.2f GB/s; at least 0.90 wanted)\n", label, rate(cipher) / rate(raw),
                        rate(cipher) / 1e9, rate(raw) / 1e9);
    };
    ratio("ratio record cipher / raw, seal", "BM_RecordCipherSeal/65519", "BM_RawEvpSeal/65519");
    ratio("ratio record cipher / raw, open", "BM_RecordCipherOpen/65519", "BM_RawEvpOpen/65519");
    for (const char* pattern : {"XX", "IK"}) {
        const double perSecond = rate(std::string("BM_Handshake/") + pattern);
        if (perSecond > 0) std::printf("%s handshakes per second, one core       %.0f\n", pattern, perSecond);
    }
    return 0;
}
