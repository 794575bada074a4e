/*
 * Cuts outgoing plaintext into chunks, has the cipher seal them and writes each record's length in
 * front; on the way in it finds those lengths again and opens one record at a time. Sending keeps
 * nothing in the layer between calls. Receiving does, since input may stop at any byte: openNext()
 * gathers a split record in `inbound_`, while openAvailable() with an identity cipher tracks a
 * split prefix and the bytes still to pass. Neither looks at the other's state, so switching
 * between them mid-stream would lose the place.
 */
#include "KestruneKit/Wire/RecordLayer.hpp"

#include <algorithm>
#include <utility>

namespace kestrune {

// The text is built here so that what(), which is noexcept, only hands out a pointer.
RecordLayer::Error::Error(Case kind, int64_t length) : kind(kind), length(length) {
    text_ = std::string(kind == Case::recordTooLong ? "RecordLayer.Error.recordTooLong"
                                                    : "RecordLayer.Error.ciphertextTooShort") +
            "(" + std::to_string(length) + ")";
}

const char* RecordLayer::Error::what() const noexcept {
    if (!text_.empty()) return text_.c_str();
    return kind == Case::recordTooLong ? "RecordLayer.Error.recordTooLong" : "RecordLayer.Error.ciphertextTooShort";
}

// Leaves room for the tag so a sealed chunk fits the 16-bit length: with a 16-byte tag and a
// cipher limit of 65535, min(65535, 65535 - 16) gives 65519. Callers divide by the result, so it
// must be positive.
int64_t RecordLayer::chunkLength() const {
    const int64_t chunk = std::min<int64_t>(cipher_->maxPlaintextLength(), maxRecordLength - cipher_->tagLength());
    if (chunk <= 0) throw Error::recordTooLong(cipher_->tagLength());
    return chunk;
}

void RecordLayer::sealAppending(ByteView plaintext, Bytes& out) {
    sealAppending({}, plaintext, out);
}

namespace {

// The bytes [start, end) of first + second, in their two parts.
std::pair<ByteView, ByteView> slice(ByteView first, ByteView second, size_t start, size_t end) {
    // With 5 bytes in `first`, range [3, 9) gives head = first[3, 5) and tail = second[0, 4);
    // range [8, 12) gives an empty head and tail = second[3, 7).
    const size_t firstEnd = std::min(end, first.size());
    const ByteView head = start < first.size() ? first.subspan(start, firstEnd - start) : ByteView{};
    const size_t secondStart = std::max(start, first.size()) - first.size();
    const ByteView tail =
        end > first.size() ? second.subspan(secondStart, end - first.size() - secondStart) : ByteView{};
    return {head, tail};
}

} // namespace

void RecordLayer::sealAppending(ByteView first, ByteView second, Bytes& out) {
    const size_t total = first.size() + second.size();
    if (total == 0) return;
    const size_t chunk = size_t(chunkLength());
    const size_t oldSize = out.size();
    // Rounds up: 100 bytes in chunks of 40 make (100 + 39) / 40 = 3 records.
    const size_t pieces = (total + chunk - 1) / chunk;
    out.reserve(oldSize + total + pieces * size_t(lengthPrefix + cipher_->tagLength()));
    try {
        for (size_t start = 0; start < total; start += chunk) {
            const auto [head, tail] = slice(first, second, start, std::min(total, start + chunk));
            const size_t prefixAt = out.size();
            // Holds the place of the prefix; the length is known only once the cipher has
            // appended.
            out.push_back(0);
            out.push_back(0);
            if (head.empty()) {
                cipher_->sealAppending(tail, out);
            } else {
                cipher_->sealAppending(head, tail, out);
            }
            const size_t length = out.size() - prefixAt - 2;
            // Checked before the narrowing below, which would write 65536 as 0.
            if (length > size_t(maxRecordLength)) throw Error::recordTooLong(static_cast<int64_t>(length));
            out[prefixAt] = static_cast<uint8_t>(length >> 8);
            out[prefixAt + 1] = static_cast<uint8_t>(length);
        }
    } catch (...) {
        // Drops finished records of this call too; the cipher is not wound back for them.
        out.resize(oldSize);
        throw;
    }
}

void RecordLayer::sealGathered(ByteView first, ByteView second, Bytes& storage, std::vector<ByteView>& pieces) {
    pieces.clear();
    storage.clear();
    if (!cipher_->isIdentity()) {
        sealAppending(first, second, storage);
        if (!storage.empty()) pieces.push_back(storage);
        return;
    }
    const size_t total = first.size() + second.size();
    if (total == 0) return;
    const size_t chunk = size_t(chunkLength());
    // Sized once, so the prefixes do not move while the pieces point at them.
    storage.resize((total + chunk - 1) / chunk * size_t(lengthPrefix));
    uint8_t* prefix = storage.data();
    for (size_t start = 0; start < total; start += chunk, prefix += lengthPrefix) {
        const size_t end = std::min(total, start + chunk);
        prefix[0] = static_cast<uint8_t>((end - start) >> 8);
        prefix[1] = static_cast<uint8_t>(end - start);
        pieces.emplace_back(prefix, size_t(lengthPrefix));
        const auto [head, tail] = slice(first, second, start, end);
        if (!head.empty()) pieces.push_back(head);
        if (!tail.empty()) pieces.push_back(tail);
    }
}

Bytes RecordLayer::seal(ByteView plaintext) {
    Bytes out;
    sealAppending(plaintext, out);
    return out;
}

std::optional<ByteView> RecordLayer::openNext(ByteView& received, Bytes& scratch) {
    // The last view may point into `inbound_`, so its record could not be dropped until now.
    if (inboundOpened_) {
        inbound_.clear();
        inboundOpened_ = false;
    }
    if (inbound_.empty()) {
        // Straight from the input while it holds a whole record.
        if (received.size() >= size_t(lengthPrefix)) {
            const uint16_t length = loadUInt16BE(received.data());
            if (received.size() >= size_t(length) + 2) {
                if (length < cipher_->tagLength()) {
                    // The record stays: it is kept as the buffered start, as if it had arrived in pieces.
                    inbound_.assign(received.begin(), received.begin() + length + 2);
                    received = received.subspan(size_t(length) + 2);
                    // Later calls find the whole record in `inbound_`, take no more input and
                    // throw again.
                    throw Error::ciphertextTooShort(length);
                }
                const ByteView ciphertext = received.subspan(2, length);
                // Advanced before opening, so a record the cipher rejects is still used up.
                received = received.subspan(size_t(length) + 2);
                return cipher_->openView(ciphertext, scratch);
            }
        }
        if (received.empty()) return std::nullopt;
    }
    // Complete the buffered record from the front of the input.
    if (inbound_.size() < size_t(lengthPrefix)) {
        const size_t take = std::min(received.size(), size_t(lengthPrefix) - inbound_.size());
        const ByteView taken = received.first(take);
        inbound_.insert(inbound_.end(), taken.begin(), taken.end());
        received = received.subspan(take);
        if (inbound_.size() < size_t(lengthPrefix)) return std::nullopt;
    }
    const uint16_t length = loadUInt16BE(inbound_.data());
    const size_t recordEnd = size_t(length) + 2;
    if (inbound_.capacity() < recordEnd) inbound_.reserve(recordEnd);
    // Takes only what is missing: with length 100 and 30 bytes buffered, 102 - 30 = 72 are taken
    // and the next record stays in `received`.
    const size_t take = std::min(received.size(), recordEnd - inbound_.size());
    const ByteView taken = received.first(take);
    inbound_.insert(inbound_.end(), taken.begin(), taken.end());
    received = received.subspan(take);
    if (inbound_.size() < recordEnd) return std::nullopt;
    if (length < cipher_->tagLength()) throw Error::ciphertextTooShort(length);
    // Set before opening, so the record is dropped at the next call even if openView() throws.
    inboundOpened_ = true;
    return cipher_->openView(ByteView(inbound_).subspan(2, length), scratch);
}

std::optional<ByteView> RecordLayer::openAvailable(ByteView& received, Bytes& scratch) {
    if (!cipher_->isIdentity()) return openNext(received, scratch);
    for (;;) {
        // A 10-byte record arriving as 4 and then 6 bytes is handed out as two views, `passing_`
        // going 10, 6, 0.
        if (passing_ > 0) {
            if (received.empty()) return std::nullopt;
            const size_t take = std::min(passing_, received.size());
            const ByteView piece = received.first(take);
            received = received.subspan(take);
            passing_ -= take;
            return piece;
        }
        while (prefixCount_ < prefix_.size() && !received.empty()) {
            prefix_[prefixCount_++] = received.front();
            received = received.subspan(1);
        }
        if (prefixCount_ < prefix_.size()) return std::nullopt;
        prefixCount_ = 0;
        passing_ = loadUInt16BE(prefix_.data());
        // Returned as an empty view, since absent would mean the input is used up.
        if (passing_ == 0) return ByteView{}; // an empty record
    }
}

Bytes RecordLayer::open(ByteView received) {
    Bytes plaintext, scratch;
    // Each view is copied before the next openNext() ends it; an incomplete tail stays buffered
    // for a later call.
    while (auto opened = openNext(received, scratch))
        appendBytes(plaintext, *opened);
    return plaintext;
}

} // namespace kestrune
