/*
 * Checks the layer that cuts a byte stream into records, each a 2-byte big-endian length followed
 * by that many bytes of cipher output. Small test ciphers with chosen size limits and tags make
 * the record boundaries easy to compute by hand. Sending and receiving use separate RecordLayer
 * objects with separate ciphers, and records must be opened in the order they were sealed, since
 * the test tag is a running number. The tests cover sealing, opening from arbitrary splits, the
 * state after errors, and the variants that return views instead of copies.
 */
#include "KestruneKit/Wire/RecordLayer.hpp"
#include "KestruneKit/Support/Environment.hpp"
#include "KestruneKit/Wire/NullRecordCipher.hpp"

#include <gtest/gtest.h>

using namespace kestrune;

namespace {

// Adds a tag of `tag` bytes (each the record's sequence number) and checks it when opening.
class CountingCipher : public RecordCipher {
public:
    CountingCipher(int64_t maxPlaintext, int64_t tag) : maxPlaintext_(maxPlaintext), tag_(tag) {}
    int64_t maxPlaintextLength() const override { return maxPlaintext_; }
    int64_t tagLength() const override { return tag_; }
    // The tag repeats the low byte of the running number, so it wraps after 256 records. The
    // number advances even when the tag is 0 bytes long. The public seals counts calls for the
    // tests to read.
    Bytes seal(ByteView plaintext) override {
        ++seals;
        Bytes out(plaintext.begin(), plaintext.end());
        out.insert(out.end(), size_t(tag_), uint8_t(sealed_++));
        return out;
    }
    // Needs at least tag_ bytes, otherwise the size calculation wraps; RecordLayer rejects shorter
    // records with ciphertextTooShort first. opened_ advances after a successful check alone, so a
    // failed record doesn't use up a number.
    Bytes open(ByteView ciphertext) override {
        for (size_t i = ciphertext.size() - size_t(tag_); i < ciphertext.size(); ++i)
            if (ciphertext[i] != uint8_t(opened_)) throw std::runtime_error("bad tag");
        ++opened_;
        return Bytes(ciphertext.begin(), ciphertext.end() - tag_);
    }
    void rekeySending() override {}
    void rekeyReceiving() override {}
    int seals = 0;

private:
    int64_t maxPlaintext_, tag_;
    int sealed_ = 0, opened_ = 0;
};

// Records that are their plaintext, cut smaller than the null cipher's.
class SmallIdentityCipher : public CountingCipher {
public:
    // The tag must be 0 here: isIdentity() promises that a record's body is its plaintext, and
    // CountingCipher keeps that promise just without a tag.
    explicit SmallIdentityCipher(int64_t maxPlaintext) : CountingCipher(maxPlaintext, 0) {}
    bool isIdentity() const override { return true; }
};

std::shared_ptr<NullRecordCipher> nullCipher() {
    // Has to exist before the cipher is built, because the NullRecordCipher constructor throws
    // unless its variable reads exactly "1". This lookup gives "1" for any name. The returned
    // cipher is used after this object is gone.
    ScopedEnvironment insecure([](const std::string&) -> std::optional<std::string> { return "1"; });
    return std::make_shared<NullRecordCipher>();
}

// Lists the length prefixes by hopping from one record to the next, independently of
// RecordLayer::open. Tags are included in the lengths, the 2-byte prefixes are not.
std::vector<uint16_t> recordLengths(const Bytes& records) {
    std::vector<uint16_t> lengths;
    for (size_t at = 0; at + 2 <= records.size();) {
        lengths.push_back(loadUInt16BE(&records[at]));
        at += 2 + lengths.back();
    }
    return lengths;
}

// Gives 7, 38, 69 and so on. Neighbouring bytes differ and the sequence repeats after 256, so
// lost, doubled or swapped bytes are noticed.
Bytes pattern(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(i * 31 + 7);
    return out;
}

} // namespace

