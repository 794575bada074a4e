/*
 * Maps rejection and goodbye reasons to their wire strings and back. The switches are the one
 * place where the strings are spelled; parsing searches the header's lists and compares against
 * the switch's output. JSON decoding adds a type check and turns an unknown string into an
 * exception.
 */
#include "KestruneKit/Wire/Reasons.hpp"

#include <nlohmann/json.hpp>

namespace kestrune {

const char* rawValue(RejectionReason reason) {
    switch (reason) {
    case RejectionReason::version:
        return "version";
    case RejectionReason::unpaired:
        return "unpaired";
    case RejectionReason::busy:
        return "busy";
    case RejectionReason::pairingClosed:
        return "pairing-closed";
    case RejectionReason::pairingDeclined:
        return "pairing-declined";
    case RejectionReason::pairingTimeout:
        return "pairing-timeout";
    case RejectionReason::rateLimited:
        return "rate-limited";
    case RejectionReason::internal:
        return "internal";
    }
    // A value outside the enumerators still encodes as a string that the peer can parse.
    return "internal";
}

const char* rawValue(GoodbyeReason reason) {
    switch (reason) {
    case GoodbyeReason::userQuit:
        return "user-quit";
    case GoodbyeReason::displayLost:
        return "display-lost";
    case GoodbyeReason::protocolError:
        return "protocol-error";
    case GoodbyeReason::idle:
        return "idle";
    case GoodbyeReason::unpaired:
        return "unpaired";
    }
    return "protocol-error";
}

// A new reason must also join allRejectionReasons, or it would encode but fail to parse.
std::optional<RejectionReason> rejectionReasonFromRawValue(std::string_view text) {
    for (auto reason : allRejectionReasons)
        if (text == rawValue(reason)) return reason;
    return std::nullopt;
}

// "unpaired" is a valid string for both enums, so the caller must know which kind it is reading.
std::optional<GoodbyeReason> goodbyeReasonFromRawValue(std::string_view text) {
    for (auto reason : allGoodbyeReasons)
        if (text == rawValue(reason)) return reason;
    return std::nullopt;
}

void to_json(nlohmann::json& json, RejectionReason reason) {
    json = rawValue(reason);
}
void to_json(nlohmann::json& json, GoodbyeReason reason) {
    json = rawValue(reason);
}

// Shared by both from_json overloads; parse is the matching lookup and what names the kind of
// reason in error messages.
template <typename T, typename Parse>
static void decodeReason(const nlohmann::json& json, T& out, Parse parse, const char* what) {
    if (!json.is_string())
        throw nlohmann::json::other_error::create(501, std::string(what) + " must be a string", &json);
    // Borrows the string inside the JSON value instead of copying it.
    auto parsed = parse(json.template get_ref<const std::string&>());
    if (!parsed) throw nlohmann::json::other_error::create(501, std::string("unknown ") + what, &json);
    // Assigned only after both checks, so a failed decode leaves the caller's value as it was.
    out = *parsed;
}

void from_json(const nlohmann::json& json, RejectionReason& reason) {
    decodeReason(json, reason, rejectionReasonFromRawValue, "rejection reason");
}
void from_json(const nlohmann::json& json, GoodbyeReason& reason) {
    decodeReason(json, reason, goodbyeReasonFromRawValue, "goodbye reason");
}

} // namespace kestrune
