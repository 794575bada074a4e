/*
 * Converts input events to frames and back. Encoding writes the header and the fixed-size fields
 * into a stack buffer, with a visitor choosing the body layout, then copies them and any text into
 * the payload. Decoding reads the same header, lets the frame's type byte choose the body, and
 * demands that nothing is left over. The payload doesn't carry its type, so the writer and the
 * reader must keep the same field order for each message.
 */
#include "KestruneKit/Wire/InputCodec.hpp"

#include "KestruneKit/Support/Utf8.hpp"
#include "KestruneKit/Wire/ByteReader.hpp"

#include <bit>

namespace kestrune {

using Error = InputCodec::Error;

// The description is built once, up front, so that what(), which is noexcept, only has to return
// stored text.
Error Error::make(Case kind, std::string description) {
    Error e;
    e.kind = kind;
    e.description_ = std::move(description);
    return e;
}

namespace {

// The description of a case with one unlabelled value: name(value).
std::string withValue(const char* name, const std::string& value) {
    return std::string(name) + "(" + value + ")";
}

} // namespace

Error Error::wrongChannel(Channel channel) {
    Error e = make(Case::wrongChannel, withValue("wrongChannel", channel.name()));
    e.channel = channel;
    return e;
}

Error Error::unknownType(uint8_t type) {
    Error e = make(Case::unknownType, withValue("unknownType", std::to_string(type)));
    e.type = type;
    return e;
}

// trailingBytes and textTooLong carry a byte count.
Error Error::withCount(Case kind, const char* name, int64_t count) {
    Error e = make(kind, withValue(name, std::to_string(count)));
    e.count = count;
    return e;
}

Error Error::trailingBytes(int64_t count) {
    return withCount(Case::trailingBytes, "trailingBytes", count);
}
Error Error::textTooLong(int64_t count) {
    return withCount(Case::textTooLong, "textTooLong", count);
}

Error Error::badEnum(std::string field, uint8_t value) {
    Error e = make(Case::badEnum, "badEnum(field: \"" + field + "\", value: " + std::to_string(value) + ")");
    // Moved only after the description above has read it.
    e.field = std::move(field);
    e.value = value;
    return e;
}

Error Error::truncated() {
    return make(Case::truncated, "truncated");
}
Error Error::invalidUTF8() {
    return make(Case::invalidUTF8, "invalidUTF8");
}

namespace {

// The header and any body but a text's bytes fit here, so a payload is allocated once and copied once.
struct Scratch {
    // 17 is the largest fixed body, a scroll: four floats (16 bytes) and the phase. A key takes 9
    // and a text's length 2. The writers below check no bounds, so a longer body needs a larger
    // array.
    uint8_t bytes[InputCodec::headerLength + 17];
    size_t size = 0;

    void u8(uint8_t v) { bytes[size++] = v; }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
};

struct BodyWriter {
    Scratch& out;
    const std::string*& text; // set for a text, whose bytes follow the scratch

