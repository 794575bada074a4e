/*
 * Builds pairing records, turns them into JSON objects and back, and supplies the Base64 that
 * spells a public key. The same encoding serves as the map key and as the publicKey member, so the
 * decoder accepts just one spelling per byte string. A record built from a key computes its
 * fingerprint, whereas fromJson fills a default record member by member and throws at the first
 * one it can't use.
 */
#include "KestruneKit/Secure/PairingRecord.hpp"

#include "KestruneKit/Secure/DeviceIdentity.hpp"
#include "KestruneKit/Secure/SessionPeer.hpp"

#include <array>

namespace kestrune {

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' as well, so base64Decode refuses padding anywhere it has not already counted as
// padding.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
} // namespace

WallDate WallDate::now() {
    return fromSystemTime(std::chrono::system_clock::now());
}

WallDate WallDate::fromSystemTime(std::chrono::system_clock::time_point time) {
    // Fractions are kept and dates before 2001 come out negative: Unix time 978307201.5 becomes
    // 1.5.
    auto sinceEpoch = std::chrono::duration<double>(time.time_since_epoch()).count();
    return {sinceEpoch - static_cast<double>(referenceUnixSeconds)};
}

PairingRecord::PairingRecord(Bytes publicKey, std::string name, WallDate firstPaired, WallDate lastSeen)
    : publicKey(std::move(publicKey)), name(std::move(name)), firstPaired(firstPaired), lastSeen(lastSeen) {
    // The parameter has been moved from by now, so the fingerprint must be taken from the member.
    fingerprint = DeviceIdentity::fingerprint(this->publicKey);
}

std::string PairingRecord::key(ByteView publicKey) {
    return base64Encode(publicKey);
}

Json PairingRecord::toJson() const {
    return Json{{"fingerprint", fingerprint},
                {"firstPaired", json::finite(firstPaired.secondsSinceReferenceDate, "firstPaired")},
                {"lastSeen", json::finite(lastSeen.secondsSinceReferenceDate, "lastSeen")},
                {"name", utf8Lossy(name)}, // a name that is not UTF-8 must not make the file unwritable
                {"publicKey", base64Encode(publicKey)}};
}

PairingRecord PairingRecord::fromJson(const Json& object) {
    if (!object.is_object()) throw JsonError(JsonError::Case::notObject, {});
    PairingRecord record;
    auto key = base64Decode(json::requireString(object, "publicKey"));
    if (!key) throw JsonError(JsonError::Case::wrongType, "publicKey");
    record.publicKey = std::move(*key);
    record.fingerprint = json::requireString(object, "fingerprint");
    record.name = json::requireString(object, "name");
    record.firstPaired = {json::requireDouble(object, "firstPaired")};
    record.lastSeen = {json::requireDouble(object, "lastSeen")};
    return record;
}

std::string base64Encode(ByteView bytes) {
    std::string out;
    // Rounds up to whole groups of four characters: 32 bytes give 34 / 3 * 4 = 44.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t n = std::min<size_t>(3, bytes.size() - i);
        // Left-aligned in 24 bits, so missing tail bytes read as zero. The single byte 4D gives
        // sextets 19 and 16, hence "TQ==".
        uint32_t group = uint32_t(bytes[i]) << 16;
        if (n > 1) group |= uint32_t(bytes[i + 1]) << 8;
        if (n > 2) group |= uint32_t(bytes[i + 2]);
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(n > 1 ? alphabet[(group >> 6) & 63] : '=');
        out.push_back(n > 2 ? alphabet[group & 63] : '=');
    }
    return out;
}

// Empty text decodes to an empty byte string, not to an absent one. "TQ==" gives the byte 4D, but
// "TR==" is refused because its group is 4D1000 and the low 16 bits must be zero.
std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        size_t padding = 0;
        // Padding counts in the last group alone, and the third character counts only together
        // with the fourth. In "TQ=A" it stays 0, so the '=' reaches sextet and the text is
        // refused.
        if (last) padding = (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=');
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            int value = k >= 4 - padding ? 0 : sextet(text[i + k]);
            if (value < 0) return std::nullopt;
            group = (group << 6) | uint32_t(value);
        }
        // Canonical: the bits the padding leaves over are zero, so each byte string has exactly one text.
        if ((padding == 2 && (group & 0xFFFF) != 0) || (padding == 1 && (group & 0xFF) != 0)) return std::nullopt;
        out.push_back(static_cast<uint8_t>(group >> 16));
        if (padding < 2) out.push_back(static_cast<uint8_t>(group >> 8));
        if (padding < 1) out.push_back(static_cast<uint8_t>(group));
    }
    return out;
}

} // namespace kestrune
