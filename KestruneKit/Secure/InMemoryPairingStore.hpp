/*
 * Declares a pairing store whose only state is a record map and the mutex that guards it. The map
 * does the work of finding, ordering and updating records; the class adds the locking around it.
 */
#pragma once

#include "KestruneKit/Secure/PairingRecordMap.hpp"
#include "KestruneKit/Secure/PairingStore.hpp"
#include "KestruneKit/Support/ThreadAnnotations.hpp"

namespace kestrune {

// Forgets everything with the process. Never throws.
class InMemoryPairingStore final : public PairingStore {
public:
    std::optional<PairingRecord> record(ByteView publicKey) override;
    std::vector<PairingRecord> allRecords() override;
    void save(const PairingRecord& record) override;
    void remove(ByteView publicKey) override;
    void touch(ByteView publicKey, WallDate at) override;

private:
    Mutex lock_;
    PairingRecordMap records_ KESTRUNE_GUARDED_BY(lock_);
};

} // namespace kestrune
