#pragma once

#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Wire/RecordCipher.hpp"

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
        int64_t length = 0; // the ciphertext length / the record length field

        static Error recordTooLong(int64_t length) { return {Case::recordTooLong, length}; }
        static Error ciphertextTooShort(int64_t length) { return {Case::ciphertextTooShort, length}; }
        Error() = default;
        Error(Case kind, int64_t length);
        // The case with its payload, e.g. "RecordLayer.Error.ciphertextTooShort(15)".
        const char* what() const noexcept override;
        friend bool operator==(const Error& a, const Error& b) { return a.kind == b.kind && a.length == b.length; }

    private:
        std::string text_;
    };

    explicit RecordLayer(std::shared_ptr<RecordCipher> cipher) : cipher_(std::move(cipher)) {}

    // The records for this plaintext (none for an empty one). On error nothing is returned.
    Bytes seal(ByteView plaintext);
    // Appends the records to `out`; on error `out` is restored to its old size.
    void sealAppending(ByteView plaintext, Bytes& out);
    // Seals `first` followed by `second` exactly as the joined bytes would be sealed, without joining them.
    void sealAppending(ByteView first, ByteView second, Bytes& out);
    // The same records as pieces to write in order: `first` and `second` sealed as one plaintext. A cipher that
    // is the identity costs no copy: the pieces are the length prefixes (kept in `storage`) and views of `first`
    // and `second` themselves. Otherwise `storage` holds the sealed records and is the one piece. `pieces` and
    // `storage` are replaced; the pieces stay valid while `storage`, `first` and `second` do not change.
    void sealGathered(ByteView first, ByteView second, Bytes& storage, std::vector<ByteView>& pieces);
    // The plaintext of every record completed by these bytes, concatenated. On error nothing is returned.
    Bytes open(ByteView received);
    // Opens the next complete record, taking its bytes from the front of `received` (which it advances) or
    // from the incomplete record buffered by earlier calls; buffers an incomplete tail and returns absent once
    // `received` is used up. Complete records are opened straight from `received`. The plaintext view stays
    // valid until the next call or until `scratch` or the received bytes change.
    std::optional<ByteView> openNext(ByteView& received, Bytes& scratch);
    // openNext() for a reader that takes plaintext in pieces: with a cipher that is the identity the bytes of a
    // record are handed out as they arrive, as views of `received`, so no record is buffered (only a split
    // length prefix); other ciphers open whole records as openNext() does. Use one of the two on a layer.
    std::optional<ByteView> openAvailable(ByteView& received, Bytes& scratch);

    void rekeySending() { cipher_->rekeySending(); }
    void rekeyReceiving() { cipher_->rekeyReceiving(); }

    const std::shared_ptr<RecordCipher>& cipher() const { return cipher_; }
    size_t bufferedByteCount() const { return (inboundOpened_ ? 0 : inbound_.size()) + prefixCount_; }

private:
    int64_t chunkLength() const;

    std::shared_ptr<RecordCipher> cipher_;
    Bytes inbound_;              // the start of one incomplete record
    bool inboundOpened_ = false; // inbound_ held the record opened last; dropped at the next call
    // openAvailable() with an identity cipher: the record being passed through.
    size_t passing_ = 0; // its bytes still to come
    std::array<uint8_t, 2> prefix_{};
    size_t prefixCount_ = 0; // bytes of a split length prefix
};

} // namespace kestrune
