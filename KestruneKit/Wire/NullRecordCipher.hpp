/*
 * A record cipher that passes bytes through as they are: no tag, no keys, and rekeying that does
 * nothing, so sealed and plain lengths are equal. The environment is checked only at construction;
 * an existing instance keeps working if the variable changes later.
 */
#pragma once

#include "KestruneKit/Wire/RecordCipher.hpp"

#include <exception>

namespace kestrune {

// Leaves records unchanged; only constructible when KESTRUNEKIT_INSECURE is exactly "1".
class NullRecordCipher final : public RecordCipher {
public:
    struct Error : std::exception {
        enum class Case { insecureUseNotEnabled };
        Case kind = Case::insecureUseNotEnabled;
        const char* what() const noexcept override { return "NullRecordCipher.Error.insecureUseNotEnabled"; }
        // Compares kind by hand because std::exception has no equality operator, so a defaulted
        // comparison would be deleted.
        friend bool operator==(const Error& a, const Error& b) { return a.kind == b.kind; }
    };

    static constexpr const char* environmentVariable = "KESTRUNEKIT_INSECURE";
    // Read afresh on every call.
    static bool isEnabled();

    NullRecordCipher(); // throws Error unless isEnabled()

    int64_t maxPlaintextLength() const override { return 65535; }
    int64_t tagLength() const override { return 0; }
    Bytes seal(ByteView plaintext) override { return Bytes(plaintext.begin(), plaintext.end()); }
    Bytes open(ByteView ciphertext) override { return Bytes(ciphertext.begin(), ciphertext.end()); }
    void rekeySending() override {}
    void rekeyReceiving() override {}
    bool isIdentity() const override { return true; }
    using RecordCipher::sealAppending;
    void sealAppending(ByteView plaintext, Bytes& out) override { appendBytes(out, plaintext); }
    void openAppending(ByteView ciphertext, Bytes& out) override { appendBytes(out, ciphertext); }
    // Writes both parts back to back, as if they were one plaintext. Reserving for their sum first
    // means the buffer grows at most once.
    void sealAppending(ByteView first, ByteView second, Bytes& out) override {
        out.reserve(out.size() + first.size() + second.size());
        appendBytes(out, first);
        appendBytes(out, second);
    }
    // Hands back the caller's own view without copying and leaves the buffer argument untouched,
    // so the result is valid only as long as the ciphertext's storage.
    ByteView openView(ByteView ciphertext, Bytes&) override { return ciphertext; }
};

} // namespace kestrune
