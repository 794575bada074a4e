// Arbitrary bytes as the pairings file. The reader must never drop a valid record: when every element of a JSON
// array is a valid record, the file loads and holds the first record of each key; when any is not, the whole
// file counts as unusable. What loads must survive being written and read back unchanged.
#include "Finding.hpp"
#include "KestruneKit/Secure/FilePairingStore.hpp"

#include <map>

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteView input(data, size);

    // What the file holds, element by element, read independently of the store's reader.
    std::optional<std::map<std::string, PairingRecord>> expected;
    try {
        Json array = json::parse(input);
        if (array.is_array()) {
            std::map<std::string, PairingRecord> firsts;
            for (const Json& object : array) {
                PairingRecord record = PairingRecord::fromJson(object);
                firsts.emplace(PairingRecord::key(record.publicKey), record);
            }
            expected = std::move(firsts);
        }
    } catch (const JsonError&) {
    }

    std::optional<PairingRecordMap> loaded;
    try {
        loaded = FilePairingStore::decode(input);
    } catch (const JsonError&) {
    }
    if (expected.has_value() != loaded.has_value()) finding("the reader and the records disagree on the file");
    if (!loaded) return 0;

    const std::vector<PairingRecord> records = loaded->sorted();
    if (records.size() != expected->size()) finding("a valid record was dropped");
    for (const PairingRecord& record : records) {
        auto found = expected->find(PairingRecord::key(record.publicKey));
        if (found == expected->end() || !(found->second == record)) finding("a record changed or was not the first");
    }

    // Written and read back: nothing lost, nothing changed.
    std::optional<PairingRecordMap> again;
    try {
        again = FilePairingStore::decode(bytesOf(FilePairingStore::encode(records)));
    } catch (const std::exception&) {
        finding("the store cannot read back what it wrote");
    }
    if (again->sorted() != records) finding("records changed on their way through the file");
    return 0;
}
