#pragma once

#include "KestruneKit/Support/Bytes.hpp"

#include <cstdint>

namespace kestrune {

// Seals and opens consecutive records. Implementations used from several threads lock internally.
class RecordCipher {
public:
    virtual ~RecordCipher() = default;

    virtual int64_t maxPlaintextLength() const = 0;  // positive
    virtual int64_t tagLength() const = 0;           // below 65535

    virtual Bytes seal(ByteView plaintext) = 0;
    virtual Bytes open(ByteView ciphertext) = 0;
    virtual void rekeySending() = 0;
    virtual void rekeyReceiving() = 0;

    // Append forms that let a cipher write straight into the caller's buffer; on error `out` may hold
    // partial bytes past its old size, which the caller drops.
    virtual void sealAppending(ByteView plaintext, Bytes& out) { appendBytes(out, seal(plaintext)); }
    virtual void openAppending(ByteView ciphertext, Bytes& out) { appendBytes(out, open(ciphertext)); }
};

}  // namespace kestrune
