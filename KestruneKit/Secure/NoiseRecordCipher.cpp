/*
 * Encrypts outgoing and decrypts incoming records with two separate cipher states, one per
 * direction, taken from a completed handshake or passed in. Sealing, opening and rekeying hold one
 * lock and first check the failure flag, which a failed open sets and nothing clears. The
 * allocating calls run through the appending ones. Sealing also advances the counters that
 * needsRekey weighs against the policy; needsRekey only reports, so a rekey happens when the
 * caller asks for it.
 */
#include "KestruneKit/Secure/NoiseRecordCipher.hpp"

#include "KestruneKit/Secure/NoiseError.hpp"
#include "KestruneKit/Support/MonotonicClock.hpp"

#include <algorithm>

namespace kestrune {

NoiseRecordCipher::NoiseRecordCipher(const NoiseHandshakeState& handshake, RekeyPolicy policy)
    : policy_(policy), lastRekeyAt_(0) {
    NoiseTransportStates states = handshake.transportStates();
    sending_ = std::move(states.sending);
    receiving_ = std::move(states.receiving);
    lastRekeyAt_ = MonotonicClock::now();
}

NoiseRecordCipher::NoiseRecordCipher(NoiseCipherState sending, NoiseCipherState receiving, RekeyPolicy policy,
                                     uint64_t now)
    : policy_(policy), sending_(std::move(sending)), receiving_(std::move(receiving)), lastRekeyAt_(now) {}

void NoiseRecordCipher::throwIfPoisoned() const {
    if (failed_) throw NoiseError(NoiseError::Case::decryptionFailed);
}

void NoiseRecordCipher::sealAppending(ByteView plaintext, Bytes& out) {
    sealAppending(plaintext, {}, out);
}

void NoiseRecordCipher::sealAppending(ByteView first, ByteView second, Bytes& out) {
    MutexLock guard(lock_);
    throwIfPoisoned();
    // The counters move only after encryption returns, so a throw here leaves them unchanged and,
    // unlike a failed open, does not poison the cipher.
    sending_.encryptAppending({}, first, second, out);
    ++sentRecords_;
    ++recordsSinceRekey_;
}

void NoiseRecordCipher::openAppending(ByteView ciphertext, Bytes& out) {
    MutexLock guard(lock_);
    throwIfPoisoned();
    try {
        receiving_.decryptAppending({}, ciphertext, out);
    } catch (...) {
        failed_ = true;
        throw;
    }
}

ByteView NoiseRecordCipher::openView(ByteView ciphertext, Bytes& scratch) {
    MutexLock guard(lock_);
    throwIfPoisoned();
    // Raising the size to at least the 16-byte tag keeps the unsigned subtraction from wrapping:
    // 10 bytes give room 0, 116 give 100.
    const size_t room = std::max(ciphertext.size(), NoiseCipherState::tagLength) - NoiseCipherState::tagLength;
    if (scratch.size() < room) scratch.resize(std::max(room, size_t(recordPlaintextLimit)));
    try {
        // The view points into `scratch`, so the next openView on the same buffer overwrites it.
        return ByteView(scratch.data(), receiving_.decryptInto({}, ciphertext, scratch.data()));
    } catch (...) {
        failed_ = true;
        throw;
    }
}

Bytes NoiseRecordCipher::seal(ByteView plaintext) {
    Bytes out;
    out.reserve(plaintext.size() + NoiseCipherState::tagLength);
    sealAppending(plaintext, out);
    return out;
}

Bytes NoiseRecordCipher::open(ByteView ciphertext) {
    Bytes out;
    openAppending(ciphertext, out);
    return out;
}

void NoiseRecordCipher::rekeySending() {
    MutexLock guard(lock_);
    throwIfPoisoned();
    sending_.rekey();
    // Only a sending rekey restarts the count and the clock; sentRecords_ runs on across rekeys.
    recordsSinceRekey_ = 0;
    lastRekeyAt_ = MonotonicClock::now();
}

void NoiseRecordCipher::rekeyReceiving() {
    MutexLock guard(lock_);
    throwIfPoisoned();
    receiving_.rekey();
}

bool NoiseRecordCipher::needsRekey(uint64_t now) const {
    MutexLock guard(lock_);
    if (recordsSinceRekey_ >= policy_.maxRecords) return true;
    const uint64_t elapsed = now - lastRekeyAt_; // wraps for a `now` before the last rekey: due
    return policy_.maxInterval <= double(elapsed) / 1'000'000'000.0;
}

uint64_t NoiseRecordCipher::nextSendingRecordIndex() const {
    MutexLock guard(lock_);
    return sentRecords_;
}

bool NoiseRecordCipher::isPoisoned() const {
    MutexLock guard(lock_);
    return failed_;
}

} // namespace kestrune
