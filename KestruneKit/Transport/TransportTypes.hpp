/*
 * Defines the values that describe a stream, the endpoint it leads to and how it failed. An
 * endpoint carries one of two address forms plus details common to both; its equality and the
 * std::hash specialization at the end let it serve as a key in unordered containers. Errors are
 * built through named factories and compare by value.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "KestruneKit/Wire/TransportPathKind.hpp"

namespace kestrune {

struct TransportCapabilities {
    bool supportsMultipleStreams = false;
    bool supportsUnreliableDelivery = false;
    std::optional<int64_t> mtuHint;
    TransportPathKind pathKind = TransportPathKind::lan;

    friend bool operator==(const TransportCapabilities&, const TransportCapabilities&) = default;
};

struct TransportEndpoint {
    struct BonjourService {
        std::string name;
        std::string type;
        std::string domain;
        friend bool operator==(const BonjourService&, const BonjourService&) = default;
    };
    struct HostPort {
        std::string host; // a host name or address
        uint16_t port = 0;
        friend bool operator==(const HostPort&, const HostPort&) = default;
    };
    using Kind = std::variant<BonjourService, HostPort>;

    Kind kind;
    std::string displayName;
    std::optional<std::string> hostFingerprintHint;
    TransportPathKind pathKind = TransportPathKind::lan;

    // Memberwise, so two endpoints with the same host and port but different display names are
    // unequal. A field added above joins this comparison on its own, while the hash has to be
    // extended by hand.
    friend bool operator==(const TransportEndpoint&, const TransportEndpoint&) = default;
};

struct TransportError : std::exception {
    enum class Case { failed, notConnected, closed, cancelled };
    Case kind = Case::failed;
    std::string description; // failed: the network layer's words

    static TransportError failed(std::string description) { return {Case::failed, std::move(description)}; }
    static TransportError notConnected() { return {Case::notConnected, {}}; }
    static TransportError closed() { return {Case::closed, {}}; }
    static TransportError cancelled() { return {Case::cancelled, {}}; }

    TransportError() = default;
    TransportError(Case kind, std::string description) : kind(kind), description(std::move(description)) {}

    const char* what() const noexcept override;
    // The description counts just for failed: two closed errors match whatever text they hold,
    // while failed with "a" and failed with "b" differ.
    friend bool operator==(const TransportError& a, const TransportError& b) {
        return a.kind == b.kind && (a.kind != Case::failed || a.description == b.description);
    }
};

} // namespace kestrune

template <> struct std::hash<kestrune::TransportEndpoint> {
    size_t operator()(const kestrune::TransportEndpoint& endpoint) const noexcept;
};
