#pragma once

#include "KestruneKit/Wire/ChannelError.hpp"
#include "KestruneKit/Wire/DisplayGeometry.hpp"
#include "KestruneKit/Wire/Frame.hpp"
#include "KestruneKit/Wire/KestruneFeature.hpp"
#include "KestruneKit/Wire/LatencyReport.hpp"
#include "KestruneKit/Wire/Reasons.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrune {

// The control channel's messages and their codec. Stateless: every function may be called from any thread.
struct ControlChannel {
    ControlChannel() = delete;

    // The frame's type byte.
    enum class MessageType : uint8_t {
        hello = 1,
        welcome = 2,
        goodbye = 3,
        clockPing = 4,
        clockPong = 5,
        rekey = 6,
        qualityHint = 7,
        sessionState = 8,
        latencyReport = 9,
    };
    static constexpr std::array<MessageType, 9> allMessageTypes = {
        MessageType::hello,       MessageType::welcome,      MessageType::goodbye,
        MessageType::clockPing,   MessageType::clockPong,    MessageType::rekey,
        MessageType::qualityHint, MessageType::sessionState, MessageType::latencyReport};
    // Absent for a byte outside 1 to 9.
    static std::optional<MessageType> messageType(uint8_t raw);

    // The client's first message.
    struct Hello {
        int64_t versionMin = 0;
        int64_t versionMax = 0;
        std::string deviceID;
        std::string clientName;
        std::vector<std::string> features; // as sent; a constructed hello holds them sorted, without duplicates
        DisplayGeometry display;

        Hello() = default;
        Hello(int64_t versionMin, int64_t versionMax, std::string deviceID, std::string clientName,
              const FeatureSet& features, DisplayGeometry display);

        friend bool operator==(const Hello&, const Hello&) = default;
    };

    // The host's acceptance (accepted true) or rejection of a hello.
    struct Welcome {
        bool accepted = false;
        int64_t version = 0;
        std::string hostName;
        std::string hostFingerprint;
        std::vector<std::string> features;
        std::optional<DisplayGeometry> display;
        std::optional<std::string> reason; // a RejectionReason's raw value

        Welcome() = default;
        Welcome(bool accepted, int64_t version, std::string hostName, std::string hostFingerprint,
                const FeatureSet& features, std::optional<DisplayGeometry> display,
                std::optional<RejectionReason> reason);

        // Absent when `reason` is absent or names no reason.
        std::optional<RejectionReason> rejection() const;
        FeatureSet knownFeatures() const;

        friend bool operator==(const Welcome&, const Welcome&) = default;
    };

    struct Goodbye {
        std::string reason; // a GoodbyeReason's raw value; an unknown one is still a valid goodbye
        std::optional<std::string> detail;

        Goodbye() = default;
        explicit Goodbye(GoodbyeReason reason, std::optional<std::string> detail = std::nullopt);

        std::optional<GoodbyeReason> knownReason() const;

        friend bool operator==(const Goodbye&, const Goodbye&) = default;
    };

    struct QualityHint {
        std::optional<int64_t> maxBitrateKbps;
        std::optional<int64_t> maxFPS;
        std::optional<double> scale;

        friend bool operator==(const QualityHint&, const QualityHint&) = default;
    };

    struct SessionState {
        bool displayAvailable = false;
        bool micRouted = false;
        std::optional<std::string> detail;

        friend bool operator==(const SessionState&, const SessionState&) = default;
    };

    // The binary messages' contents.
    struct ClockPing {
        uint64_t clientTime = 0;
        friend bool operator==(const ClockPing&, const ClockPing&) = default;
    };
    struct ClockPong {
        uint64_t clientTime = 0;
        uint64_t hostTime = 0;
        friend bool operator==(const ClockPong&, const ClockPong&) = default;
    };
    struct Rekey {
        uint64_t recordIndex = 0;
        friend bool operator==(const Rekey&, const Rekey&) = default;
    };

    // What a host receives, and what a client receives; equal when the same case holds equal contents.
    using HostBound = std::variant<Hello, Goodbye, ClockPing, Rekey, QualityHint, LatencyReport>;
    using ClientBound = std::variant<Welcome, Goodbye, ClockPong, Rekey, SessionState>;

    // Encoders: a control-channel frame whose type byte is the message type. The JSON ones throw the writer's
    // JsonError (notFinite for a NaN or infinite number, wrongType for a string that is not UTF-8) and produce
    // no frame.
    static Frame hello(const Hello& message);
    static Frame welcome(const Welcome& message);
    static Frame goodbye(const Goodbye& message);
    static Frame clockPing(uint64_t clientTime);
    static Frame clockPong(uint64_t clientTime, uint64_t hostTime);
    static Frame rekey(uint64_t recordIndex);
    static Frame qualityHint(const QualityHint& message);
    static Frame sessionState(const SessionState& message);
    static Frame latencyReport(const LatencyReport& report);

    // Decoders, one per receiving side. Absent for a type byte that names no message type; throw ChannelError
    // for another channel (wrongDirection), a type the other side sends, or a malformed payload.
    static std::optional<HostBound> decodeHostBound(const Frame& frame);
    static std::optional<ClientBound> decodeClientBound(const Frame& frame);

    // The record index of a well-formed rekey notice (either direction); absent for any other frame. Never throws.
    static std::optional<uint64_t> rekeyRecordIndex(const Frame& frame);
};

} // namespace kestrune
