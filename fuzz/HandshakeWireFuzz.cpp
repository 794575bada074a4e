// Both handshakes against a genuine peer whose wire bytes the input edits, on one thread and without a timer
// thread: the host answers a real initiator (XX through the encrypted third message, IK from its encrypted first
// message) and the client a real responder (through the sealed pairing result). The input also picks the chunking,
// the payloads, the user's decision and whether the host knows the client. Arbitrary bytes also go through the
// handshake's own parsers and the frame reader. Every outcome must be a value or a declared error, and unedited
// messages must give a session.
#include "Finding.hpp"
#include "KestruneKit/Secure/HandshakeMessages.hpp"
#include "KestruneKit/Secure/HandshakeReader.hpp"
#include "KestruneKit/Secure/InMemoryPairingStore.hpp"
#include "KestruneKit/Secure/NoiseError.hpp"
#include "KestruneKit/Secure/SecureSessionClient.hpp"
#include "KestruneKit/Secure/SecureSessionError.hpp"
#include "KestruneKit/Secure/SecureSessionHost.hpp"

#include <deque>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

// The input, read front to back; zeros once it runs out.
class Script {
public:
    explicit Script(ByteView input) : input_(input) {}
    uint8_t byte() { return at_ < input_.size() ? input_[at_++] : 0; }
    Bytes bytes(size_t count) {
        count = std::min(count, input_.size() - at_);
        Bytes out(input_.begin() + at_, input_.begin() + at_ + count);
        at_ += count;
        return out;
    }

    // One message of the genuine peer as the input edits it: unchanged, one byte flipped, cut short, or with
    // bytes appended. Remembers whether anything changed.
    Bytes edit(Bytes wire) {
        switch (byte() % 4) {
        case 1:
            if (!wire.empty()) {
                uint8_t flip = byte() | 1;
                wire[byte() % wire.size()] ^= flip;
                edited = true;
            }
            break;
        case 2:
            wire.resize(std::min<size_t>(wire.size(), byte()));
            edited = true;
            break;
        case 3: {
            Bytes extra = bytes(byte() % 16);
            edited = edited || !extra.empty();
            appendBytes(wire, extra);
            break;
        }
        default:
            break;
        }
        return wire;
    }

    bool edited = false;

private:
    ByteView input_;
    size_t at_ = 0;
};

// A time-out that never fires: the handshakes run on the fuzzer's thread alone.
class NeverTimer final : public HandshakeTimer {
public:
    uint64_t now() override { return 0; }
    Id schedule(std::chrono::nanoseconds, Task) override { return ++last_; }
    bool cancel(Id) override { return true; }

private:
    Id last_ = 0;
};

// The peer's side of a stream: what it queued is handed out in chunks the input sizes; what the handshake
// sends goes to `onReceived`, which may queue the peer's answer.
class ScriptedPeer final : public TransportStream {
public:
    ScriptedPeer(Script& script, std::function<void(ScriptedPeer&, ByteView)> onReceived)
        : script_(script), onReceived_(std::move(onReceived)) {}

    void queue(ByteView bytes) { appendBytes(outgoing_, bytes); }

    TransportCapabilities capabilities() const override { return {}; }
    void send(ByteView bytes) override {
        if (closed_) throw SecureSessionError::streamClosed();
        onReceived_(*this, bytes);
    }
    int64_t queuedByteCount() const override { return 0; }
    std::optional<Bytes> receive() override {
        if (closed_ || outgoing_.empty()) return std::nullopt;
        size_t length = std::min<size_t>(outgoing_.size(), 1 + script_.byte() % 64);
        Bytes chunk(outgoing_.begin(), outgoing_.begin() + static_cast<ptrdiff_t>(length));
        outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<ptrdiff_t>(length));
        return chunk;
    }
    void close() override { closed_ = true; }
    std::string remoteDescription() const override { return "fuzz"; }

private:
    Script& script_;
    std::function<void(ScriptedPeer&, ByteView)> onReceived_;
    Bytes outgoing_;
    bool closed_ = false;
};

// Frames of a byte stream, as they complete.
class FrameCutter {
public:
    std::vector<Bytes> append(ByteView bytes) {
        appendBytes(buffer_, bytes);
        std::vector<Bytes> frames;
        while (buffer_.size() >= 2 && buffer_.size() >= 2 + size_t(loadUInt16BE(buffer_.data()))) {
            size_t length = loadUInt16BE(buffer_.data());
            frames.emplace_back(buffer_.begin() + 2, buffer_.begin() + 2 + static_cast<ptrdiff_t>(length));
            buffer_.erase(buffer_.begin(), buffer_.begin() + 2 + static_cast<ptrdiff_t>(length));
        }
        return frames;
    }

private:
    Bytes buffer_;
};

const DeviceIdentity& hostIdentity() {
    static const DeviceIdentity identity(X25519PrivateKey(Bytes(32, 0x42)));
    return identity;
}
const DeviceIdentity& clientIdentity() {
    static const DeviceIdentity identity(X25519PrivateKey(Bytes(32, 0x24)));
    return identity;
}

void fuzzParsers(ByteView input) {
    try {
        SecureSession::parsePairingResult(input);
    } catch (const SecureSessionError&) {
    }
    try {
        SecureSession::parseRefusal(input);
    } catch (const SecureSessionError&) {
    }
    HandshakePayload::decode(input);
    Script chunks(input);
    HandshakeReader reader(std::make_shared<ScriptedPeer>(chunks, [](ScriptedPeer&, ByteView) {}));
    // The reader's stream hands out the input itself.
    auto stream = std::make_shared<ScriptedPeer>(chunks, [](ScriptedPeer&, ByteView) {});
    stream->queue(input);
    HandshakeReader framed(stream);
    try {
        framed.readByte();
        for (;;)
            framed.readFrame();
    } catch (const SecureSessionError&) {
    }
}

