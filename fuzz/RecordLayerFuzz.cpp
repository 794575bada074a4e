// Arbitrary received bytes through the record layer, over a cipher with a 16-byte tag that fails on a bad tag.
#include "KestruneKit/Wire/RecordLayer.hpp"

#include <cstdlib>
#include <stdexcept>

using namespace kestrune;

namespace {
class TagCipher : public RecordCipher {
public:
    int64_t maxPlaintextLength() const override { return 65519; }
    int64_t tagLength() const override { return 16; }
    Bytes seal(ByteView plaintext) override {
        Bytes out(plaintext.begin(), plaintext.end());
        out.insert(out.end(), 16, 0xaa);
        return out;
    }
    Bytes open(ByteView ciphertext) override {
        if (ciphertext.size() < 16) std::abort(); // the layer must never hand over a short record
        for (size_t i = ciphertext.size() - 16; i < ciphertext.size(); ++i)
            if (ciphertext[i] != 0xaa) throw std::runtime_error("tag mismatch");
        return Bytes(ciphertext.begin(), ciphertext.end() - 16);
    }
    void rekeySending() override {}
    void rekeyReceiving() override {}
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RecordLayer layer(std::make_shared<TagCipher>());
    size_t at = 0;
    while (at < size) {
        size_t chunk = std::min<size_t>(1 + data[at] % 200, size - at);
        try {
            Bytes plaintext = layer.open(ByteView(data + at, chunk));
            if (plaintext.size() > size) std::abort();
        } catch (const RecordLayer::Error&) {
            return 0;
        } catch (const std::runtime_error&) {
            return 0;
        }
        at += chunk;
    }
    // Whatever was opened must also seal back into valid records.
    Bytes sealed = layer.seal(ByteView(data, size));
    if (size && sealed.size() < size + 18) std::abort();
    return 0;
}
