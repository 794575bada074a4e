#pragma once

#include "KestruneKit/Secure/HandshakeTimer.hpp"
#include "KestruneKit/Secure/NoiseHandshakeState.hpp"
#include "KestruneKit/Secure/NoiseRecordCipher.hpp"
#include "KestruneKit/Secure/SessionPeer.hpp"
#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Transport/TransportStream.hpp"
#include "KestruneKit/Wire/Reasons.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace kestrune {

// A handshake's view of its time-out race.
class HandshakeRace {
public:
    // Claims the outcome for the handshake in one step with the time-out's own claim: afterwards the time-out
    // can no longer fire. False when it already has (the stream is closed or about to be).
    virtual bool claim() = 0;
    virtual bool timedOut() = 0;
    // Moves the time-out to `fromStart` after the race began; nothing once either side has claimed.
    virtual void extend(std::chrono::nanoseconds fromStart) = 0;

protected:
    ~HandshakeRace() = default;
};

// The result of a completed handshake, and the bytes both drivers exchange around the Noise messages.
struct SecureSession {
    std::shared_ptr<NoiseRecordCipher> cipher;
    SessionPeer peer;
    NoisePattern pattern = NoisePattern::xx;
    Bytes handshakeHash;
    std::string shortAuthenticationString;
    bool didPair = false;
    Bytes leftover; // received after the last handshake frame; the secured connection opens these first
    // The store's error when a known peer's last-seen date could not be saved. The session goes on (a full disk
    // must not lock out every paired tablet); the caller logs it.
    std::optional<std::string> lastSeenUpdateFailure;

    // The reasons a client accepts in a refusal before the handshake.
    static const std::set<RejectionReason>& refusableReasons();
    // The smallest first reply of the responder over both patterns (48): shorter replies are refusals.
    static int64_t minimumResponseLength();

    // A handshake frame: 16-bit big-endian length, then the content (at most 65,535 bytes).
    static Bytes frame(ByteView content);
    // flag (1 accepted, 0 refused), 16-bit text length, UTF-8 text (at most 65,535 bytes).
    static Bytes pairingResult(bool accepted, const std::string& text);
    // Throws SecureSessionError::malformedPairingResult for a body shorter than its header says. Invalid UTF-8
    // becomes U+FFFD; bytes after the text are ignored; any flag but 1 means refused.
    static std::pair<bool, std::string> parsePairingResult(ByteView body);
    // The frame the host sends in place of its first handshake message.
    static Bytes refusal(RejectionReason reason);
    // Absent when the content is long enough to be a handshake reply; throws malformedRefusal for anything
    // else that is not a refusal for a refusable reason.
    static std::optional<RejectionReason> parseRefusal(ByteView content);

    // The handshake; the race hands it its own view of the time-out.
    using Operation = std::function<SecureSession(HandshakeRace& race)>;

    // Runs `operation` on the calling thread against a time-out on `timer` (the process's shared timer when
    // null). When the time-out wins it claims the outcome, then closes the stream, so the operation's next read
    // or send fails; the race returns only once the operation has ended and the stream is closed, and then
    // throws handshakeTimedOut. Whichever side claimed first decides the result; the other's is dropped.
    static SecureSession withTimeout(std::chrono::nanoseconds duration, const std::shared_ptr<TransportStream>& stream,
                                     const Operation& operation, std::shared_ptr<HandshakeTimer> timer = {});
};

} // namespace kestrune
