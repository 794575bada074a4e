/*
 * Formats a pairing request's digits and fingerprint for display through the helpers that own
 * those formats, and turns the handshake's name payload into JSON bytes and back. Bad data shows
 * up in the result, as empty bytes or an absent value.
 */
#include "KestruneKit/Secure/HandshakeMessages.hpp"

#include "KestruneKit/Secure/DeviceIdentity.hpp"
#include "KestruneKit/Secure/ShortAuthenticationString.hpp"
#include "KestruneKit/Support/Json.hpp"

namespace kestrune {

std::string PairingRequest::formattedDigits() const {
    return ShortAuthenticationString::formatted(shortAuthenticationString);
}

std::string PairingRequest::formattedFingerprint() const {
    return DeviceIdentity::formatted(fingerprint);
}

Bytes HandshakePayload::encoded() const {
    try {
        return json::dumpCompactBytes(Json{{"name", name}});
    } catch (const Json::type_error&) { // invalid UTF-8 in the name
        // Even an empty name encodes to the 11 bytes {"name":""}, so an empty result can only mean
        // failure.
        return {};
    }
}

std::optional<HandshakePayload> HandshakePayload::decode(ByteView bytes) {
    try {
        auto object = json::parseObject(bytes);
        return HandshakePayload{json::requireString(object, "name")};
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

} // namespace kestrune
