#include "KestruneKit/Wire/FrameCodec.hpp"

#include <algorithm>
#include <cstring>

namespace kestrune {

const char* Channel::name() const {
    switch (value_) {
    case control:
        return "control";
    case video:
        return "video";
    case input:
        return "input";
    case micAudio:
        return "micAudio";
    case systemAudio:
        return "systemAudio";
    case clipboard:
        return "clipboard";
    }
    return "unknown";
}

const char* directionName(Channel::Direction direction) {
    switch (direction) {
    case Channel::Direction::clientToHost:
        return "clientToHost";
    case Channel::Direction::hostToClient:
        return "hostToClient";
    case Channel::Direction::both:
        return "both";
    }
    return "unknown";
}

const char* FrameCodec::Error::what() const noexcept {
    if (!text_.empty()) return text_.c_str();
    switch (kind) {
    case Case::payloadTooLong:
        return "FrameCodec.Error.payloadTooLong";
    case Case::lengthOutOfRange:
        return "FrameCodec.Error.lengthOutOfRange";
    case Case::unknownChannel:
        return "FrameCodec.Error.unknownChannel";
    case Case::wrongDirection:
        return "FrameCodec.Error.wrongDirection";
    }
    return "FrameCodec.Error";
}

FrameCodec::Error FrameCodec::Error::described() && {
    std::string payload;
    switch (kind) {
    case Case::payloadTooLong:
    case Case::lengthOutOfRange:
        payload = std::to_string(count);
        break;
    case Case::unknownChannel:
        payload = std::to_string(unsigned(channelByte));
        break;
    case Case::wrongDirection:
        payload = channel ? channel->name() : "unknown";
        break;
    }
    text_.clear();
    text_ = std::string(what()) + "(" + payload + ")";
    return std::move(*this);
}

void FrameCodec::encodeHeaderAppending(const Frame& frame, Bytes& out) {
    const auto count = static_cast<int64_t>(frame.payload.size());
    if (count > maxPayloadLength) throw Error::payloadTooLong(count);
    appendUInt32BE(out, static_cast<uint32_t>(count + 2));
    out.push_back(frame.channel.rawValue());
    out.push_back(frame.type);
}

void FrameCodec::encodeAppending(const Frame& frame, Bytes& out) {
    encodeHeaderAppending(frame, out);
    out.reserve(out.size() + frame.payload.size());
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
}

Bytes FrameCodec::encode(const Frame& frame) {
    Bytes out;
    encodeAppending(frame, out);
    return out;
}

bool FrameDecoder::accepts(Channel channel) const {
    auto direction = channel.direction();
    if (direction == Channel::Direction::both || direction == expecting_) return true;
    // The client asks for keyframes on the video channel; the video codec refuses host-bound types sent
    // the wrong way, so the host lets video frames through.
    return expecting_ == Channel::Direction::clientToHost && channel == Channel::video;
}

namespace {
// A declared length is reserved up to this at once; larger payloads grow as their bytes arrive, so a header
// alone cannot make us allocate 16 MiB.
constexpr size_t reserveAtOnce = size_t{4} * 1'048'576;
} // namespace

size_t FrameDecoder::bufferedByteCount() const {
    const size_t gathering = receivingPayload_ ? pending_.payload.size() : 0;
    return headerCount_ + gathering + carried_.size();
}

// The frame whose header and payload are complete: checked, then handed out.
void FrameDecoder::complete(std::vector<Frame>& out) {
    receivingPayload_ = false;
    headerCount_ = 0;
    Frame frame = std::move(pending_);
    pending_ = Frame{};
    const uint8_t channelByte = header_[4];
    auto channel = Channel::fromRawValue(channelByte);
    if (!channel) throw FrameCodec::Error::unknownChannel(channelByte);
    if (!accepts(*channel)) throw FrameCodec::Error::wrongDirection(*channel);
    frame.channel = *channel;
    frame.type = header_[5];
    out.push_back(std::move(frame));
}

// Consumes `bytes` up to the end or up to the end of one frame.
void FrameDecoder::cut(ByteView& bytes, std::vector<Frame>& out) {
    if (!receivingPayload_) {
        if (headerCount_ == 0 && bytes.size() >= size_t(FrameCodec::headerLength)) {
            const uint32_t length = loadUInt32BE(bytes.data());
            if (uint32_t(length - 2) <= uint32_t(FrameCodec::maxPayloadLength) && bytes.size() >= size_t(length) + 4) {
                // The whole frame is in the input: cut it out directly.
                std::copy_n(bytes.data(), header_.size(), header_.data());
                const uint8_t* payload = bytes.data() + FrameCodec::headerLength;
                pending_.payload.assign(payload, payload + (length - 2));
                bytes = bytes.subspan(size_t(length) + 4);
                return complete(out);
            }
        }
        const size_t take = std::min(bytes.size(), header_.size() - headerCount_);
        std::copy_n(bytes.data(), take, header_.data() + headerCount_);
        headerCount_ += take;
        bytes = bytes.subspan(take);
        if (headerCount_ < header_.size()) return;
        const uint32_t length = loadUInt32BE(header_.data());
        // The header stays, so every later call fails the same way.
        if (uint32_t(length - 2) > uint32_t(FrameCodec::maxPayloadLength))
            throw FrameCodec::Error::lengthOutOfRange(length);
        payloadLength_ = length - 2;
        receivingPayload_ = true;
        pending_.payload.clear();
        pending_.payload.reserve(std::min(payloadLength_, reserveAtOnce));
    }
    const size_t take = std::min(bytes.size(), payloadLength_ - pending_.payload.size());
    pending_.payload.insert(pending_.payload.end(), bytes.data(), bytes.data() + take);
    bytes = bytes.subspan(take);
    if (pending_.payload.size() == payloadLength_) complete(out);
}

void FrameDecoder::append(ByteView bytes, std::vector<Frame>& out) {
    if (!carried_.empty()) {
        Bytes carried = std::move(carried_);
        carried_.clear();
        ByteView rest(carried);
        try {
            while (!rest.empty())
                cut(rest, out);
        } catch (...) {
            carried_.assign(rest.begin(), rest.end());
            appendBytes(carried_, bytes);
            throw;
        }
    }
    // A header with a bad length is re-read, and refused again, with no new input.
    if (headerCount_ == header_.size() && !receivingPayload_) {
        ByteView none;
        cut(none, out);
    }
    try {
        while (!bytes.empty())
            cut(bytes, out);
    } catch (const FrameCodec::Error& error) {
        // Behind a refused frame the input stays for the next call; a bad length keeps its header in front.
        if (error.kind != FrameCodec::Error::Case::lengthOutOfRange) carried_.assign(bytes.begin(), bytes.end());
        throw;
    }
}

std::vector<Frame> FrameDecoder::append(ByteView bytes) {
    std::vector<Frame> frames;
    append(bytes, frames);
    return frames;
}

} // namespace kestrune