    void operator()(const InputMessage::PointerMove& m) const {
        out.f32(m.x);
        out.f32(m.y);
    }
    void operator()(const InputMessage::PointerButton& m) const {
        out.f32(m.x);
        out.f32(m.y);
        // Buttons travel as the enumerator plus one, so 0 to 2 become 1 to 3; readBody subtracts
        // the one again.
        out.u8(static_cast<uint8_t>(static_cast<uint8_t>(m.button) + 1));
        out.u8(m.down ? 1 : 0);
    }
    void operator()(const InputMessage::Scroll& m) const {
        for (float v : {m.x, m.y, m.dx, m.dy})
            out.f32(v);
        out.u8(static_cast<uint8_t>(m.phase));
    }
    void operator()(const InputMessage::Key& m) const {
        out.u16(m.keyCode);
        out.u8(m.down ? 1 : 0);
        out.u16(m.modifiers.rawValue);
        out.u32(m.afterAudioSeq);
    }
    void operator()(const InputMessage::Text& m) const {
        // Checked before the cast below: 65,535 is the largest length a u16 holds, and 65,536
        // would be written as 0.
        if (static_cast<int64_t>(m.text.size()) > InputCodec::maxTextBytes)
            throw Error::textTooLong(static_cast<int64_t>(m.text.size()));
        if (!utf8::isValid(m.text)) throw Error::invalidUTF8();
        out.u16(static_cast<uint16_t>(m.text.size()));
        // Points into the event being encoded rather than copying, so the event must stay alive
        // until encode has appended the bytes.
        text = &m.text;
    }
    void operator()(const InputMessage::Magnify& m) const {
        for (float v : {m.x, m.y, m.scaleDelta})
            out.f32(v);
        out.u8(static_cast<uint8_t>(m.phase));
    }
};

float readFloat(ByteReader& r) {
    // Takes the bits as they are, with no range check: a NaN or an infinity reaches the caller.
    return std::bit_cast<float>(r.readUInt32());
}

ScrollPhase readPhase(ByteReader& r) {
    uint8_t raw = r.readUInt8();
    auto phase = scrollPhaseFromRawValue(raw);
    if (!phase) throw Error::badEnum("phase", raw);
    return *phase;
}

InputMessage readBody(ByteReader& r, uint8_t type) {
    switch (type) {
    case 1: {
        InputMessage::PointerMove m;
        m.x = readFloat(r);
        m.y = readFloat(r);
        return m;
    }
    case 2: {
        InputMessage::PointerButton m;
        m.x = readFloat(r);
        m.y = readFloat(r);
        uint8_t b = r.readUInt8();
        // Tested before the subtraction, since a 0 would otherwise fall below the first
        // enumerator.
        if (b < 1 || b > 3) throw Error::badEnum("button", b);
        m.button = static_cast<PointerButton>(b - 1);
        m.down = r.readUInt8() != 0;
        return m;
    }
    case 3: {
        InputMessage::Scroll m;
        m.x = readFloat(r);
        m.y = readFloat(r);
        m.dx = readFloat(r);
        m.dy = readFloat(r);
        m.phase = readPhase(r);
        return m;
    }
    case 4: {
        InputMessage::Key m;
        m.keyCode = r.readUInt16();
        m.down = r.readUInt8() != 0;
        m.modifiers.rawValue = r.readUInt16();
        m.afterAudioSeq = r.readUInt32();
        return m;
    }
    case 5: {
        uint16_t n = r.readUInt16();
        ByteView bytes = r.readBytes(n);
        if (!utf8::isValid(bytes)) throw Error::invalidUTF8();
        return InputMessage::Text{std::string(bytes.begin(), bytes.end())};
    }
    case 6: {
        InputMessage::Magnify m;
        m.x = readFloat(r);
        m.y = readFloat(r);
        m.scaleDelta = readFloat(r);
        m.phase = readPhase(r);
        return m;
    }
    default:
        // Reached only after the header has been read, so an unknown type with a payload shorter
        // than 12 bytes is reported as truncated instead.
        throw Error::unknownType(type);
    }
}

} // namespace

Frame InputCodec::encode(const InputEvent& event) {
    Scratch scratch;
    scratch.u32(event.seq);
    scratch.u64(event.clientTime);
    const std::string* text = nullptr;
    std::visit(BodyWriter{scratch, text}, event.message.value);
    Frame frame{Channel::input, event.message.type(), {}};
    // Null means the message is not a text. An empty text still sets the pointer and gives a
    // 14-byte payload: the header and a zero length.
    if (!text) {
        frame.payload.assign(scratch.bytes, scratch.bytes + scratch.size);
        return frame;
    }
    frame.payload.reserve(scratch.size + text->size());
    frame.payload.assign(scratch.bytes, scratch.bytes + scratch.size);
    frame.payload.insert(frame.payload.end(), text->begin(), text->end());
    return frame;
}

InputEvent InputCodec::decode(const Frame& frame) {
    if (frame.channel != Channel::input) throw Error::wrongChannel(frame.channel);
    ByteReader r(frame.payload);
    try {
        InputEvent event;
        event.seq = r.readUInt32();
        event.clientTime = r.readUInt64();
        event.message = readBody(r, frame.type);
        // The body must end exactly at the payload's end: a key message is 12 + 9 = 21 bytes, so
        // 22 bytes give trailingBytes(1). This Error is not a ByteReadError and passes the handler
        // below unchanged.
        if (r.remaining() > 0) throw Error::trailingBytes(r.remaining());
        return event;
    } catch (const ByteReadError&) {
        // Translates the reader's own exception, so a short header, body or text reaches the
        // caller as an InputCodec error.
        throw Error::truncated();
    }
}

} // namespace kestrune
