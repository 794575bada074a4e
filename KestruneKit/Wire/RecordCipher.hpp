#pragma once

#include "KestruneKit/Support/Bytes.hpp"

#include <cstdint>

namespace kestrune {

// Seals and opens consecutive records. Implementations used from several threads lock internally.
class RecordCipher {
public:
    virtual ~RecordCipher() = default;

    virtual int64_t maxPlaintextLength() const = 0; // positive
    virtual int64_t tagLength() const = 0;          // below 65535

    virtual Bytes seal(ByteView plaintext) = 0;
    virtual Bytes open(ByteView ciphertext) = 0;
    virtual void rekeySending() = 0;
    virtual void rekeyReceiving() = 0;

    // True for a cipher whose records are their plaintext, unchanged and with no tag, and that keeps no state per
    // record: the record layer may then send the plaintext itself behind each length prefix without calling it.
    virtual bool isIdentity() const { return false; }

    // Append forms that let a cipher write straight into the caller's buffer; on error `out` may hold
    // partial bytes past its old size, which the caller drops.
    virtual void sealAppending(ByteView plaintext, Bytes& out) { appendBytes(out, seal(plaintext)); }
    virtual void openAppending(ByteView ciphertext, Bytes& out) { appendBytes(out, open(ciphertext)); }

    // Seals `first` followed by `second` as one record's plaintext (a frame header and its payload) without
    // joining them first. This form joins them; ciphers that can take two spans override it.
    virtual void sealAppending(ByteView first, ByteView second, Bytes& out) {
        if (first.empty()) return sealAppending(second, out);
        if (second.empty()) return sealAppending(first, out);
        Bytes joined;
        joined.reserve(first.size() + second.size());
        appendBytes(joined, first);
        appendBytes(joined, second);
        sealAppending(joined, out);
    }
    // Opens one record and returns a view of its plaintext, valid until the next call on this cipher or a change
    // of `scratch` or `ciphertext`. A cipher that does not change the bytes returns a view of the input itself.
    virtual ByteView openView(ByteView ciphertext, Bytes& scratch) {
        scratch.clear();
        openAppending(ciphertext, scratch);
        return scratch;
    }
};

} // namespace kestrune