// The host against a real initiator.
void fuzzHost(Script& script) {
    const uint8_t mode = script.byte();
    const NoisePattern pattern = mode & 1 ? NoisePattern::ik : NoisePattern::xx;
    const bool known = mode & 2;
    const auto decision = static_cast<PairingDecision>((mode >> 2) % 4);
    const Bytes payload = script.bytes(script.byte() % 48);

    std::optional<Bytes> pinned;
    if (pattern == NoisePattern::ik) pinned = hostIdentity().publicKey();
    NoiseHandshakeState client(pattern, true, clientIdentity().privateKey(), pinned, NoiseHandshakeState::prologue());
    FrameCutter fromHost;
    auto stream = std::make_shared<ScriptedPeer>(script, [&](ScriptedPeer& peer, ByteView bytes) {
        for (const Bytes& frame : fromHost.append(bytes)) {
            if (pattern != NoisePattern::xx || client.messageIndex() != 1) continue; // only message 2 is answered
            try {
                client.readMessage(frame);
                peer.queue(script.edit(SecureSession::frame(client.writeMessage(payload))));
            } catch (const NoiseError&) {
            }
        }
    });
    Bytes first{pattern.rawValue()};
    if (mode & 0x40) {
        first[0] = script.byte();
        script.edited = script.edited || first[0] != pattern.rawValue();
    }
    appendBytes(
        first, SecureSession::frame(client.writeMessage(pattern == NoisePattern::ik ? ByteView(payload) : ByteView())));
    stream->queue(script.edit(first));

    auto store = std::make_shared<InMemoryPairingStore>();
    if (known) store->save(PairingRecord(clientIdentity().publicKey(), "pad", WallDate{1}, WallDate{1}));
    auto gate = std::make_shared<PairingGate>(PairingGate::Configuration{1e9, INT64_MAX, INT64_MAX, 60});
    gate->openWindow(0);
    auto confirm = [decision](const PairingRequest&) {
        Completion<PairingDecision> answer;
        answer.resume(decision);
        return answer;
    };
    bool succeeded = false;
    try {
        SecureSession session = SecureSessionHost::handshake(stream, hostIdentity(), "host", "fuzz", store, gate,
                                                             confirm, 10s, std::make_shared<NeverTimer>());
        succeeded = true;
        if (session.peer.publicKey != clientIdentity().publicKey()) finding("host session with another key");
        if (session.pattern == NoisePattern::xx && !store->isPaired(clientIdentity().publicKey()))
            finding("pairing not stored");
    } catch (const SecureSessionError&) {
    } catch (const NoiseError&) {
    } catch (const PairingGate::Rejection&) {
    }
    bool expected = pattern == NoisePattern::ik || decision == PairingDecision::accepted;
    if (!script.edited && expected && !succeeded) finding("host refused genuine messages");
}

// The client against a real responder.
void fuzzClient(Script& script) {
    const uint8_t mode = script.byte();
    const bool pinning = mode & 1;
    const Bytes hostPayload = script.bytes(script.byte() % 32);
    const bool accepted = !(mode & 2);
    const Bytes resultText = script.bytes(mode & 2 ? script.byte() % 24 : 0);

    NoiseHandshakeState host(pinning ? NoisePattern::ik : NoisePattern::xx, false, hostIdentity().privateKey(),
                             std::nullopt, NoiseHandshakeState::prologue());
    FrameCutter fromClient;
    bool selectorSeen = false;
    auto stream = std::make_shared<ScriptedPeer>(script, [&](ScriptedPeer& peer, ByteView bytes) {
        if (!selectorSeen && !bytes.empty()) {
            selectorSeen = true;
            bytes = bytes.subspan(1);
        }
        for (const Bytes& frame : fromClient.append(bytes)) {
            try {
                host.readMessage(frame);
                if (host.isMyTurnToWrite()) {
                    peer.queue(script.edit(SecureSession::frame(host.writeMessage(hostPayload))));
                } else if (host.isComplete()) { // XX message 3: the user's decision follows, sealed
                    NoiseRecordCipher cipher(host, RekeyPolicy(268'435'456, 900));
                    std::string text(resultText.begin(), resultText.end());
                    peer.queue(
                        script.edit(SecureSession::frame(cipher.seal(SecureSession::pairingResult(accepted, text)))));
                }
            } catch (const NoiseError&) {
            }
        }
    });
    std::optional<Bytes> pinned;
    if (pinning) pinned = hostIdentity().publicKey();
    bool succeeded = false;
    try {
        SecureSession session = SecureSessionClient::handshake(stream, clientIdentity(), "pad", pinned, "host",
                                                               std::make_shared<InMemoryPairingStore>(), nullptr, 10s,
                                                               std::make_shared<NeverTimer>());
        succeeded = true;
        if (session.peer.publicKey != hostIdentity().publicKey()) finding("client session with another key");
    } catch (const SecureSessionError&) {
    } catch (const NoiseError&) {
    }
    if (!script.edited && (pinning || accepted) && !succeeded) finding("client refused genuine messages");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteView input(data, size);
    fuzzParsers(input);
    Script script(input);
    if (script.byte() & 1)
        fuzzClient(script);
    else
        fuzzHost(script);
    return 0;
}
