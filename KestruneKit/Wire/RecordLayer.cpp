#include "KestruneKit/Wire/RecordLayer.hpp"

#include <algorithm>

namespace kestrune {

const char* RecordLayer::Error::what() const noexcept {
    return kind == Case::recordTooLong ? "RecordLayer.Error.recordTooLong" : "RecordLayer.Error.ciphertextTooShort";
}

void RecordLayer::sealAppending(ByteView plaintext, Bytes& out) {
    if (plaintext.empty()) return;
    const int64_t chunk = std::min<int64_t>(cipher_->maxPlaintextLength(), maxRecordLength - cipher_->tagLength());
    if (chunk <= 0) throw Error::recordTooLong(cipher_->tagLength());
    const size_t oldSize = out.size();
    const size_t pieces = (plaintext.size() + size_t(chunk) - 1) / size_t(chunk);
    out.reserve(oldSize + plaintext.size() + pieces * size_t(lengthPrefix + cipher_->tagLength()));
    try {
        for (size_t start = 0; start < plaintext.size(); start += size_t(chunk)) {
            const size_t end = std::min(plaintext.size(), start + size_t(chunk));
            const size_t prefixAt = out.size();
            out.push_back(0);
            out.push_back(0);
            cipher_->sealAppending(plaintext.subspan(start, end - start), out);
            const size_t length = out.size() - prefixAt - 2;
            if (length > size_t(maxRecordLength)) throw Error::recordTooLong(static_cast<int64_t>(length));
            out[prefixAt] = static_cast<uint8_t>(length >> 8);
            out[prefixAt + 1] = static_cast<uint8_t>(length);
        }
    } catch (...) {
        out.resize(oldSize);
        throw;
    }
}

Bytes RecordLayer::seal(ByteView plaintext) {
    Bytes out;
    sealAppending(plaintext, out);
    return out;
}

void RecordLayer::compact() {
    if (start_ == inbound_.size()) {
        inbound_.clear();
        start_ = 0;
    } else if (start_ > 65536 && start_ * 2 > inbound_.size()) {
        inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
}

void RecordLayer::buffer(ByteView received) {
    compact();
    inbound_.insert(inbound_.end(), received.begin(), received.end());
}

bool RecordLayer::openOne(Bytes& out) {
    const size_t available = inbound_.size() - start_;
    if (available < size_t(lengthPrefix)) return false;
    const uint8_t* record = inbound_.data() + start_;
    const uint16_t length = loadUInt16BE(record);
    if (available < size_t(length) + 2) return false;
    if (length < cipher_->tagLength()) throw Error::ciphertextTooShort(length);
    start_ += size_t(length) + 2;
    const size_t oldSize = out.size();
    try {
        cipher_->openAppending(ByteView(record + 2, length), out);
    } catch (...) {
        out.resize(oldSize);
        compact();
        throw;
    }
    compact();
    return true;
}

Bytes RecordLayer::open(ByteView received) {
    buffer(received);
    Bytes plaintext;
    while (openOne(plaintext)) {
    }
    return plaintext;
}

}  // namespace kestrune
