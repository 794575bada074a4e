// Arbitrary frames through the host's control decoder.
#include "ControlFuzz.hpp"

using namespace kestrune;
using CC = ControlChannel;

namespace {

// Turns a decoded message back into a frame for the round-trip check. A new host-bound kind needs
// its overload here, or the std::visit in fuzzControlDecoder does not compile. Pings and rekeys
// are rebuilt from their single field.
struct Encoder {
    Frame operator()(const CC::Hello& m) { return CC::hello(m); }
    Frame operator()(const CC::Goodbye& m) { return CC::goodbye(m); }
    Frame operator()(const CC::ClockPing& m) { return CC::clockPing(m.clientTime); }
    Frame operator()(const CC::Rekey& m) { return CC::rekey(m.recordIndex); }
    Frame operator()(const CC::QualityHint& m) { return CC::qualityHint(m); }
    Frame operator()(const LatencyReport& m) { return CC::latencyReport(m); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzControlDecoder(data, size, CC::decodeHostBound, Encoder{});
}
