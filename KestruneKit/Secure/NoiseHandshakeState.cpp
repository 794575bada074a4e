/*
 * Runs a Noise XX or IK handshake by walking a table of tokens, one row for each message. Writing
 * and reading handle the same tokens in the same order, so both sides feed the same keys and
 * fields into the symmetric state and reach the same hash. Messages alternate, starting with the
 * initiator, and a call out of turn throws. After the last message the state is split into the two
 * transport ciphers, which transportStates hands out.
 */
#include "KestruneKit/Secure/NoiseHandshakeState.hpp"

#include "KestruneKit/Secure/NoiseError.hpp"

namespace kestrune {

namespace {

using enum NoiseToken;

// One inner list for each message, in sending order: XX takes three messages and IK two. The order
// of tokens matters, because a DH token changes the key under which the fields after it are
// encrypted.
const std::vector<std::vector<NoiseToken>>& messagePatterns(NoisePattern pattern) {
    static const std::vector<std::vector<NoiseToken>> xxMessages = {{e}, {e, ee, s, es}, {s, se}};
    static const std::vector<std::vector<NoiseToken>> ikMessages = {{e, es, s, ss}, {e, ee, se}};
    return pattern == NoisePattern::xx ? xxMessages : ikMessages;
}

constexpr size_t publicKeyLength = X25519PrivateKey::keyLength;

} // namespace

const Bytes& NoiseHandshakeState::prologue() {
    static const Bytes bytes = bytesOf("Quorvalen/1");
    return bytes;
}

NoiseHandshakeState::NoiseHandshakeState(NoisePattern pattern, bool initiator, X25519PrivateKey staticKey,
                                         std::optional<Bytes> remoteStaticPublicKey, ByteView prologue)
    : symmetric_(pattern.protocolName()), pattern_(pattern), initiator_(initiator), staticKey_(std::move(staticKey)),
      remoteStaticPublicKey_(std::move(remoteStaticPublicKey)) {
    // Both sides must mix in the same prologue. The hash is the associated data of each encrypted
    // field, so a difference makes the first decryption under a key fail.
    symmetric_.mixHash(prologue);
    if (pattern == NoisePattern::ik) {
        // Pre-message "<- s": the responder's static key is known to both before message 1.
        if (!initiator_) {
            symmetric_.mixHash(staticKey_.publicKey());
        } else {
            if (!remoteStaticPublicKey_) throw NoiseError(NoiseError::Case::missingRemoteStatic);
            symmetric_.mixHash(*remoteStaticPublicKey_);
        }
    }
}

bool NoiseHandshakeState::isMyTurnToWrite() const {
    if (isComplete()) return false;
    // Messages 0 and 2 belong to the initiator, message 1 to the responder.
    return (messageIndex_ % 2 == 0) == initiator_;
}

const std::vector<NoiseToken>& NoiseHandshakeState::currentTokens() const {
    // The index must be below the number of messages; writeMessage and readMessage turn away a
    // completed handshake before they get here. The tables are static, so the reference stays
    // valid.
    return messagePatterns(pattern_)[size_t(messageIndex_)];
}

bool NoiseHandshakeState::isLastMessage() const {
    return size_t(messageIndex_) + 1 == messagePatterns(pattern_).size();
}

X25519PrivateKey NoiseHandshakeState::nextEphemeral() {
    // Fixed keys, when present, are used up front to back, one for each e token written; after
    // that the keys are random.
    if (fixedEphemerals_.empty()) return X25519PrivateKey::generate();
    const SecretBytes raw = std::move(fixedEphemerals_.front());
    fixedEphemerals_.erase(fixedEphemerals_.begin());
    return X25519PrivateKey(raw);
}

// The first letter of a DH token names the initiator's key and the second the responder's. For es
// the initiator combines its ephemeral private key with the responder's static public key, and the
// responder its static private key with the initiator's ephemeral public key; both get the same
// secret.
void NoiseHandshakeState::performDH(NoiseToken token) {
    const X25519PrivateKey* local = nullptr;
    const std::optional<Bytes>* remote = nullptr;
    const X25519PrivateKey* ephemeral = ephemeral_ ? &*ephemeral_ : nullptr;
    switch (token) {
    case ee:
        local = ephemeral;
        remote = &remoteEphemeral_;
        break;
    case es:
        local = initiator_ ? ephemeral : &staticKey_;
        remote = initiator_ ? &remoteStaticPublicKey_ : &remoteEphemeral_;
        break;
    case se:
        local = initiator_ ? &staticKey_ : ephemeral;
        remote = initiator_ ? &remoteEphemeral_ : &remoteStaticPublicKey_;
        break;
    case ss:
        local = &staticKey_;
        remote = &remoteStaticPublicKey_;
        break;
    case e:
    case s:
        return;
    }
    // Either missing half gives this error, an ephemeral not yet made or received as well as an
    // absent static key.
    if (!local || !remote->has_value()) throw NoiseError(NoiseError::Case::missingRemoteStatic);
    std::optional<SymmetricKey> shared;
    try {
        shared = local->sharedSecret(**remote);
    } catch (const Crypto::Error&) {
        throw NoiseError(NoiseError::Case::invalidPublicKey);
    }
    symmetric_.mixKey(shared->bytes());
}

void NoiseHandshakeState::finishMessage() {
    // Read before the increment, since isLastMessage depends on messageIndex_.
    const bool last = isLastMessage();
    ++messageIndex_;
    if (!last) return;
    // Taken after the last payload was mixed in, so the hash covers the whole handshake.
    handshakeHash_ = symmetric_.handshakeHash();
    transport_ = symmetric_.split();
}

Bytes NoiseHandshakeState::writeMessage(ByteView payload) {
    if (isComplete()) throw NoiseError(NoiseError::Case::handshakeAlreadyComplete);
    if (!isMyTurnToWrite()) throw NoiseError(NoiseError::Case::handshakeNotComplete);
    Bytes message;
    // EncryptAndHash: the hash covers the field exactly as sent.
    auto encryptAndHash = [&](ByteView plaintext) {
        // The message already holds earlier fields; only the bytes from here on are new and go
        // into the hash.
        const size_t start = message.size();
        symmetric_.cipher().encryptAppending(symmetric_.handshakeHash(), plaintext, message);
        symmetric_.mixHash(ByteView(message).subspan(start));
    };
    for (NoiseToken token : currentTokens()) {
        switch (token) {
        case e:
            ephemeral_ = nextEphemeral();
            appendBytes(message, ephemeral_->publicKey());
            symmetric_.mixHash(ephemeral_->publicKey());
            break;
        case s:
            encryptAndHash(staticKey_.publicKey());
            break;
        default:
            performDH(token);
            break;
        }
    }
    // The payload is always written, even when empty. Under a key it then still adds a tag: XX
    // message 2 with an empty payload is 32 + 48 + 16 = 96 bytes. In XX message 1 there is no key
    // yet, so the payload travels in clear.
    encryptAndHash(payload);
    finishMessage();
    return message;
}

// Fields enter the hash and keys as they are read, while the message index moves only at the end.
// A throw part way therefore leaves a state that no longer matches the peer's, and the handshake
// cannot go on with it.
Bytes NoiseHandshakeState::readMessage(ByteView message) {
    if (isComplete()) throw NoiseError(NoiseError::Case::handshakeAlreadyComplete);
    if (isMyTurnToWrite()) throw NoiseError(NoiseError::Case::handshakeNotComplete);
    ByteView rest = message;
    auto take = [&](size_t length) {
        if (rest.size() < length) throw NoiseError(NoiseError::Case::handshakeMessageTruncated);
        const ByteView part = rest.first(length);
        rest = rest.subspan(length);
        return part;
    };
    // DecryptAndHash: decrypt under the current hash, then hash the field as received.
    auto decryptAndHash = [&](ByteView field) {
        Bytes plaintext = symmetric_.cipher().decrypt(symmetric_.handshakeHash(), field);
        symmetric_.mixHash(field);
        return plaintext;
    };
    for (NoiseToken token : currentTokens()) {
        switch (token) {
        case e: {
            const ByteView key = take(publicKeyLength);
            // Copied, because the view points into the caller's message and later DH tokens need
            // the key.
            remoteEphemeral_ = Bytes(key.begin(), key.end());
            symmetric_.mixHash(key);
            break;
        }
        case s: {
            // In both patterns a DH token comes before s, so the key arrives encrypted and takes
            // 32 + 16 = 48 bytes.
            const size_t length = publicKeyLength + (symmetric_.cipher().hasKey() ? NoiseCipherState::tagLength : 0);
            Bytes key = decryptAndHash(take(length));
            if (key.size() != publicKeyLength) throw NoiseError(NoiseError::Case::invalidPublicKey);
            remoteStaticPublicKey_ = std::move(key);
            break;
        }
        default:
            performDH(token);
            break;
        }
    }
    // Whatever the tokens left over is the payload. Under a key, fewer than 16 bytes left throws
    // ciphertextTooShort, so a message cut off here is not taken for an empty payload.
    Bytes payload = decryptAndHash(rest);
    finishMessage();
    return payload;
}

NoiseTransportStates NoiseHandshakeState::transportStates() const {
    if (!transport_) throw NoiseError(NoiseError::Case::handshakeNotComplete);
    if (initiator_) return {transport_->first, transport_->second};
    // Swapped for the responder, so that each side's first state is the other side's second and
    // the two directions use different keys.
    return {transport_->second, transport_->first};
}

} // namespace kestrune