TEST(RecordLayer, SealCutsPlaintextIntoTheLargestRecords) {
    struct Case {
        const char* name;
        int64_t maxPlaintext, tag;
        size_t plaintext;
        std::vector<uint16_t> lengths;
    };
    // A record's length is plaintext plus tag and must fit in 16 bits, hence 65,519 + 16 = 65,535.
    // The 65,520th byte then needs its own record of 1 + 16 = 17. In the last case 25 bytes are
    // cut into 10, 10 and 5, and each gets 2 tag bytes.
    const Case cases[] = {
        {"null cipher, 65535 bytes", 65535, 0, 65535, {65535}},
        {"null cipher, 65536 bytes", 65535, 0, 65536, {65535, 1}},
        {"tag 16, 65520 bytes", 65519, 16, 65520, {65535, 17}},
        {"small limit", 10, 2, 25, {12, 12, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cipher = std::make_shared<CountingCipher>(c.maxPlaintext, c.tag);
        // The receiver has its own cipher, whose numbers start at 0 like the sender's and stay in
        // step with them.
        RecordLayer sender(cipher), receiver(std::make_shared<CountingCipher>(c.maxPlaintext, c.tag));
        Bytes plaintext = pattern(c.plaintext);
        Bytes records = sender.seal(plaintext);
        EXPECT_EQ(recordLengths(records), c.lengths);
        EXPECT_EQ(receiver.open(records), plaintext);
    }
    auto cipher = std::make_shared<CountingCipher>(100, 16);
    RecordLayer layer(cipher);
    // Empty plaintext makes no record at all and doesn't reach the cipher, so no sequence number
    // is spent.
    EXPECT_TRUE(layer.seal({}).empty());
    EXPECT_EQ(cipher->seals, 0);

    RecordLayer open(nullCipher());
    // Two records, 65,535 and 1 bytes, add two prefixes of 2 bytes: 65,536 + 4.
    EXPECT_EQ(open.seal(pattern(65536)).size(), 65540u);
}

TEST(RecordLayer, OpenReassemblesRecordsFromAnySplit) {
    auto plaintext = pattern(200);
    // 200 bytes make four records of 2 + 50 + 16 = 68 bytes, which is where the 68 below comes
    // from.
    RecordLayer sender(std::make_shared<CountingCipher>(50, 16));
    Bytes records = sender.seal(plaintext);
    RecordLayer byByte(std::make_shared<CountingCipher>(50, 16));
    Bytes got;
    for (size_t i = 0; i < records.size(); ++i) {
        Bytes out = byByte.open(ByteView(&records[i], 1));
        // Plaintext appears exactly at a record's last byte.
        if (!out.empty()) {
            EXPECT_EQ((i + 1) % 68, 0u);
        }
        appendBytes(got, out);
    }
    EXPECT_EQ(got, plaintext);

    // A zero-length record under a zero tag is valid and carries nothing.
    RecordLayer nullLayer(nullCipher());
    EXPECT_TRUE(nullLayer.open(bytesFromHex("0000")).empty());
    EXPECT_EQ(nullLayer.open(bytesFromHex("0000 0002 abcd")), bytesFromHex("abcd"));
}

TEST(RecordLayer, TooShortRecordFailsOnlyOnceCompleteAndStaysBuffered) {
    RecordLayer layer(std::make_shared<CountingCipher>(100, 16));
    Bytes record = bytesFromHex("000f");
    // The prefix announces 15 bytes, one less than the tag. With 14 of them present the layer
    // already could tell, but it reports nothing until the record is complete.
    record.resize(2 + 14, 0);
    EXPECT_TRUE(layer.open(record).empty()); // 14 of 15 bytes: still waiting
    try {
        layer.open(Bytes{0});
        FAIL() << "a record shorter than the tag was opened";
    } catch (const RecordLayer::Error& e) {
        EXPECT_EQ(e, RecordLayer::Error::ciphertextTooShort(15));
    }
    // 2 + 15 bytes: the faulty record is not removed, in contrast to one that the cipher refuses.
    EXPECT_EQ(layer.bufferedByteCount(), 17u);
}

TEST(RecordLayer, CipherFailureDropsTheRecordAndTheCallsPlaintext) {
    RecordLayer sender(std::make_shared<CountingCipher>(4, 1));
    // Each record is 2 + 4 + 1 = 7 bytes. The first opens correctly, but its plaintext is lost
    // because the call ends in an exception.
    Bytes records = sender.seal(pattern(8)); // two records, tags 0 and 1
    records[records.size() - 1] ^= 0xff;     // corrupt the second tag
    RecordLayer receiver(std::make_shared<CountingCipher>(4, 1));
    EXPECT_THROW(receiver.open(records), std::runtime_error);
    // Both records are gone from the buffer, so a caller can't retry the failed one.
    EXPECT_EQ(receiver.bufferedByteCount(), 0u);
}

TEST(RecordLayer, SealErrorsReturnNothing) {
    // Breaks the cipher contract on purpose: it claims a tag of 0 but returns one byte more than
    // it was given. A full record becomes 65,536 bytes, which the 16-bit prefix can't hold.
    class Oversized : public CountingCipher {
    public:
        Oversized() : CountingCipher(65535, 0) {}
        Bytes seal(ByteView plaintext) override {
            Bytes out(plaintext.begin(), plaintext.end());
            out.push_back(0); // one byte more than a record can carry at full size
            return out;
        }
    };
    RecordLayer layer(std::make_shared<Oversized>());
    Bytes out = {9};
    try {
        layer.sealAppending(pattern(65535 + 10), out);
        FAIL();
    } catch (const RecordLayer::Error& e) {
        EXPECT_EQ(e, RecordLayer::Error::recordTooLong(65536));
    }
    // sealAppending must leave the caller's buffer as it was when it throws.
    EXPECT_EQ(out, Bytes{9});
}

TEST(NullRecordCipher, OnlyExactlyOneEnablesIt) {
    struct Case {
        std::optional<std::string> value;
        bool enabled;
    };
    const Case cases[] = {{"1", true},  {std::nullopt, false}, {"", false},
                          {"0", false}, {"true", false},       {"1 ", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        // Answers for this one name, so the check passes only if isEnabled() asks for exactly this
        // variable.
        ScopedEnvironment env([&](const std::string& name) -> std::optional<std::string> {
            return name == "KESTRUNEKIT_INSECURE" ? c.value : std::nullopt;
        });
        EXPECT_EQ(NullRecordCipher::isEnabled(), c.enabled);
        if (c.enabled) {
            NullRecordCipher cipher;
            EXPECT_EQ(cipher.maxPlaintextLength(), 65535);
            EXPECT_EQ(cipher.tagLength(), 0);
            EXPECT_EQ(cipher.seal(bytesOf("abc")), bytesOf("abc"));
        } else {
            // The constructor repeats the check itself, so a cipher can't be made by skipping
            // isEnabled().
            EXPECT_THROW(NullRecordCipher(), NullRecordCipher::Error);
        }
    }
}

TEST(RecordLayer, TwoPartSealGivesTheRecordsOfTheJoinedBytes) {
    // A frame header and its payload, sealed apart or gathered, must give exactly the record stream of the encoded
    // frame. An identity cipher's gathered records copy nothing: only the length prefixes lie outside the input.
    const size_t firstLengths[] = {0, 1, 6, 99, 100, 101, 250};
    // Together with the first lengths these fall on both sides of the 100-byte record limit: 6 +
    // 94 fills a record exactly, 99 + 1 does so across the seam, and 101 + 0 spills one byte into
    // a second.
    const size_t secondLengths[] = {0, 1, 94, 200, 1000};
    enum class Kind { null, smallIdentity, tagged };
    for (Kind kind : {Kind::null, Kind::smallIdentity, Kind::tagged}) {
        for (size_t firstLength : firstLengths) {
            for (size_t secondLength : secondLengths) {
                SCOPED_TRACE(std::to_string(int(kind)) + ": " + std::to_string(firstLength) + " + " +
                             std::to_string(secondLength));
                // Each layer gets a fresh cipher, because the tagged kind must start at number 0
                // in all three for their records to match.
                auto make = [&]() -> std::shared_ptr<RecordCipher> {
                    if (kind == Kind::null) return nullCipher();
                    if (kind == Kind::smallIdentity) return std::make_shared<SmallIdentityCipher>(100);
                    return std::make_shared<CountingCipher>(100, 16);
                };
                const Bytes first = pattern(firstLength);
                Bytes second = pattern(secondLength + 3);
                // Drops the first three bytes so that the second part starts with 100 instead of
                // 7; swapping the parts or reading one twice then changes the result.
                second.erase(second.begin(), second.begin() + 3);
                Bytes joined = first;
                appendBytes(joined, second);
                RecordLayer apart(make()), together(make()), gathered(make());
                const Bytes expected = together.seal(joined);
                // Already holds two bytes, which sealAppending must keep; the comparison skips
                // them.
                Bytes out = {1, 2};
                apart.sealAppending(first, second, out);
                EXPECT_EQ(Bytes(out.begin() + 2, out.end()), expected);

                Bytes storage = {9};
                // Starts with a leftover view. Since the joined pieces must equal the expected
                // records, sealGathered has to replace the list, whereas sealAppending adds to its
                // output.
                std::vector<ByteView> pieces = {ByteView(out)};
                // The pieces may point into first, second and storage, so all three must stay
                // alive and unchanged until the pieces have been used.
                gathered.sealGathered(first, second, storage, pieces);
                Bytes written;
                size_t outside = 0;
                for (ByteView piece : pieces) {
                    appendBytes(written, piece);
                    const bool inInput = (!first.empty() && piece.data() >= first.data() &&
                                          piece.data() + piece.size() <= first.data() + first.size()) ||
                                         (!second.empty() && piece.data() >= second.data() &&
                                          piece.data() + piece.size() <= second.data() + second.size());
                    if (!inInput) outside += piece.size();
                }
                EXPECT_EQ(written, expected);
                // Tagged records are left out, since their cipher output can't lie in the input.
                // For the identity kinds 101 + 94 bytes make two records, so exactly 4 bytes, the
                // two prefixes, lie outside.
                if (kind != Kind::tagged) {
                    EXPECT_EQ(outside, 2 * recordLengths(expected).size());
                }
            }
        }
    }
}

TEST(RecordLayer, OpensWholeRecordsFromTheInputAndBuffersOnlyTheTail) {
    RecordLayer sender(nullCipher());
    Bytes records = sender.seal(pattern(300));
    appendBytes(records, sender.seal(pattern(40)));
    RecordLayer receiver(nullCipher());
    // One whole record and three bytes of the next: the first opens as a view of the input itself.
    ByteView input = ByteView(records).first(302 + 3);
    Bytes scratch;
    auto first = receiver.openNext(input, scratch);
    ASSERT_TRUE(first);
    // Two bytes past the start, right behind the prefix: the plaintext is a view, not a copy.
    EXPECT_EQ(first->data(), records.data() + 2);
    EXPECT_EQ(Bytes(first->begin(), first->end()), pattern(300));
    // No complete record is left, so this call moves the three remaining bytes into the layer's
    // buffer and leaves input empty.
    EXPECT_FALSE(receiver.openNext(input, scratch));
    EXPECT_TRUE(input.empty());
    EXPECT_EQ(receiver.bufferedByteCount(), 3u);
    ByteView rest = ByteView(records).subspan(305);
    // This record is split between the buffer and rest, so it can't be a view of the input; the
    // test compares its bytes and not its address.
    auto second = receiver.openNext(rest, scratch);
    ASSERT_TRUE(second);
    EXPECT_EQ(Bytes(second->begin(), second->end()), pattern(40));
    EXPECT_FALSE(receiver.openNext(rest, scratch));
    EXPECT_EQ(receiver.bufferedByteCount(), 0u);
}

TEST(RecordLayer, AnIdentityCipherPassesRecordPiecesThroughAsTheyArrive) {
    // Records of 300, 0 and 70,000 bytes (two records), cut at every kind of place: in a prefix, in a body, on a
    // boundary. The pieces join to the plaintext and all lie in the input; only a split prefix is ever held.
    RecordLayer sender(nullCipher());
    const Bytes plaintext = pattern(70'300);
    Bytes records = sender.seal(ByteView(plaintext).first(300));
    appendBytes(records, bytesFromHex("0000"));
    appendBytes(records, sender.seal(ByteView(plaintext).subspan(300)));
    // With a step of 1 each prefix is split, 301 stops one byte before the end of the first
    // record, and the last step delivers everything at once.
    for (size_t step : {size_t(1), size_t(2), size_t(3), size_t(301), size_t(65'536), records.size()}) {
        SCOPED_TRACE(step);
        RecordLayer receiver(nullCipher());
        Bytes got, scratch;
        for (size_t at = 0; at < records.size(); at += step) {
            ByteView input = ByteView(records).subspan(at, std::min(step, records.size() - at));
            // Keeps the full range, because openAvailable shortens input as it goes.
            const ByteView whole = input;
            // Ends when the optional is empty, not when a piece is: an empty piece may stand for a
            // zero-length record with more data behind it.
            while (auto piece = receiver.openAvailable(input, scratch)) {
                if (!piece->empty()) {
                    EXPECT_TRUE(piece->data() >= whole.data() &&
                                piece->data() + piece->size() <= whole.data() + whole.size());
                }
                appendBytes(got, *piece);
            }
            EXPECT_TRUE(input.empty());
            // At most the first byte of a 2-byte prefix is held back; body bytes are passed on at
            // once.
            EXPECT_LE(receiver.bufferedByteCount(), 1u);
        }
        EXPECT_EQ(got, plaintext);
        EXPECT_EQ(receiver.bufferedByteCount(), 0u);
    }
}

TEST(RecordLayerError, WhatNamesTheCaseAndItsPayload) {
    EXPECT_STREQ(RecordLayer::Error::recordTooLong(65536).what(), "RecordLayer.Error.recordTooLong(65536)");
    EXPECT_STREQ(RecordLayer::Error::ciphertextTooShort(15).what(), "RecordLayer.Error.ciphertextTooShort(15)");
}
