// Arbitrary frames through the client's control decoder.
#include "ControlFuzz.hpp"

using namespace kestrune;
using CC = ControlChannel;

namespace {

// std::visit picks the overload for the decoded message, so each kind decodeClientBound can return
// needs one here or the fuzzer does not compile. Pongs and rekeys are rebuilt from their fields,
// the others whole.
struct Encoder {
    Frame operator()(const CC::Welcome& m) { return CC::welcome(m); }
    Frame operator()(const CC::Goodbye& m) { return CC::goodbye(m); }
    Frame operator()(const CC::ClockPong& m) { return CC::clockPong(m.clientTime, m.hostTime); }
    Frame operator()(const CC::Rekey& m) { return CC::rekey(m.recordIndex); }
    Frame operator()(const CC::SessionState& m) { return CC::sessionState(m); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzControlDecoder(data, size, CC::decodeClientBound, Encoder{});
}
