/*
 * Pins the protocol's constants, the texts of its reasons, and the equality of its endpoint and
 * error types. The expected values are literals, so changing a constant or a raw text fails here
 * instead of passing unnoticed. Reasons are checked in both directions, from enum to text and
 * back, and also through nlohmann::json.
 */
#include "KestruneKit/Transport/TransportTypes.hpp"
#include "KestruneKit/Wire/ChannelError.hpp"
#include "KestruneKit/Wire/KestruneProtocol.hpp"
#include "KestruneKit/Wire/Reasons.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unordered_set>

using namespace kestrune;

TEST(KestruneProtocol, Constants) {
    EXPECT_EQ(KestruneProtocol::minimumVersion, 1);
    EXPECT_EQ(KestruneProtocol::version, 1);
    EXPECT_STREQ(KestruneProtocol::bonjourServiceType, "_kestrune._tcp");
    EXPECT_EQ(KestruneProtocol::defaultPort, 52735);
    EXPECT_EQ(KestruneProtocol::handshakePrologue(), bytesOf("Quorvalen/1"));
    EXPECT_EQ(KestruneProtocol::handshakePrologue().size(), 11u);
    // Both calls must return a reference to the same object, so callers may hold on to it without
    // a copy.
    EXPECT_EQ(&KestruneProtocol::handshakePrologue(), &KestruneProtocol::handshakePrologue());
    // A LAN path is given up sooner than a VPN or relay path; the latter two share one interval.
    EXPECT_EQ(KestruneProtocol::pathDeadInterval(TransportPathKind::lan), 5.0);
    EXPECT_EQ(KestruneProtocol::pathDeadInterval(TransportPathKind::vpn), 8.0);
    EXPECT_EQ(KestruneProtocol::pathDeadInterval(TransportPathKind::relay), 8.0);
    EXPECT_EQ(KestruneProtocol::nalLengthSize, 4);
}

TEST(Reasons, RawValuesParseExactlyAndEncodeAsJsonStrings) {
    // The rows follow the order of allRejectionReasons, because the loop compares by index. A new
    // reason needs its own row here, as the loop runs over this table.
    const std::pair<RejectionReason, const char*> rejections[] = {
        {RejectionReason::version, "version"},
        {RejectionReason::unpaired, "unpaired"},
        {RejectionReason::busy, "busy"},
        {RejectionReason::pairingClosed, "pairing-closed"},
        {RejectionReason::pairingDeclined, "pairing-declined"},
        {RejectionReason::pairingTimeout, "pairing-timeout"},
        {RejectionReason::rateLimited, "rate-limited"},
        {RejectionReason::internal, "internal"},
    };
    for (size_t i = 0; i < std::size(rejections); ++i) {
        EXPECT_EQ(allRejectionReasons[i], rejections[i].first);
        EXPECT_STREQ(rawValue(rejections[i].first), rejections[i].second);
        EXPECT_EQ(rejectionReasonFromRawValue(rejections[i].second), rejections[i].first);
    }
    // Same rules as above, against allGoodbyeReasons. "unpaired" exists in both enums with the
    // same text, so the type asked for decides which one a text becomes.
    const std::pair<GoodbyeReason, const char*> goodbyes[] = {
        {GoodbyeReason::userQuit, "user-quit"},
        {GoodbyeReason::displayLost, "display-lost"},
        {GoodbyeReason::protocolError, "protocol-error"},
        {GoodbyeReason::idle, "idle"},
        {GoodbyeReason::unpaired, "unpaired"},
    };
    for (size_t i = 0; i < std::size(goodbyes); ++i) {
        EXPECT_EQ(allGoodbyeReasons[i], goodbyes[i].first);
        EXPECT_STREQ(rawValue(goodbyes[i].first), goodbyes[i].second);
        EXPECT_EQ(goodbyeReasonFromRawValue(goodbyes[i].second), goodbyes[i].first);
    }
    // Parsing is exact: a different case, an underscore for the hyphen or a trailing space gives
    // nullopt, with no trimming or folding.
    for (const char* text : {"Pairing-Closed", "pairing_closed", "", "pairing-closed "})
        EXPECT_EQ(rejectionReasonFromRawValue(text), std::nullopt) << text;

    EXPECT_EQ(nlohmann::json(RejectionReason::rateLimited).dump(), "\"rate-limited\"");
    EXPECT_EQ(nlohmann::json("user-quit").get<GoodbyeReason>(), GoodbyeReason::userQuit);
    // The two ways of parsing fail differently: the raw-value functions return nullopt, while
    // conversion from JSON throws, both for an unknown string and for a value that isn't a string.
    EXPECT_THROW(nlohmann::json("user_quit").get<GoodbyeReason>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json(3).get<RejectionReason>(), nlohmann::json::exception);
}

TEST(TransportTypes, EndpointsErrorsAndPathKinds) {
    TransportEndpoint a{TransportEndpoint::HostPort{"192.0.2.1", 52735}, "Mac", std::nullopt, TransportPathKind::lan};
    // b differs from a in the fingerprint hint alone, which is enough to make them unequal; the
    // hint is part of an endpoint's identity.
    TransportEndpoint b = a;
    b.hostFingerprintHint = "ab12";
    EXPECT_EQ(a, TransportEndpoint(a));
    EXPECT_NE(a, b);
    // Three insertions leave two elements, which needs a hash that agrees with operator==: equal
    // endpoints must hash equally.
    std::unordered_set<TransportEndpoint> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
    // Name, hint and path kind are those of a, so the inequality comes from the kind of address.
    TransportEndpoint service{TransportEndpoint::BonjourService{"Mac", "_kestrune._tcp", "local."}, "Mac", std::nullopt,
                              TransportPathKind::lan};
    EXPECT_NE(service, a);

    // Equality looks at the case and at its message.
    EXPECT_EQ(TransportError::failed("x"), TransportError::failed("x"));
    EXPECT_NE(TransportError::failed("x"), TransportError::failed("y"));
    EXPECT_NE(TransportError::failed("x"), TransportError::cancelled());

    EXPECT_EQ(transportPathKindFromRawValue("vpn"), TransportPathKind::vpn);
    // Raw values are case-sensitive, like the reasons above.
    EXPECT_EQ(transportPathKindFromRawValue("LAN"), std::nullopt);
    EXPECT_STREQ(rawValue(TransportPathKind::relay), "relay");
}

TEST(ChannelError, EqualityCoversEveryPayloadField) {
    // Each malformedPayload comparison below changes one field of this value, so a field forgotten
    // in operator== would make one of them fail. The wrongDirection check keeps the channel and
    // changes the case instead.
    auto a = ChannelError::malformedPayload(Channel::control, 1, "truncated");
    EXPECT_EQ(a, ChannelError::malformedPayload(Channel::control, 1, "truncated"));
    EXPECT_NE(a, ChannelError::malformedPayload(Channel::control, 2, "truncated"));
    EXPECT_NE(a, ChannelError::malformedPayload(Channel::video, 1, "truncated"));
    EXPECT_NE(a, ChannelError::malformedPayload(Channel::control, 1, "other"));
    EXPECT_NE(a, ChannelError::wrongDirection(Channel::control));
    EXPECT_EQ(ChannelError::wrongDirection(Channel::video), ChannelError::wrongDirection(Channel::video));
}
