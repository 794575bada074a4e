/*
 * Converts control messages to frames and back. Structured messages travel as JSON objects, while
 * clock and rekey messages are runs of big-endian 64-bit integers. Each encoder passes through
 * jsonFrame or binaryFrame; the two direction-specific decoders first let lookUp check the channel
 * and type, then pick the matching reader. The toJson functions and their readers come in pairs
 * that have to agree on key names and on which keys may be absent.
 */
#include "KestruneKit/Wire/ControlChannel.hpp"

#include "KestruneKit/Wire/ByteReader.hpp"
#include "KestruneKit/Wire/JsonPayload.hpp"

namespace kestrune {

namespace {

using CC = ControlChannel;
using Type = CC::MessageType;

ChannelError malformed(uint8_t type, std::string detail) {
    return ChannelError::malformedPayload(Channel::control, type, std::move(detail));
}

// Rejects the whole list at the first item that is not a string, and reports the list's key, not
// the item's position. An empty array is accepted and gives an empty vector.
std::vector<std::string> requireStrings(const Json& object, const std::string& key) {
    const Json& list = json::requireMember(object, key);
    if (!list.is_array()) throw JsonError(JsonError::Case::wrongType, key);
    std::vector<std::string> strings;
    strings.reserve(list.size());
    for (const Json& item : list) {
        if (!item.is_string()) throw JsonError(JsonError::Case::wrongType, key);
        strings.push_back(item.get<std::string>());
    }
    return strings;
}

// An absent value leaves its key out of the object rather than writing null; the readers fetch
// these keys with the optional lookups.
template <class T> void setOptional(Json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

Frame frameOf(Type type, Bytes payload) {
    return {Channel::control, static_cast<uint8_t>(type), std::move(payload)};
}

Frame jsonFrame(Type type, const Json& object) {
    return frameOf(type, json::dumpMessageBytes(object));
}

// The order of the fields is their order on the wire, and readFields returns them in that order.
// One field makes an 8-byte payload, two make 16.
Frame binaryFrame(Type type, std::initializer_list<uint64_t> fields) {
    Bytes payload;
    payload.reserve(8 * fields.size());
    for (uint64_t field : fields)
        appendUInt64BE(payload, field);
    return frameOf(type, std::move(payload));
}

// --- JSON forms ---

Json toJson(const CC::Hello& m) {
    return Json{{"versionMin", m.versionMin}, {"versionMax", m.versionMax}, {"deviceID", m.deviceID},
                {"clientName", m.clientName}, {"features", m.features},     {"display", m.display.toJson()}};
}

CC::Hello helloFrom(const Json& o) {
    CC::Hello m;
    m.versionMin = json::requireInt64(o, "versionMin");
    m.versionMax = json::requireInt64(o, "versionMax");
    m.deviceID = json::requireString(o, "deviceID");
    m.clientName = json::requireString(o, "clientName");
    m.features = requireStrings(o, "features");
    m.display = DisplayGeometry::fromJson(json::requireMember(o, "display"));
    return m;
}

Json toJson(const CC::Welcome& m) {
    Json o{{"accepted", m.accepted},
           {"version", m.version},
           {"hostName", m.hostName},
           {"hostFingerprint", m.hostFingerprint},
           {"features", m.features}};
    if (m.display) o["display"] = m.display->toJson();
    setOptional(o, "reason", m.reason);
    return o;
}

CC::Welcome welcomeFrom(const Json& o) {
    CC::Welcome m;
    m.accepted = json::requireBool(o, "accepted");
    m.version = json::requireInt64(o, "version");
    m.hostName = json::requireString(o, "hostName");
    m.hostFingerprint = json::requireString(o, "hostFingerprint");
    m.features = requireStrings(o, "features");
    if (const Json* display = json::optionalMember(o, "display")) m.display = DisplayGeometry::fromJson(*display);
    m.reason = json::optionalString(o, "reason");
    return m;
}

Json toJson(const CC::Goodbye& m) {
    Json o{{"reason", m.reason}};
    setOptional(o, "detail", m.detail);
    return o;
}

CC::Goodbye goodbyeFrom(const Json& o) {
    CC::Goodbye m;
    m.reason = json::requireString(o, "reason");
    m.detail = json::optionalString(o, "detail");
    return m;
}

Json toJson(const CC::QualityHint& m) {
    // Starts as an explicit object because all three keys are optional: a default Json is null, so
    // a hint with nothing set would otherwise be written as null instead of {}.
    Json o = Json::object();
    setOptional(o, "maxBitrateKbps", m.maxBitrateKbps);
    setOptional(o, "maxFPS", m.maxFPS);
    // JSON has no form for NaN or infinity, so this number passes through json::finite, with its
    // key, before it is stored.
    if (m.scale) o["scale"] = json::finite(*m.scale, "scale");
    return o;
}

CC::QualityHint qualityHintFrom(const Json& o) {
    CC::QualityHint m;
    m.maxBitrateKbps = json::optionalInt64(o, "maxBitrateKbps");
    m.maxFPS = json::optionalInt64(o, "maxFPS");
    m.scale = json::optionalDouble(o, "scale");
    return m;
}

Json toJson(const CC::SessionState& m) {
    Json o{{"displayAvailable", m.displayAvailable}, {"micRouted", m.micRouted}};
    setOptional(o, "detail", m.detail);
    return o;
}

CC::SessionState sessionStateFrom(const Json& o) {
    CC::SessionState m;
    m.displayAvailable = json::requireBool(o, "displayAvailable");
    m.micRouted = json::requireBool(o, "micRouted");
    m.detail = json::optionalString(o, "detail");
    return m;
}

// --- decoding ---

// The first `count` big-endian 64-bit fields; bytes after them are ignored.
template <size_t count> std::array<uint64_t, count> readFields(const Frame& frame) {
    // Reads left to right and stops at the first field that does not fit: a 12-byte payload asked
    // for two fields yields the first, then throws for the second, so the caller gets no partial
    // result.
    ByteReader reader(frame.payload);
    std::array<uint64_t, count> fields{};
    try {
        for (auto& field : fields)
            field = reader.readUInt64();
    } catch (const ByteReadError&) {
        throw malformed(frame.type, "truncated");
    }
    return fields;
}

std::optional<Type> lookUp(const Frame& frame) {
    // A frame of another channel is an error, but an unknown type on this one gives nullopt, which
    // both decoders hand on to their caller.
    if (frame.channel != Channel::control) throw ChannelError::wrongDirection(frame.channel);
    return CC::messageType(frame.type);
}

} // namespace

std::optional<ControlChannel::MessageType> ControlChannel::messageType(uint8_t raw) {
    // The bound admits 1 to 9, so 0 and 10 give nullopt. A new message type needs it raised, or
    // its frames would count as unknown.
    if (raw < 1 || raw > 9) return std::nullopt;
    return static_cast<MessageType>(raw);
}

ControlChannel::Hello::Hello(int64_t versionMin, int64_t versionMax, std::string deviceID, std::string clientName,
                             const FeatureSet& features, DisplayGeometry display)
    : versionMin(versionMin), versionMax(versionMax), deviceID(std::move(deviceID)), clientName(std::move(clientName)),
      features(KestruneFeature::strings(features)), display(display) {}

ControlChannel::Welcome::Welcome(bool accepted, int64_t version, std::string hostName, std::string hostFingerprint,
                                 const FeatureSet& features, std::optional<DisplayGeometry> display,
                                 std::optional<RejectionReason> reason)
    : accepted(accepted), version(version), hostName(std::move(hostName)), hostFingerprint(std::move(hostFingerprint)),
      features(KestruneFeature::strings(features)), display(display) {
    // The parameter hides the member of the same name, hence this->. The member holds the raw
    // value, so a received reason without an enumerator can still be kept.
    if (reason) this->reason = rawValue(*reason);
}

std::optional<RejectionReason> ControlChannel::Welcome::rejection() const {
    // A nullopt result can mean either no reason or one the lookup does not recognise; the reason
    // member tells the two apart.
    return reason ? rejectionReasonFromRawValue(*reason) : std::nullopt;
}

FeatureSet ControlChannel::Welcome::knownFeatures() const {
    return KestruneFeature::known(features);
}

ControlChannel::Goodbye::Goodbye(GoodbyeReason reason, std::optional<std::string> detail)
    : reason(rawValue(reason)), detail(std::move(detail)) {}

std::optional<GoodbyeReason> ControlChannel::Goodbye::knownReason() const {
    return goodbyeReasonFromRawValue(reason);
}

Frame ControlChannel::hello(const Hello& message) {
    return jsonFrame(Type::hello, toJson(message));
}
Frame ControlChannel::welcome(const Welcome& message) {
    return jsonFrame(Type::welcome, toJson(message));
}
Frame ControlChannel::goodbye(const Goodbye& message) {
    return jsonFrame(Type::goodbye, toJson(message));
}
Frame ControlChannel::clockPing(uint64_t clientTime) {
    return binaryFrame(Type::clockPing, {clientTime});
}
Frame ControlChannel::clockPong(uint64_t clientTime, uint64_t hostTime) {
    return binaryFrame(Type::clockPong, {clientTime, hostTime});
}
Frame ControlChannel::rekey(uint64_t recordIndex) {
    return binaryFrame(Type::rekey, {recordIndex});
}
Frame ControlChannel::qualityHint(const QualityHint& message) {
    return jsonFrame(Type::qualityHint, toJson(message));
}
Frame ControlChannel::sessionState(const SessionState& message) {
    return jsonFrame(Type::sessionState, toJson(message));
}
Frame ControlChannel::latencyReport(const LatencyReport& report) {
    return jsonFrame(Type::latencyReport, report.toJson());
}

// Decodes a frame sent by the client. The result is a message, or nullopt for a type number
// outside the known range; another channel, an integer payload that is too short or a type meant
// for the client throws. goodbye and rekey are accepted here and in decodeClientBound, as either
// side may send them.
std::optional<ControlChannel::HostBound> ControlChannel::decodeHostBound(const Frame& frame) {
    auto type = lookUp(frame);
    if (!type) return std::nullopt;
    switch (*type) {
    case Type::hello:
        return readJsonPayload(frame, helloFrom);
    case Type::goodbye:
        return readJsonPayload(frame, goodbyeFrom);
    case Type::clockPing:
        return ClockPing{readFields<1>(frame)[0]};
    case Type::rekey:
        return Rekey{readFields<1>(frame)[0]};
    case Type::qualityHint:
        return readJsonPayload(frame, qualityHintFrom);
    case Type::latencyReport:
        return readJsonPayload(frame, LatencyReport::fromJson);
    // Known types going the wrong way are listed by name instead of under default, so the compiler
    // can warn about a message type missing from this switch.
    case Type::welcome:
    case Type::clockPong:
    case Type::sessionState:
        throw malformed(frame.type, "host-to-client type from client");
    }
    return std::nullopt;
}

std::optional<ControlChannel::ClientBound> ControlChannel::decodeClientBound(const Frame& frame) {
    auto type = lookUp(frame);
    if (!type) return std::nullopt;
    switch (*type) {
    case Type::welcome:
        return readJsonPayload(frame, welcomeFrom);
    case Type::goodbye:
        return readJsonPayload(frame, goodbyeFrom);
    case Type::clockPong: {
        auto fields = readFields<2>(frame);
        return ClockPong{fields[0], fields[1]};
    }
    case Type::rekey:
        return Rekey{readFields<1>(frame)[0]};
    case Type::sessionState:
        return readJsonPayload(frame, sessionStateFrom);
    case Type::hello:
    case Type::clockPing:
    case Type::qualityHint:
    case Type::latencyReport:
        throw malformed(frame.type, "client-to-host type from host");
    }
    return std::nullopt;
}

// Picks the index out of a rekey frame whichever side sent it, and without throwing: a different
// channel, another type or fewer than 8 payload bytes all give nullopt, where the full decoders
// throw for the short payload. A longer payload gives its first 8 bytes, in agreement with
// readFields.
std::optional<uint64_t> ControlChannel::rekeyRecordIndex(const Frame& frame) {
    if (frame.channel != Channel::control || frame.type != static_cast<uint8_t>(Type::rekey)) return std::nullopt;
    // Must come before the load, which is handed a bare pointer and no length.
    if (frame.payload.size() < 8) return std::nullopt;
    return loadUInt64BE(frame.payload.data());
}

} // namespace kestrune
