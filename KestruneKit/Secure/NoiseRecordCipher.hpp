#pragma once

#include "KestruneKit/Secure/NoiseCipherState.hpp"
#include "KestruneKit/Secure/NoiseHandshakeState.hpp"
#include "KestruneKit/Secure/RekeyPolicy.hpp"
#include "KestruneKit/Support/ThreadAnnotations.hpp"
#include "KestruneKit/Wire/RecordCipher.hpp"

#include <cstdint>

namespace kestrune {

// Seals and opens a connection's records with the transport states of a completed handshake. Shared between
// the handshake result and the connection and used from several threads: every operation on its state takes
// its lock. The first record that fails to open poisons it for good.
class NoiseRecordCipher final : public RecordCipher {
public:
    static constexpr int64_t recordPlaintextLimit = 65519; // 65535 minus the tag

    // Throws NoiseError::handshakeNotComplete. The rekey clock starts now (MonotonicClock).
    NoiseRecordCipher(const NoiseHandshakeState& handshake, RekeyPolicy policy);
    NoiseRecordCipher(NoiseCipherState sending, NoiseCipherState receiving, RekeyPolicy policy, uint64_t now);

    NoiseRecordCipher(const NoiseRecordCipher&) = delete;
    NoiseRecordCipher& operator=(const NoiseRecordCipher&) = delete;

    const RekeyPolicy& policy() const { return policy_; }

    int64_t maxPlaintextLength() const override { return recordPlaintextLimit; }
    int64_t tagLength() const override { return int64_t(NoiseCipherState::tagLength); }

    // All throw NoiseError; a poisoned cipher throws decryptionFailed.
    Bytes seal(ByteView plaintext) override;
    Bytes open(ByteView ciphertext) override; // any failure poisons
    void sealAppending(ByteView plaintext, Bytes& out) override;
    void sealAppending(ByteView first, ByteView second, Bytes& out) override;
    void openAppending(ByteView ciphertext, Bytes& out) override;
    // Opens into `scratch`, which only ever grows, so the plaintext area is not zero-filled for every record.
    ByteView openView(ByteView ciphertext, Bytes& scratch) override;
    void rekeySending() override;
    void rekeyReceiving() override;

    // Due after policy.maxRecords records or policy.maxInterval seconds since construction or the last
    // sending rekey; a `now` before that time counts as due.
    bool needsRekey(uint64_t now) const;
    uint64_t nextSendingRecordIndex() const;
    bool isPoisoned() const;

private:
    friend struct NoiseTestingAccess;

    void throwIfPoisoned() const KESTRUNE_REQUIRES(lock_);

    const RekeyPolicy policy_;
    mutable Mutex lock_;
    NoiseCipherState sending_ KESTRUNE_GUARDED_BY(lock_);
    NoiseCipherState receiving_ KESTRUNE_GUARDED_BY(lock_);
    bool failed_ KESTRUNE_GUARDED_BY(lock_) = false;
    uint64_t recordsSinceRekey_ KESTRUNE_GUARDED_BY(lock_) = 0;
    uint64_t lastRekeyAt_ KESTRUNE_GUARDED_BY(lock_);
    uint64_t sentRecords_ KESTRUNE_GUARDED_BY(lock_) = 0;
};

} // namespace kestrune
