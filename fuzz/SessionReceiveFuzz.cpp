// The whole receive path of a host's SessionConnection (records → frames → in-band rekey) over the real Noise
// cipher, without threads. The input describes what a client writes: frames of any channel, type and length,
// rekey notices (after which the client's sending key changes, as a real client's does), raw bytes, and where
// its writes are cut. While the stream is well-formed every frame must arrive unchanged and in order; whatever
// the input, the receiver may only fail with a declared error.
#include "KestruneKit/Secure/NoiseError.hpp"
#include "KestruneKit/Secure/NoiseRecordCipher.hpp"
#include "KestruneKit/Transport/SessionReceiver.hpp"
#include "KestruneKit/Wire/ControlChannel.hpp"

#include <cstdlib>
#include <deque>

using namespace kestrune;

namespace {
const SymmetricKey key(Bytes(32, 0x22));
const RekeyPolicy policy(268'435'456, 900);

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    size_t number(size_t limit) { return limit == 0 ? 0 : ((size_t(byte()) << 8) | byte()) % (limit + 1); }
};

bool acceptedByHost(const Frame& frame) {
    return frame.channel != Channel::systemAudio; // video passes: the host reads keyframe requests on it
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto client = std::make_shared<NoiseRecordCipher>(NoiseCipherState(key), NoiseCipherState(key), policy, 0);
    auto host = std::make_shared<NoiseRecordCipher>(NoiseCipherState(key), NoiseCipherState(key), policy, 0);
    RecordLayer clientRecords(client);
    SessionReceiver receiver(host, Channel::Direction::clientToHost);
    Input in{data, size};
    std::deque<Frame> expected;
    std::vector<Frame> received;
    Bytes pending;
    bool wellFormed = true;
    bool failed = false;

    auto deliver = [&](size_t count) {
        if (failed) return;
        received.clear();
        try {
            receiver.process(ByteView(pending).first(count), received);
        } catch (const NoiseError&) {
            failed = true;
        } catch (const RecordLayer::Error&) {
            failed = true;
        } catch (const FrameCodec::Error&) {
            failed = true;
        }
        pending.erase(pending.begin(), pending.begin() + ptrdiff_t(count));
        if (failed) {
            if (wellFormed) std::abort(); // a well-formed stream never fails
            return;
        }
        for (auto& frame : received) {
            if (!wellFormed) continue;
            if (expected.empty() || !(expected.front() == frame)) std::abort();
            expected.pop_front();
        }
    };

    while (!in.empty()) {
        switch (in.byte() % 5) {
        case 0:
        case 1: { // one frame, sealed as the connection seals it
            const uint8_t channel = in.byte() % 8;
            Frame frame{Channel::control, in.byte(), Bytes(in.number(70'000), in.byte())};
            Bytes encoded;
            appendUInt32BE(encoded, uint32_t(frame.payload.size() + 2));
            encoded.push_back(channel);
            encoded.push_back(frame.type);
            clientRecords.sealAppending(encoded, frame.payload, pending);
            auto known = Channel::fromRawValue(channel);
            if (!known || !acceptedByHost(Frame{*known, 0, {}})) {
                wellFormed = false;
                break;
            }
            frame.channel = *known;
            // A control frame of the rekey type switches the host's key; the client here does not follow it.
            if (ControlChannel::rekeyRecordIndex(frame)) wellFormed = false;
            expected.push_back(std::move(frame));
            break;
        }
        case 2: { // a rekey notice in the same write as what follows, then the client's new key
            const Frame notice = ControlChannel::rekey(client->nextSendingRecordIndex() + 1);
            clientRecords.sealAppending(FrameCodec::encode(notice), pending);
            client->rekeySending();
            expected.push_back(notice);
            break;
        }
        case 3: { // raw bytes from the input
            const size_t count = std::min<size_t>(in.byte() % 64, in.size - in.at);
            pending.insert(pending.end(), in.data + in.at, in.data + in.at + count);
            in.at += count;
            wellFormed = false;
            break;
        }
        case 4: // the client's write so far arrives, cut where the input says
            deliver(in.number(pending.size()));
            break;
        }
    }
    deliver(pending.size());
    if (wellFormed && !expected.empty()) std::abort(); // every frame sent arrived
    return 0;
}
