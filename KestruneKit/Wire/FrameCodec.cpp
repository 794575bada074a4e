#include "KestruneKit/Wire/FrameCodec.hpp"

#include <cstring>

namespace kestrune {

const char* Channel::name() const {
    switch (value_) {
    case control: return "control";
    case video: return "video";
    case input: return "input";
    case micAudio: return "micAudio";
    case systemAudio: return "systemAudio";
    case clipboard: return "clipboard";
    }
    return "unknown";
}

const char* directionName(Channel::Direction direction) {
    switch (direction) {
    case Channel::Direction::clientToHost: return "clientToHost";
    case Channel::Direction::hostToClient: return "hostToClient";
    case Channel::Direction::both: return "both";
    }
    return "unknown";
}

const char* FrameCodec::Error::what() const noexcept {
    switch (kind) {
    case Case::payloadTooLong: return "FrameCodec.Error.payloadTooLong";
    case Case::lengthOutOfRange: return "FrameCodec.Error.lengthOutOfRange";
    case Case::unknownChannel: return "FrameCodec.Error.unknownChannel";
    case Case::wrongDirection: return "FrameCodec.Error.wrongDirection";
    }
    return "FrameCodec.Error";
}

void FrameCodec::encodeAppending(const Frame& frame, Bytes& out) {
    const auto count = static_cast<int64_t>(frame.payload.size());
    if (count > maxPayloadLength) throw Error::payloadTooLong(count);
    out.reserve(out.size() + frame.payload.size() + headerLength);
    appendUInt32BE(out, static_cast<uint32_t>(count + 2));
    out.push_back(frame.channel.rawValue());
    out.push_back(frame.type);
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

void FrameDecoder::compact() {
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 65536 && start_ * 2 > buffer_.size()) {
        // Move the tail down only when the consumed part dominates, keeping appends amortised linear.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
}

std::vector<Frame> FrameDecoder::append(ByteView bytes) {
    compact();
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::vector<Frame> frames;
    for (;;) {
        const size_t available = buffer_.size() - start_;
        if (available < static_cast<size_t>(FrameCodec::headerLength)) break;
        const uint8_t* header = buffer_.data() + start_;
        const uint32_t length = loadUInt32BE(header);
        if (uint32_t(length - 2) > uint32_t(FrameCodec::maxPayloadLength)) {
            compact();
            throw FrameCodec::Error::lengthOutOfRange(length);
        }
        if (available < size_t(length) + 4) break;
        const uint8_t channelByte = header[4];
        const uint8_t type = header[5];
        const uint8_t* payload = header + 6;
        const size_t payloadLength = length - 2;
        start_ += size_t(length) + 4;
        auto channel = Channel::fromRawValue(channelByte);
        if (!channel) {
            compact();
            throw FrameCodec::Error::unknownChannel(channelByte);
        }
        if (!accepts(*channel)) {
            compact();
            throw FrameCodec::Error::wrongDirection(*channel);
        }
        frames.push_back(Frame{*channel, type, Bytes(payload, payload + payloadLength)});
    }
    compact();
    return frames;
}

}  // namespace kestrune
