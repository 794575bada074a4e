#pragma once

#include "KestruneKit/Secure/NoiseHandshakeState.hpp"
#include "KestruneKit/Secure/NoiseRecordCipher.hpp"
#include "KestruneKit/Secure/SessionPeer.hpp"
#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Wire/Reasons.hpp"
#include "KestruneKit/Transport/TransportStream.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

namespace kestrune {

// The result of a completed handshake, and the bytes both drivers exchange around the Noise messages.
struct SecureSession {
    std::shared_ptr<NoiseRecordCipher> cipher;
    SessionPeer peer;
    NoisePattern pattern = NoisePattern::xx;
    Bytes handshakeHash;
    std::string shortAuthenticationString;
    bool didPair = false;
    Bytes leftover; // received after the last handshake frame; the secured connection opens these first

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

    // Waits `duration` unless `cancel` is requested first; true when the whole time passed.
    using Sleep = std::function<bool(std::chrono::nanoseconds duration, std::stop_token cancel)>;
    // The handshake; its token is requested once the time-out has fired, so a step that completes late (a
    // pairing decision) can tell that its outcome is no longer wanted.
    using Operation = std::function<SecureSession(std::stop_token timedOut)>;

    // Runs `operation` on the calling thread against a sleeper. When the sleeper wins, the time-out is claimed,
    // the token requested and the stream closed, so the operation's next read or send fails; the race returns
    // only once the operation has ended, and then throws handshakeTimedOut. Whichever side ended first decides
    // the result; the other's is dropped. `sleep` defaults to sleepContinuously.
    static SecureSession withTimeout(std::chrono::nanoseconds duration, const std::shared_ptr<TransportStream>& stream,
                                     const Operation& operation, const Sleep& sleep = {});

    // A sleep on the boot clock, which keeps counting while the machine is suspended.
    static bool sleepContinuously(std::chrono::nanoseconds duration, std::stop_token cancel);
};

} // namespace kestrune
