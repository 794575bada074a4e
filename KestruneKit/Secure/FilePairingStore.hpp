#pragma once

#include "KestruneKit/Secure/PairingRecordMap.hpp"
#include "KestruneKit/Secure/PairingStore.hpp"
#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrune {

// Keeps the records in a pretty-printed JSON array file, owner read/write only, replaced whole at every change
// (temporary file, fsync, rename). The file is read once, at construction; afterwards this store is its only
// writer, and opening it removes temporary files a killed writer left behind. A missing file gives an empty
// store; a file read whole that is not a pairings file gives an empty store too, and is moved aside next to it
// (name + ".unreadable", then "-2", "-3", ...) just before the first rewrite, so its bytes are never lost. Any
// other failure to read it throws Error::readFailed: the caller then keeps pairings elsewhere and this file
// is never rewritten.
class FilePairingStore final : public PairingStore {
public:
    static constexpr uintmax_t maxFileSize = uintmax_t{16} * 1024 * 1024; // larger files count as unreadable

    // The file could not be read, or a change could not be written. A failed save, remove or touch leaves the
    // records as they were, as the file still has them.
    struct Error : std::exception {
        enum class Case { folderCreationFailed, writeFailed, setAsideFailed, readFailed };
        Case kind = Case::writeFailed;
        int code = 0; // errno

        Error() = default;
        Error(Case kind, int code) : kind(kind), code(code) {}
        const char* what() const noexcept override;
        friend bool operator==(const Error& a, const Error& b) { return a.kind == b.kind && a.code == b.code; }
    };

    // Throws Error::readFailed for any failure to read an existing file whole.
    explicit FilePairingStore(std::filesystem::path url);

    const std::filesystem::path& url() const { return url_; }

    std::optional<PairingRecord> record(ByteView publicKey) override;
    std::vector<PairingRecord> allRecords() override;
    void save(const PairingRecord& record) override;
    void remove(ByteView publicKey) override;
    void touch(ByteView publicKey, WallDate at) override;

    // The file's contents for these records, as written.
    static std::string encode(const std::vector<PairingRecord>& records);
    // The records of a file's contents, the first of equal keys kept; throws JsonError for anything else.
    static PairingRecordMap decode(ByteView text);

private:
    // Takes lock_, applies the change and writes the file; a write that fails takes the change back. A change
    // that returns false writes nothing.
    void changeThenPersist(const std::function<bool(PairingRecordMap&)>& change) KESTRUNE_EXCLUDES(lock_);
    void persist() KESTRUNE_REQUIRES(lock_);

    const std::filesystem::path url_;
    Mutex lock_;
    PairingRecordMap records_ KESTRUNE_GUARDED_BY(lock_);
    bool unreadableFileInPlace_ = false; // a file existed but could not be used, and has not been set aside yet
};

} // namespace kestrune
