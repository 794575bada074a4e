// The record layer over the real Noise cipher: data-chosen plaintexts, splits, rekeys on one or both sides and
// corrupted bytes. Records sealed in step must open to what was sealed; the first failure must poison the
// receiver for good; the sending nonce counts every sealed record.
#include "KestruneKit/Secure/NoiseError.hpp"
#include "KestruneKit/Secure/NoiseRecordCipher.hpp"
#include "KestruneKit/Wire/RecordLayer.hpp"

#include <cstdlib>

using namespace kestrune;

namespace {
const SymmetricKey key(Bytes(32, 0x11));
const RekeyPolicy policy(268'435'456, 900);

// Reads the input as a sequence of small numbers.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    size_t number(size_t limit) { return limit == 0 ? 0 : ((size_t(byte()) << 8) | byte()) % (limit + 1); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto sender = std::make_shared<NoiseRecordCipher>(NoiseCipherState(key), NoiseCipherState(key), policy, 0);
    auto receiver = std::make_shared<NoiseRecordCipher>(NoiseCipherState(key), NoiseCipherState(key), policy, 0);
    RecordLayer sealing(sender), opening(receiver);
    Input in{data, size};
    Bytes expected, opened, pending;
    bool inStep = true; // every byte the receiver was given was sealed for it, with matching rekeys
    bool failed = false;
    uint64_t sealedRecords = 0;
    while (!in.empty()) {
        switch (in.byte() % 6) {
        case 0:
        case 1: { // seal a plaintext, header and body apart or joined
            const size_t length = in.number(140'000);
            Bytes plaintext(length);
            for (size_t i = 0; i < length; ++i)
                plaintext[i] = uint8_t(i * 7 + sealedRecords);
            const size_t split = in.number(length);
            const size_t before = pending.size();
            if (in.byte() & 1) {
                sealing.sealAppending(ByteView(plaintext).first(split), ByteView(plaintext).subspan(split), pending);
            } else {
                sealing.sealAppending(plaintext, pending);
            }
            const size_t chunk = 65519;
            sealedRecords += (length + chunk - 1) / chunk;
            if (pending.size() - before != length + (length + chunk - 1) / chunk * 18) std::abort();
            appendBytes(expected, plaintext);
            break;
        }
        case 2: // both sides rekey at the same record boundary: deliver what is pending first
            if (!pending.empty() || failed) break;
            sender->rekeySending();
            if (!failed) receiver->rekeyReceiving();
            break;
        case 3: // only the sender rekeys
            sender->rekeySending();
            inStep = false;
            break;
        case 4: // corrupt a pending byte
            if (pending.empty()) break;
            pending[in.number(pending.size() - 1)] ^= uint8_t(1 + in.byte() % 255);
            inStep = false;
            break;
        case 5: { // deliver a prefix of what is pending, in a data-chosen piece
            const size_t count = in.number(pending.size());
            try {
                appendBytes(opened, opening.open(ByteView(pending).first(count)));
            } catch (const NoiseError&) {
                if (inStep && !failed) std::abort(); // records sealed in step must open
                failed = true;
                if (!receiver->isPoisoned()) std::abort();
            } catch (const RecordLayer::Error&) {
                // Only a corrupted length field makes a record shorter than the tag; the layer then stays stuck.
                if (inStep) std::abort();
                return 0;
            }
            pending.erase(pending.begin(), pending.begin() + ptrdiff_t(count));
            break;
        }
        }
    }
    if (sender->nextSendingRecordIndex() != sealedRecords) std::abort();
    if (inStep && !failed && Bytes(expected.begin(), expected.begin() + ptrdiff_t(opened.size())) != opened)
        std::abort();
    if (failed) {
        // Poisoned for good, even for a valid record.
        try {
            receiver->open(Bytes(16, 0));
            std::abort();
        } catch (const NoiseError& error) {
            if (error.kind != NoiseError::Case::decryptionFailed) std::abort();
        }
    }
    return 0;
}
