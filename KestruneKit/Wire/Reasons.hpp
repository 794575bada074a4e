#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string_view>

namespace kestrune {

// Why a host refuses a client; the raw value travels on the wire.
enum class RejectionReason {
    version,
    unpaired,
    busy,
    pairingClosed,
    pairingDeclined,
    pairingTimeout,
    rateLimited,
    internal
};

// Why a side ends a session; the raw value travels on the wire.
enum class GoodbyeReason { userQuit, displayLost, protocolError, idle, unpaired };

const char* rawValue(RejectionReason reason);
const char* rawValue(GoodbyeReason reason);

// Exact, case-sensitive match of the raw value.
std::optional<RejectionReason> rejectionReasonFromRawValue(std::string_view text);
std::optional<GoodbyeReason> goodbyeReasonFromRawValue(std::string_view text);

constexpr std::array<RejectionReason, 8> allRejectionReasons = {
    RejectionReason::version,       RejectionReason::unpaired,        RejectionReason::busy,
    RejectionReason::pairingClosed, RejectionReason::pairingDeclined, RejectionReason::pairingTimeout,
    RejectionReason::rateLimited,   RejectionReason::internal};
constexpr std::array<GoodbyeReason, 5> allGoodbyeReasons = {GoodbyeReason::userQuit, GoodbyeReason::displayLost,
                                                            GoodbyeReason::protocolError, GoodbyeReason::idle,
                                                            GoodbyeReason::unpaired};

// JSON: the raw value as a string; decoding another string throws nlohmann::json::other_error.
void to_json(nlohmann::json& json, RejectionReason reason);
void from_json(const nlohmann::json& json, RejectionReason& reason);
void to_json(nlohmann::json& json, GoodbyeReason reason);
void from_json(const nlohmann::json& json, GoodbyeReason& reason);

} // namespace kestrune
