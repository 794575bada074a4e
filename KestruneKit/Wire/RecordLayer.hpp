#pragma once

#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Wire/RecordCipher.hpp"

#include <exception>
#include <memory>

namespace kestrune {

// Records on the stream: a 2-byte big-endian ciphertext length, then the ciphertext of one plaintext chunk.
// A plain value owned by one user, who serialises every call.
class RecordLayer {
public:
    static constexpr int64_t lengthPrefix = 2;
    static constexpr int64_t maxRecordLength = 65535;

    struct Error : std::exception {
        enum class Case { recordTooLong, ciphertextTooShort };
        Case kind = Case::recordTooLong;
        int64_t length = 0;  // the ciphertext length / the record length field

        static Error recordTooLong(int64_t length) { return {Case::recordTooLong, length}; }
        static Error ciphertextTooShort(int64_t length) { return {Case::ciphertextTooShort, length}; }
        Error() = default;
        Error(Case kind, int64_t length) : kind(kind), length(length) {}
        const char* what() const noexcept override;
        friend bool operator==(const Error& a, const Error& b) { return a.kind == b.kind && a.length == b.length; }
    };

    explicit RecordLayer(std::shared_ptr<RecordCipher> cipher) : cipher_(std::move(cipher)) {}

    // The records for this plaintext (none for an empty one). On error nothing is returned.
    Bytes seal(ByteView plaintext);
    // Appends the records to `out`; on error `out` is restored to its old size.
    void sealAppending(ByteView plaintext, Bytes& out);
    // The plaintext of every record completed by these bytes, concatenated. On error nothing is returned.
    Bytes open(ByteView received);

    void rekeySending() { cipher_->rekeySending(); }
    void rekeyReceiving() { cipher_->rekeyReceiving(); }

    const std::shared_ptr<RecordCipher>& cipher() const { return cipher_; }
    size_t bufferedByteCount() const { return inbound_.size() - start_; }

    // Opens at most one complete record and appends its plaintext to `out`; false when no complete record is
    // buffered. For callers that must act between records (a receiving rekey).
    bool openOne(Bytes& out);
    // Buffers received bytes without opening anything.
    void buffer(ByteView received);

private:
    void compact();

    std::shared_ptr<RecordCipher> cipher_;
    Bytes inbound_;
    size_t start_ = 0;  // bytes before this index are consumed
};

}  // namespace kestrune
