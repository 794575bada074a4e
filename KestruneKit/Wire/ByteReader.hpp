#pragma once

#include "KestruneKit/Support/Bytes.hpp"

#include <exception>

namespace kestrune {

struct ByteReadError : std::exception {
    enum class Case { truncated };
    Case kind = Case::truncated;
    static ByteReadError truncated() { return {}; }
    const char* what() const noexcept override { return "ByteReadError.truncated"; }
    friend bool operator==(const ByteReadError& a, const ByteReadError& b) { return a.kind == b.kind; }
};

// Big-endian cursor over a payload. A failed read leaves `offset` where it was. A start outside the view (before
// it, or past its end) leaves nothing to read: every read throws truncated.
class ByteReader {
public:
    explicit ByteReader(ByteView data, int64_t startIndex = 0) : data_(data), offset_(startIndex) {}

    uint8_t readUInt8() { return static_cast<uint8_t>(read(1)); }
    uint16_t readUInt16() { return static_cast<uint16_t>(read(2)); }
    uint32_t readUInt32() { return static_cast<uint32_t>(read(4)); }
    uint64_t readUInt64() { return read(8); }

    ByteView data() const { return data_; }
    int64_t offset() const { return offset_; }
    int64_t remaining() const {
        const auto size = static_cast<int64_t>(data_.size());
        return offset_ < 0 || offset_ > size ? 0 : size - offset_;
    }
    // The unread bytes.
    ByteView rest() const { return remaining() > 0 ? data_.subspan(static_cast<size_t>(offset_)) : ByteView{}; }

    // Takes `count` raw bytes; throws truncated when fewer remain.
    ByteView readBytes(int64_t count) {
        if (count < 0 || remaining() < count) throw ByteReadError::truncated();
        auto view = data_.subspan(static_cast<size_t>(offset_), static_cast<size_t>(count));
        offset_ += count;
        return view;
    }

private:
    uint64_t read(int count) {
        if (remaining() < count) throw ByteReadError::truncated();
        uint64_t value = 0;
        for (int i = 0; i < count; ++i)
            value = (value << 8) | data_[static_cast<size_t>(offset_ + i)];
        offset_ += count;
        return value;
    }

    ByteView data_;
    int64_t offset_;
};

} // namespace kestrune
