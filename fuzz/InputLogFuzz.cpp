// Arbitrary text through the input-log reader: events or its own bad-line error, never another exception; and
// events that were read write to a text that reads back as the same events, written the same way again.
#include "KestruneKit/Input/InputLog.hpp"
#include "KestruneKit/Support/Json.hpp"

#include <cstdlib>
#include <string>

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<InputEvent> events;
    try {
        events = InputLog::parse(text);
    } catch (const InputLog::Error& error) {
        if (error.line < 1 || error.detail.empty()) std::abort();
        return 0;
    }
    std::string written;
    try {
        written = InputLog::write(events);
    } catch (const JsonError&) {
        return 0; // a text that is not UTF-8 cannot be written as JSON
    }
    // Floats read from JSON are finite and modifiers are named ones, so what was read reads back.
    std::vector<InputEvent> again = InputLog::parse(written);
    if (InputLog::write(again) != written) std::abort();
    if (again.size() != events.size()) std::abort();
    return 0;
}
