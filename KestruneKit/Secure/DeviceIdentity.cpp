/*
 * Derives a device's names from its X25519 public key and loads or creates the key pair. The
 * SHA-256 digest of the key is the device ID, and its first 8 bytes in base32 are the fingerprint,
 * which formatted() splits into dashed groups.
 */
#include "KestruneKit/Secure/DeviceIdentity.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

namespace kestrune {

Bytes DeviceIdentity::deviceID(ByteView publicKey) {
    return Crypto::sha256(publicKey);
}

std::string DeviceIdentity::fingerprint(ByteView publicKey) {
    return base32(ByteView(Crypto::sha256(publicKey)).first(8));
}

std::string DeviceIdentity::base32(ByteView bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    // Rounds up to whole characters: 8 bytes are 64 bits, and (64 + 4) / 5 gives 13.
    out.reserve((bytes.size() * 8 + 4) / 5);
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t byte : bytes) {
        // At most 4 unused bits wait here, so 12 matter after the shift; older bits falling off
        // the top were already written.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(alphabet[(buffer >> bits) & 0x1f]);
        }
    }
    // The leftover bits are filled with zeros on the right: the single byte 0xFF gives "7", then
    // 111 becomes 11100, which is "4".
    if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 0x1f]);
    return out;
}

namespace {

// User-perceived characters (grapheme clusters), so grouping never splits one.
std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        // Without a break iterator each byte counts as one character, which is the same result for
        // plain ASCII such as a fingerprint.
        for (char c : text)
            out.emplace_back(1, c);
        return out;
    }
    breaks->setText(unicode);
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        std::string piece;
        // The boundaries are UTF-16 offsets, so the piece is cut from the converted string, not
        // from the UTF-8 input.
        unicode.tempSubStringBetween(start, end).toUTF8String(piece);
        out.push_back(std::move(piece));
    }
    return out;
}

} // namespace

std::string DeviceIdentity::formatted(std::string_view fingerprint) {
    const std::vector<std::string> chars = characters(fingerprint);
    std::vector<std::string> groups;
    std::vector<size_t> groupLengths;
    for (size_t i = 0; i < chars.size(); ++i) {
        if (i % 4 == 0) {
            groups.emplace_back();
            groupLengths.push_back(0);
        }
        groups.back() += chars[i];
        ++groupLengths.back();
    }
    // Thirteen characters split as 4, 4, 4, 1 and end as 4, 4, 5; fifteen keep their last group of
    // 3. Lengths are counted apart because a group's size() is in bytes.
    if (groups.size() >= 2 && groupLengths.back() < 3) {
        groups[groups.size() - 2] += groups.back();
        groups.pop_back();
    }
    std::string out;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (i > 0) out += '-';
        out += groups[i];
    }
    return out;
}

DeviceIdentity DeviceIdentity::loadOrCreate(DeviceIdentityStore& store) {
    if (std::optional<SecretBytes> stored = store.loadPrivateKey();
        stored && stored->size() == X25519PrivateKey::keyLength)
        return DeviceIdentity(X25519PrivateKey(*stored));
    // Nothing usable is stored: a key of another length is dropped and replaced.
    X25519PrivateKey key = X25519PrivateKey::generate();
    // Saved before the identity exists, so a failed save throws and no caller uses a key that
    // would be gone at the next start.
    store.savePrivateKey(key.rawRepresentation());
    return DeviceIdentity(std::move(key));
}

} // namespace kestrune
