/*
 * Seals by XORing plaintext with a keystream and appending a tag computed over the ciphertext;
 * opening checks the tag first, then XORs with the same keystream. Both keystream and tag depend
 * on the direction's key and nonce, so the two ends must process records in the same order and
 * rekey at the same point between them. One mutex guards both directions.
 */
#pragma once

#include "KestruneKit/Wire/RecordCipher.hpp"

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace kestrune::testing {

// A keyed stand-in for the Noise record cipher: a 16-byte tag, a nonce per direction, and keys that change on
// rekey, so a record opened with the wrong key or out of order fails like an AEAD would. Not cryptography.
class TestRecordCipher final : public RecordCipher {
public:
    struct Error : std::exception {
        const char* what() const noexcept override { return "TestRecordCipher: authentication failed"; }
        friend bool operator==(const Error&, const Error&) { return true; }
    };

    static constexpr int64_t tag = 16;

    // The two ends of one connection: what the first seals the second opens, and the other way round.
    static std::pair<std::shared_ptr<TestRecordCipher>, std::shared_ptr<TestRecordCipher>> makePair(uint64_t seed = 1) {
        // The keys are crossed: with seed 1 the first end sends with 1 and receives with 2, the
        // second sends with 2 and receives with 1.
        return {std::make_shared<TestRecordCipher>(seed, seed + 1), std::make_shared<TestRecordCipher>(seed + 1, seed)};
    }

    TestRecordCipher(uint64_t sendingKey, uint64_t receivingKey)
        : sending_{sendingKey, 0}, receiving_{receivingKey, 0} {}

    int64_t maxPlaintextLength() const override { return 65519; }
    int64_t tagLength() const override { return tag; }

    Bytes seal(ByteView plaintext) override {
        Bytes out;
        // The lock is taken inside sealAppending; taking it here as well would deadlock, as the
        // mutex is not recursive.
        sealAppending(plaintext, out);
        return out;
    }
    Bytes open(ByteView ciphertext) override {
        Bytes out;
        openAppending(ciphertext, out);
        return out;
    }
    void sealAppending(ByteView plaintext, Bytes& out) override {
        std::lock_guard<std::mutex> guard(lock_);
        const size_t at = out.size();
        out.resize(at + plaintext.size() + tag);
        uint64_t stream = start(sending_);
        for (size_t i = 0; i < plaintext.size(); ++i)
            out[at + i] = plaintext[i] ^ next(stream);
        // Tags the ciphertext, not the plaintext, and runs before the nonce advances so that the
        // tag and keystream share one nonce. Ten plaintext bytes add 26 to `out`.
        writeTag(sending_, ByteView(out.data() + at, plaintext.size()), out.data() + at + plaintext.size());
        ++sending_.nonce;
    }
    void openAppending(ByteView ciphertext, Bytes& out) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (ciphertext.size() < size_t(tag)) throw Error();
        const size_t length = ciphertext.size() - size_t(tag);
        uint8_t expected[tag];
        writeTag(receiving_, ciphertext.first(length), expected);
        // Throws before `out` or the nonce changes, so after a failed open the expected record can
        // still be opened.
        if (std::memcmp(expected, ciphertext.data() + length, size_t(tag)) != 0) throw Error();
        uint64_t stream = start(receiving_);
        const size_t at = out.size();
        out.resize(at + length);
        for (size_t i = 0; i < length; ++i)
            out[at + i] = ciphertext[i] ^ next(stream);
        ++receiving_.nonce;
    }
    void rekeySending() override {
        std::lock_guard<std::mutex> guard(lock_);
        // The nonce carries on across a rekey; the peer's rekeyReceiving derives the same key from
        // the same constant.
        sending_.key = mix(sending_.key ^ 0x5eed);
    }
    void rekeyReceiving() override {
        std::lock_guard<std::mutex> guard(lock_);
        receiving_.key = mix(receiving_.key ^ 0x5eed);
    }

private:
    struct Direction {
        uint64_t key;
        uint64_t nonce;
    };

    static uint64_t mix(uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        return x ^ (x >> 33);
    }
    // The low bit is forced on because next() would stay at zero forever from a zero state.
    static uint64_t start(const Direction& d) { return mix(d.key * 0x9e3779b97f4a7c15ULL + d.nonce) | 1; }
    static uint8_t next(uint64_t& state) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint8_t>(state);
    }
    static void writeTag(const Direction& d, ByteView ciphertext, uint8_t* out) {
        uint64_t a = mix(d.key ^ d.nonce), b = mix(d.key + d.nonce + 1);
        for (uint8_t byte : ciphertext) {
            a = (a ^ byte) * 0x100000001b3ULL;
            b = (b + byte) * 0x9e3779b97f4a7c15ULL;
        }
        // Mixing in the length and then chaining `a` into `b` makes both tag halves depend on the
        // record's size.
        a = mix(a ^ ciphertext.size());
        b = mix(b ^ a);
        std::memcpy(out, &a, 8);
        std::memcpy(out + 8, &b, 8);
    }

    std::mutex lock_;
    Direction sending_;
    Direction receiving_;
};

} // namespace kestrune::testing
